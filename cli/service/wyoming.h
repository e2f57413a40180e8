// SPDX-License-Identifier: GPL-3.0-or-later
// The speech service over the Wyoming protocol (what Home Assistant's voice assistants
// speak): describe → info, synthesize → audio-start, audio-chunk..., audio-stop, and the
// streamed form (synthesize-start, -chunk..., -stop → a group per run of complete
// sentences, then synthesize-stopped). One event thread owns every socket; synthesis runs
// as speech jobs on a worker pool it may share with the HTTP transport.
#ifndef BRIMLARK_CLI_SERVICE_WYOMING_H
#define BRIMLARK_CLI_SERVICE_WYOMING_H

#include "pool.h"
#include "request.h"
#include "voices.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

struct wyoming_options {
    std::string host = "127.0.0.1"; // address to listen on (IPv4 or IPv6)
    int port = 10200;               // 0: any free port (see wyoming_server::port)
    speech_limits limits;           // max_input_chars: of one text, or of one stream's
    double deadline_seconds = 300;  // from a text's arrival to its last audio
    unsigned max_connections = 1024;
    unsigned idle_timeout = 60;        // seconds a connection may stay silent
    size_t max_buffered = 1 << 20;     // bytes of audio held for a slow reader
    size_t queue = 64;                 // what the pool was given, for the busy error
    bool quiet = false;                // no line per answer
    std::string log_prefix = "brimlark wyoming: ";
};

class wyoming_server {
  public:
    // Serves the voices (never freed here) with the pool's workers; the pool must outlive
    // stop().
    wyoming_server(wyoming_options options, std::vector<service_voice> voices, worker_pool &pool);
    ~wyoming_server(); // stop()

    wyoming_server(const wyoming_server &) = delete;
    wyoming_server &operator=(const wyoming_server &) = delete;

    // Binds and starts the event thread; false with *error when it cannot.
    bool start(std::string *error);

    // The port served (the one chosen when options.port was 0).
    int port() const;

    // Takes no new connections; answers in flight go on, new texts get an error event.
    void stop_accepting();

    // Waits until no text is being spoken or waits to be, or the time point passes; true
    // when idle.
    bool wait_idle(std::chrono::steady_clock::time_point until);

    // Cancels every synthesis, waits for the workers to let go of them, closes every
    // connection and joins the event thread.
    void stop();

    struct impl;

  private:
    std::unique_ptr<impl> impl_;
};

#endif
