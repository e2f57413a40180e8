// SPDX-License-Identifier: GPL-3.0-or-later
// The progress line of a batch on a terminal: done/total, audio seconds made per second of
// wall time, and the time left, redrawn in place a few times a second.
#ifndef BRIMLARK_CLI_PROGRESS_H
#define BRIMLARK_CLI_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <string>

class progress_meter {
  public:
    // shown: draw the line (standard error is a terminal and progress is wanted).
    progress_meter(size_t total, bool shown);

    // One more line done: `seconds` of audio, and whether it was synthesised (rather than
    // refused or kept), which is what the time left is estimated from. Not thread-safe.
    void add_done(double seconds, bool synthesized);

    // Draws the line a last time and ends it.
    void finish();

    size_t done() const { return done_; }

  private:
    std::string line() const;

    using clock = std::chrono::steady_clock;
    size_t total_;
    bool shown_;
    size_t done_ = 0;
    size_t synthesized_ = 0;
    size_t settled_ = 0; // done without synthesis
    double audio_seconds_ = 0;
    clock::time_point start_ = clock::now();
    clock::time_point drawn_{};
};

// "1:05", "1:02:03".
std::string clock_text(double seconds);

#endif
