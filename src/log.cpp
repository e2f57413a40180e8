// SPDX-License-Identifier: GPL-3.0-or-later
#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Lines are formatted on the stack; a longer one goes to the heap, or is cut when even that
// fails. Logging never throws, so that it can report running out of memory.
constexpr size_t kLineSize = 1024;

struct log_sink {
    brimlark_log_callback fn = brimlark_log_stderr;
    void *user = nullptr;
};
// The hook and its user pointer change together.
std::mutex g_sink_mutex;
log_sink g_sink;

// A fixed buffer: keeping the message costs no allocation.
thread_local char t_last_error[kLineSize];

log_sink current_sink() {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    return g_sink;
}

// A formatted line: in buf when it fits, else in heap memory it owns.
class formatted_line {
  public:
    formatted_line(const char *fmt, va_list args) {
        va_list copy;
        va_copy(copy, args);
        const int n = std::vsnprintf(buf_, sizeof buf_, fmt, copy);
        va_end(copy);
        if (n < 0) {
            buf_[0] = '\0';
            return;
        }
        if (static_cast<size_t>(n) < sizeof buf_)
            return;
        heap_ = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
        if (heap_ != nullptr)
            std::vsnprintf(heap_, static_cast<size_t>(n) + 1, fmt, args);
    }
    ~formatted_line() { std::free(heap_); }
    formatted_line(const formatted_line &) = delete;
    formatted_line &operator=(const formatted_line &) = delete;
    const char *c_str() const { return heap_ != nullptr ? heap_ : buf_; }

  private:
    char buf_[kLineSize];
    char *heap_ = nullptr;
};

void emit(int level, const char *line) {
    const log_sink sink = current_sink();
    if (sink.fn != nullptr)
        sink.fn(level, line, sink.user);
}

void keep_last_error(const char *line) {
    std::snprintf(t_last_error, sizeof t_last_error, "%s", line);
}

} // namespace

void log_line(int level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const formatted_line line(fmt, args);
    va_end(args);
    emit(level, line.c_str());
}

void log_error(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const formatted_line line(fmt, args);
    va_end(args);
    emit(BRIMLARK_LOG_ERROR, line.c_str());
    keep_last_error(line.c_str());
}

void log_set_last_error(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(t_last_error, sizeof t_last_error, fmt, args);
    va_end(args);
}

void log_clear_last_error() { t_last_error[0] = '\0'; }

void brimlark_set_log(brimlark_log_callback fn, void *user) {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    g_sink.fn = fn;
    g_sink.user = user;
}

void brimlark_log_stderr(int, const char *line, void *) {
    // The line and its newline in one write, so that lines of concurrent threads do not
    // interleave.
    if (line == nullptr)
        line = "";
    struct iovec parts[2];
    parts[0].iov_base = const_cast<char *>(line);
    parts[0].iov_len = std::strlen(line);
    parts[1].iov_base = const_cast<char *>("\n");
    parts[1].iov_len = 1;
    std::fflush(stderr);
    ssize_t written;
    do {
        written = ::writev(STDERR_FILENO, parts, 2);
    } while (written < 0 && errno == EINTR);
}

const char *brimlark_last_error(void) { return t_last_error; }
