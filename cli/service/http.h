// SPDX-License-Identifier: GPL-3.0-or-later
// The speech service: HTTP routes on libmicrohttpd's event thread, synthesis on a bounded
// pool of workers, audio streamed back sentence by sentence.
#ifndef BRIMLARK_CLI_SERVICE_HTTP_H
#define BRIMLARK_CLI_SERVICE_HTTP_H

#include "brimlark.h"
#include "pool.h"
#include "request.h"
#include "voices.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

struct service_options {
    std::string host = "127.0.0.1";  // address to listen on (IPv4 or IPv6)
    int port = 5000;                 // 0: any free port (see speech_service::port)
    size_t workers = 1;              // synthesis threads
    size_t queue = 64;               // speech requests that may wait for a worker
    speech_limits limits;            // of one request's body
    double deadline_seconds = 300;   // from a request's arrival to its last audio
    unsigned max_connections = 4096; // open connections
    unsigned max_per_ip = 1024;      // open connections from one address (0: no limit)
    unsigned idle_timeout = 60;      // seconds a connection may stay silent
    size_t max_buffered = 4 << 20;   // bytes of audio held for a slow reader
    std::string cors_origin;         // Access-Control-Allow-Origin; "" sends none
    std::string api_key;             // required as "Authorization: Bearer KEY"; "" for none
    bool quiet = false;              // no access lines
};

// Writes one line to standard error; `error` lines are printed even when quiet.
void service_log(const std::string &line);

class speech_service {
  public:
    speech_service(service_options options, std::vector<service_voice> voices);
    ~speech_service(); // stops whatever still runs (cancel_all and stop)

    // Binds and starts serving; false with *error when it cannot.
    bool start(std::string *error);

    // The port served (the one chosen when options.port was 0).
    int port() const;

    // Takes no new connections; requests already in flight go on, new ones on open
    // connections get 503.
    void stop_accepting();

    // Waits until no speech request is in flight or the time point passes; true when idle.
    bool wait_idle(std::chrono::steady_clock::time_point until);

    // Cancels every synthesis, closes every connection, joins the workers.
    void stop();

    // The workers, once started, for another transport to share until stop().
    worker_pool *pool();

    struct impl;

  private:
    std::unique_ptr<impl> impl_;
};

#endif
