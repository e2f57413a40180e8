// SPDX-License-Identifier: GPL-3.0-or-later
#include "log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/time.h>

namespace {

std::atomic<int> g_level{3};
std::mutex g_mutex;

void write_line(const char *tag, const std::string &line) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    tm local;
    localtime_r(&tv.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    std::lock_guard<std::mutex> hold(g_mutex);
    std::fprintf(stderr, "%s.%03ld sd_brimlark %s: %s\n", stamp, static_cast<long>(tv.tv_usec / 1000), tag,
                 line.c_str());
    std::fflush(stderr);
}

} // namespace

void log_set_level(int level) { g_level = level; }
void log_error(const std::string &line) { write_line("error", line); }
void log_info(const std::string &line) {
    if (g_level >= 4)
        write_line("info", line);
}
void log_debug(const std::string &line) {
    if (g_level >= 5)
        write_line("debug", line);
}
