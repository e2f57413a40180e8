// SPDX-License-Identifier: GPL-3.0-or-later
// The library's one log sink and the per-thread message of the last failure.
#ifndef BRIMLARK_LOG_H
#define BRIMLARK_LOG_H

#include "brimlark.h"

#include <cstdio>
#include <cstdlib>

// Prints one line (no newline in fmt) at the level through the host's log hook.
void log_line(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// An error line: logged at BRIMLARK_LOG_ERROR and kept as the thread's last error.
void log_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Progress of the classic functions, at BRIMLARK_LOG_INFO.
#define log_info(...) log_line(BRIMLARK_LOG_INFO, __VA_ARGS__)

// Keeps the message as the thread's last error without printing it.
void log_set_last_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Forgets the thread's last error (the start of a call that may fail).
void log_clear_last_error();

// Every line a dependency prints on a FILE (eSpeak NG's status messages) goes to the log
// as errors: run fn with a memory stream, then log what it wrote line by line.
template <typename Fn> void log_stream_errors(Fn &&fn) {
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    if (stream == nullptr) {
        fn(stderr);
        return;
    }
    fn(stream);
    std::fclose(stream);
    const char *line = text;
    while (line != nullptr && *line != '\0') {
        const char *end = line;
        while (*end != '\0' && *end != '\n')
            ++end;
        log_error("%.*s", static_cast<int>(end - line), line);
        line = *end == '\n' ? end + 1 : end;
    }
    std::free(text);
}

#endif
