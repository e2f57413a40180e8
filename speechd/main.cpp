// SPDX-License-Identifier: GPL-3.0-or-later
// sd_brimlark: the speech daemon's output module for Brimlark voices. The daemon starts it
// as `sd_brimlark CONFIGFILE` and drives it over standard input and output; standard error
// is its log.
#include "module.h"

#include <brimlark.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("Usage: %s [CONFIGFILE]\n"
                    "The Brimlark output module of the speech daemon, which starts it and speaks\n"
                    "to it over standard input and output (see brimlark.conf).\n",
                    argv[0]);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("sd_brimlark %s\n", brimlark_version());
        return 0;
    }
    // A daemon that goes away mid-reply ends the module through the end of its input.
    std::signal(SIGPIPE, SIG_IGN);
    // The library's lines go to the log; the protocol owns standard output.
    brimlark_set_log(brimlark_log_stderr, nullptr);
    speech_module module(argc > 1 ? argv[1] : "", STDIN_FILENO, STDOUT_FILENO);
    return module.run();
}
