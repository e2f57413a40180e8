#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

constexpr size_t kLineSize = 1024; // longer lines are formatted on the heap

// The hook and its user pointer change together; lines read both under the lock only when
// a change is under way, so a hook set while lines are printed never meets the other's user.
struct log_sink {
    brimlark_log_callback fn = brimlark_log_stderr;
    void *user = nullptr;
};
std::mutex g_sink_mutex;
log_sink g_sink;

thread_local std::string t_last_error;

log_sink current_sink() {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    return g_sink;
}

// Formats into a stack buffer, or the heap when the line is longer.
std::string format(const char *fmt, va_list args) {
    char buf[kLineSize];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, copy);
    va_end(copy);
    if (n < 0)
        return std::string();
    if (static_cast<size_t>(n) < sizeof buf)
        return std::string(buf, static_cast<size_t>(n));
    std::string line(static_cast<size_t>(n), '\0');
    std::vsnprintf(line.data(), line.size() + 1, fmt, args);
    return line;
}

void emit(int level, const std::string &line) {
    const log_sink sink = current_sink();
    if (sink.fn != nullptr)
        sink.fn(level, line.c_str(), sink.user);
}

} // namespace

void log_line(int level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const std::string line = format(fmt, args);
    va_end(args);
    emit(level, line);
}

void log_error(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string line = format(fmt, args);
    va_end(args);
    emit(BRIMLARK_LOG_ERROR, line);
    t_last_error = std::move(line);
}

void log_set_last_error(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    t_last_error = format(fmt, args);
    va_end(args);
}

void log_clear_last_error() { t_last_error.clear(); }

void brimlark_set_log(brimlark_log_callback fn, void *user) {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    g_sink.fn = fn;
    g_sink.user = user;
}

void brimlark_log_stderr(int, const char *line, void *) {
    // One write per line, so that lines of concurrent threads do not interleave.
    std::string text = line != nullptr ? line : "";
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
}

const char *brimlark_last_error(void) { return t_last_error.c_str(); }
