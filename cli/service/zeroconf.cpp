// SPDX-License-Identifier: GPL-3.0-or-later
#include "zeroconf.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

extern char **environ;

namespace {

constexpr const char kProgram[] = "avahi-publish-service";
constexpr auto kSettle = std::chrono::milliseconds(300); // to see a program that gives up at once

std::string exit_text(int status) {
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    return std::string("was stopped by ") + strsignal(WTERMSIG(status));
}

} // namespace

bool zeroconf_announcement::start(const std::string &name, const std::string &type, int port,
                                  std::string *error) {
    std::string shown = name;
    if (shown.empty()) {
        char host[HOST_NAME_MAX + 1] = {};
        gethostname(host, sizeof host - 1);
        shown = std::string("brimlark on ") + host;
    }
    const std::string port_text = std::to_string(port);
    // The name is one argument of its own: no shell ever sees it.
    std::vector<char *> argv = {const_cast<char *>(kProgram), const_cast<char *>(shown.c_str()),
                                const_cast<char *>(type.c_str()),
                                const_cast<char *>(port_text.c_str()), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The service blocks its stop signals and ignores SIGPIPE; the child gets neither.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, kProgram, nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (failed != 0) {
        *error = std::string("cannot run ") + kProgram + ": " + std::strerror(failed) +
                 (failed == ENOENT ? " (install Avahi's tools: the avahi-utils package)" : "");
        return false;
    }
    std::this_thread::sleep_for(kSettle);
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
        *error = std::string(kProgram) + " " + exit_text(status) + " (is avahi-daemon running?)";
        return false;
    }
    pid_ = pid;
    return true;
}

zeroconf_announcement::~zeroconf_announcement() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}
