// SPDX-License-Identifier: GPL-3.0-or-later
// brimlark serve: the speech service (and, with --legacy, the library's built-in server).
#ifndef BRIMLARK_CLI_SERVE_H
#define BRIMLARK_CLI_SERVE_H

#include "service/http.h"
#include "service/wyoming.h"

#include <string>
#include <vector>

// What a service job runs: the HTTP service, the Wyoming server, or both on one set of
// voices and workers.
struct serve_options {
    const char *job = "serve";      // in the log lines: "brimlark JOB: ..."
    bool http = true;               // the HTTP service (on service.host and service.port)
    service_options service;        // also the Wyoming server's host, limits and workers
    bool wyoming_on = false;        // the Wyoming server, on service.host and wyoming.port
    wyoming_options wyoming;
    bool zeroconf = false;          // announce the Wyoming server as _wyoming._tcp
    std::string zeroconf_name;      // the name announced
    std::string voices_dir, espeak_data;
    std::vector<std::string> named; // -v and -m, in order
    std::vector<std::string> aliases; // --voice-alias NAME=VOICE[:SPEAKER]
    double grace = 20;              // seconds SIGTERM waits for requests in flight
    bool key_on_command_line = false;
};

// Takes argv[*i] (and its value) when it is one of the options every speech service shares
// (-q, --host, the voices, the workers, the limits, --grace); true when it was one. Throws
// usage_error for a bad value.
bool take_service_option(int argc, char **argv, int *i, serve_options *o);

// Loads the voices and runs the services until SIGTERM or SIGINT; the exit status. Throws
// usage_error for voices that cannot be found.
int run_speech_services(serve_options &o);

// Runs `brimlark serve` with the arguments after "serve"; returns the exit status
// (0 after an orderly stop, 1 on failure, 2 for a usage error).
int serve_main(int argc, char **argv);

// Prints the command's help (`brimlark serve --help`).
void serve_usage();

#endif
