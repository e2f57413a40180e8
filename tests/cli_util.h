// SPDX-License-Identifier: GPL-3.0-or-later
// Running the brimlark command as users do, and reading what it writes with independent
// tools (sox's soxi), for the command's test programs.
#ifndef BRIMLARK_CLI_UTIL_H
#define BRIMLARK_CLI_UTIL_H

#include "test_util.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

namespace cli_util {

inline const std::string kCli = BRIMLARK_CLI;

struct Result {
    int exit_code;      // -1 when the command did not exit normally
    std::string output; // standard output and standard error together
};

// Runs `brimlark ARGS` through the shell in `dir`, with `input` (if any) on its standard
// input and `env` ("NAME=value ...") in its environment. The voice path holds the build's
// test voices and nothing of the user's, so that "-v echo" means the echo voice.
inline Result run(const std::string &args, const std::string &dir = ".",
                  const char *input = nullptr, const std::string &env = "") {
    std::string redirect = " < /dev/null";
    if (input != nullptr) {
        const std::string path = dir + "/stdin.txt";
        test_util::write_file(path, input);
        redirect = " < '" + path + "'";
    }
    int status = 0;
    const std::string out = test_util::run_output(
        "cd '" + dir + "' && env BRIMLARK_VOICES='" BRIMLARK_VOICE_DIR "' XDG_DATA_HOME=/nonexistent " +
            env + " '" + kCli + "' " + args + redirect + " 2>&1",
        &status);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

inline bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

struct SoxInfo {
    long rate = 0, channels = 0, bits = 0, samples = -1; // samples -1: soxi refused the file
    std::string type;                           // "wav", "flac", "mp3", ...
};

// What soxi makes of an audio file (its type from the contents, not from the name).
inline SoxInfo soxi(const std::string &path) {
    SoxInfo info;
    info.type = test_util::soxi_field("-t", path);
    char *end = nullptr;
    const std::string samples = test_util::soxi_field("-s", path);
    info.samples = std::strtol(samples.c_str(), &end, 10);
    if (samples.empty() || *end != '\0') {
        info.samples = -1; // soxi refused the file
        info.type.clear();
        return info;
    }
    info.rate = std::strtol(test_util::soxi_field("-r", path).c_str(), nullptr, 10);
    info.channels = std::strtol(test_util::soxi_field("-c", path).c_str(), nullptr, 10);
    info.bits = std::strtol(test_util::soxi_field("-b", path).c_str(), nullptr, 10);
    return info;
}

} // namespace cli_util

#endif
