// SPDX-License-Identifier: GPL-3.0-or-later
// HTTP control server: request handling and the listener loop.
#ifndef BRIMLARK_SERVER_H
#define BRIMLARK_SERVER_H

#include "brimlark.h"

// Module-private (hidden, not exported); declared here so that tests and the fuzzer reach
// them.

#include <cstddef>

// What a request asks for.
enum class request_route { ping, version, shutdown, tts };

struct parsed_request {
    request_route route = request_route::ping;
    const char *query = nullptr; // inside the parsed buffer, after the '?'; null without one
    size_t query_len = 0;
};

// Parses the len bytes of buf as a request (no I/O; buf is not changed). The request is
// text: it ends at its first NUL byte. It must start "GET "; its target runs to the next
// space, wherever that is, and is split at its first '?' into the path and the query.
// Returns 0 with *request set for a known path, otherwise the status to answer: 405 for
// another method, 400 for a target without an end, 404 for an unknown path.
int parse_request(const char *buf, size_t len, parsed_request *request);

// Reads one GET request from the connected socket fd and answers it: reads until the end of
// the header, 8191 bytes, the end of the peer's input, 1 s without a byte or 2 s in all,
// then answers what came. A peer that sends nothing, or a failed read, gets no answer. Uses
// the options set by tts_server_set_options. Does not close fd.
void handle_request(int fd);

// Copies the decoded value of the first "name=" parameter of query (which may be null)
// into out, a buffer of out_size bytes: at most out_size - 1 raw bytes, then "+" and "%XX"
// decoded in place. Leaves out as it was when there is no such parameter.
void get_query_param(const char *query, const char *name, char *out, int out_size);

// Writes a complete text/plain response (header and body) with the status code; the
// reason phrase is "OK" for every status. Gives up only when the peer is gone.
void send_response(int fd, int status, const char *body);

#endif
