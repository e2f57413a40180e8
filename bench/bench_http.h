// SPDX-License-Identifier: GPL-3.0-or-later
// HTTP on loopback for the server benchmarks: free ports, the benchmarks' own client (a new
// connection per request, read to the server's close) and nginx as the reference beside.
#ifndef BRIMLARK_BENCH_HTTP_H
#define BRIMLARK_BENCH_HTTP_H

#include <sys/types.h>

#include <cstddef>
#include <string>

// A loopback port that nobody holds right now, or -1.
int bench_free_port();

// A connection to 127.0.0.1:port with send and receive timeouts and no Nagle delay; -1 on
// failure.
int bench_connect_loopback(int port, double timeout_seconds);

bool bench_send_all(int fd, const std::string &bytes);

// "GET path" with Connection: close.
std::string bench_get_request(const std::string &path);

struct bench_http_reply {
    bool ok = false;         // a 200 that came to its end
    double first_byte = 0.0; // seconds from the connect to the answer's first byte
    size_t bytes = 0;        // the whole answer's
    std::string head;        // its first bytes, as many as were asked for
};

// One request on a new connection to 127.0.0.1:port, the answer read to the server's
// close; its first `keep` bytes are kept.
bench_http_reply bench_http_exchange(int port, const std::string &request,
                                     double timeout_seconds, size_t keep = 16);

// Starts nginx with one worker, its files in dir (made when missing), with `http` inside
// its http block after the lines every instance has (no access log; temporary files in
// dir, error log dir/error.log). Returns the pid, or -1 with the reason in *error.
pid_t bench_nginx_start(const std::string &dir, const std::string &http, std::string *error);

#endif
