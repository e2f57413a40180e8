// SPDX-License-Identifier: GPL-3.0-or-later
// brimlark: speak text into audio files and pipes, serve speech over HTTP, inspect voices.
// This file only picks the job; each job parses its own options.
#include "brimlark.h"
#include "jobs.h"
#include "serve.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *kUsage =
    "usage: brimlark <command> [options]\n"
    "\n"
    "commands:\n"
    "  say [TEXT...]        speak TEXT (or a file, or standard input) on the speakers, into\n"
    "                       an audio file or a pipe; with --batch, one utterance per line\n"
    "                       of a file\n"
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

constexpr const char *kCommands[] = {"say", "serve", "phonemes", "voices", "voice"};

// Levenshtein distance, for "did you mean": short words, so the plain table is enough.
size_t edit_distance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// The command a mistyped one most likely meant (two edits at most: "sya", "voise"), or null.
const char *closest_command(const std::string &typed) {
    const char *best = nullptr;
    size_t best_distance = 3;
    for (const char *c : kCommands)
        if (const size_t d = edit_distance(typed, c); d < best_distance) {
            best = c;
            best_distance = d;
        }
    return best;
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
    if (const char *meant = closest_command(command))
        std::fprintf(stderr, "brimlark: unknown command '%s'; did you mean '%s'?\n",
                     command.c_str(), meant);
    else
        std::fprintf(stderr, "brimlark: unknown command '%s'\n", command.c_str());
    std::fputs("Try 'brimlark --help'.\n", stderr);
    return 2;
}
