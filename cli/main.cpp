// SPDX-License-Identifier: GPL-3.0-or-later
// brimlark: speak text into audio files and pipes, serve speech over HTTP, inspect voices.
// This file only picks the job; each job parses its own options.
#include "brimlark.h"
#include "jobs.h"
#include "serve.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char *kUsage =
    "usage: brimlark <command> [options]\n"
    "\n"
    "commands:\n"
    "  say [TEXT...]        speak TEXT (or a file, or standard input) into an audio file\n"
    "                       or a pipe; with --batch, one utterance per line of a file\n"
    "  serve                serve speech over HTTP\n"
    "  wyoming              serve speech over the Wyoming protocol (Home Assistant)\n"
    "  phonemes [TEXT...]   print the IPA phonemes and model ids of TEXT\n"
    "  voices               list the voices found on the voice path\n"
    "  voice [NAME|FILE]    print what a voice's configuration holds\n"
    "\n"
    "Run 'brimlark <command> --help' for a command's options; 'brimlark --version'.\n";

// say --batch is its own job; everything after "--" is text.
bool wants_batch(int argc, char **argv) {
    for (int i = 0; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (std::strcmp(argv[i], "--batch") == 0 || std::strncmp(argv[i], "--batch=", 8) == 0)
            return true;
    return false;
}

} // namespace

int main(int argc, char **argv) {
    // A reader that leaves (head, a closed player) or a file-size limit must give a write
    // error with a message, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string command = argv[1];
    const int job_argc = argc - 2;
    char **job_argv = argv + 2;
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("brimlark %s (the library and this command)\n", brimlark_version());
        std::printf("HTTP protocol %s (what the built-in server answers on /version)\n",
                    BRIMLARK_CLASSIC_PROTOCOL_VERSION);
        std::printf("%s (the libraries it runs on)\n", brimlark_dependency_versions());
        return 0;
    }
    if (command == "say")
        return wants_batch(job_argc, job_argv) ? batch_main(job_argc, job_argv)
                                               : say_main(job_argc, job_argv);
    if (command == "serve")
        return serve_main(job_argc, job_argv);
    if (command == "wyoming")
        return wyoming_main(job_argc, job_argv);
    if (command == "phonemes")
        return phonemes_main(job_argc, job_argv);
    if (command == "voices")
        return voices_main(job_argc, job_argv);
    if (command == "voice")
        return voice_main(job_argc, job_argv);
    std::fprintf(stderr, "brimlark: unknown command '%s'\nTry 'brimlark --help'.\n",
                 command.c_str());
    return 2;
}
