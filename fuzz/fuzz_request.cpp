// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer harness for the request handler with the echo voice loaded, so that /tts runs
// the whole way (receive, parse, route, synthesise, write the WAV file, answer). Each input
// is what a client sends on one connection before it shuts its sending side. Inputs of odd
// length run with fileName confined to the output directory, the others without.
#include "classic/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

// More than the handler reads, less than a socket buffer holds: never blocks.
constexpr size_t kMaxInput = 16384;
constexpr char kPlain[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
static char g_dir[] = "/tmp/fuzz_request-XXXXXX"; // every file the handler writes lands here
static int g_home = -1;                              // what libFuzzer's relative paths mean

// The server opens the client's file name unchanged, and we may run as root: a "fileName"
// not followed by "=" and a plain name ([A-Za-z0-9_-] up to '&', ' ', NUL or the end) loses
// its capital N, so the handler never takes it and no '/', '.', '%' or '+' reaches fopen.
static void defuse_file_names(std::string &in) {
    for (size_t at = in.find("fileName"); at != std::string::npos;
         at = in.find("fileName", at + 1)) {
        size_t i = at + 8;
        bool plain = i < in.size() && in[i] == '=';
        for (++i; plain && i < in.size() && std::strchr("& ", in[i]) == nullptr; ++i)
            plain = std::strchr(kPlain, in[i]) != nullptr;
        if (!plain)
            in[at + 4] = 'n';
    }
}

static void remove_written_files() {
    if (DIR *dir = opendir(g_dir)) {
        while (const dirent *e = readdir(dir))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                unlinkat(dirfd(dir), e->d_name, 0);
        closedir(dir);
    }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_home < 0 || mkdtemp(g_dir) == nullptr ||
        tts_load_model(BRIMLARK_VOICE_DIR "/echo.onnx", nullptr, nullptr) != 0)
        std::abort();
    std::atexit([] {
        remove_written_files();
        rmdir(g_dir);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size < kMaxInput ? size : kMaxInput);
    defuse_file_names(input);
    tts_server_options options = tts_server_default_options();
    options.output_dir = size % 2 == 1 ? g_dir : nullptr;
    if (tts_server_set_options(&options) != 0)
        std::abort();
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return 0;
    if (write(ends[0], input.data(), input.size()) == static_cast<ssize_t>(input.size())) {
        shutdown(ends[0], SHUT_WR);
        // In the directory only while the handler runs, so that the corpus paths still hold.
        if (chdir(g_dir) == 0) {
            handle_request(ends[1]);
            if (fchdir(g_home) != 0)
                std::abort();
        }
    }
    close(ends[0]);
    close(ends[1]);
    remove_written_files();
    return 0;
}
