// SPDX-License-Identifier: GPL-3.0-or-later
#include "messages.h"

#include "brimlark.h"

#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::mutex g_lock; // one line at a time on standard error, from any worker
std::string g_job = "brimlark";
bool g_verbose = false;
std::string g_progress; // the progress line on screen, "" when none

// Error lines of library calls on this thread, not yet shown: a failure report carries the
// last one as its reason, so printing it when logged would print it twice.
thread_local std::vector<std::string> t_pending;

void write_all(const std::string &text) {
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(STDERR_FILENO, p, left);
        if (n <= 0)
            return; // standard error is gone; nothing is left to tell
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// "\r" and erase to the end of the line: the terminal's cursor back over the progress line.
constexpr const char *kEraseLine = "\r\033[K";

// Writes lines above the progress line and draws it again under them. Holds g_lock.
void write_lines(const std::string &lines) {
    if (g_progress.empty()) {
        write_all(lines);
        return;
    }
    write_all(kEraseLine + lines + g_progress);
}

extern "C" void library_log(int level, const char *line, void *) {
    if (level == BRIMLARK_LOG_ERROR && !g_verbose) {
        t_pending.emplace_back(line);
        return;
    }
    if (level != BRIMLARK_LOG_ERROR && !g_verbose)
        return;
    std::lock_guard<std::mutex> hold(g_lock);
    write_lines(std::string(line) + "\n");
}

std::string take_pending(std::string_view except) {
    std::string lines;
    for (const std::string &line : t_pending)
        if (line != except)
            lines += g_job + ": " + line + "\n";
    t_pending.clear();
    return lines;
}

} // namespace

void messages_init(std::string_view job, bool verbose) {
    g_job = "brimlark " + std::string(job);
    g_verbose = verbose;
    brimlark_set_log(library_log, nullptr);
}

bool messages_verbose() { return g_verbose; }

void message(const std::string &text) {
    std::lock_guard<std::mutex> hold(g_lock);
    write_lines(g_job + ": " + text + "\n");
}

void note(const std::string &text) {
    std::lock_guard<std::mutex> hold(g_lock);
    write_lines(text + "\n");
}

std::string take_failure_reason() {
    std::string reason = brimlark_last_error();
    const std::string earlier = take_pending(reason);
    if (!earlier.empty()) {
        std::lock_guard<std::mutex> hold(g_lock);
        write_lines(earlier);
    }
    return reason.empty() ? std::string("no reason given") : reason;
}

void report_failure(const std::string &what) {
    const std::string reason = take_failure_reason();
    std::lock_guard<std::mutex> hold(g_lock);
    write_lines(g_job + ": " + what + ": " + reason + "\n");
}

void flush_library_lines() {
    const std::string lines = take_pending("");
    if (lines.empty())
        return;
    std::lock_guard<std::mutex> hold(g_lock);
    write_lines(lines);
}

void show_progress(const std::string &line) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_progress = line;
    write_all(kEraseLine + line);
}

void finish_progress() {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_progress.empty())
        return;
    g_progress.clear();
    write_all("\n");
}
