// brimlark serve: the library's built-in HTTP server on one voice.
#include "serve.h"

#include "brimlark.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kDefaultPort = 5000;

constexpr const char *kUsage =
    "usage: brimlark serve [options]\n"
    "Loads the voice and serves HTTP on all IPv4 interfaces until /shutdown, SIGINT or\n"
    "SIGTERM. GET /tts?text=...&fileName=... writes that file on this machine: expose the\n"
    "port only to clients you trust.\n"
    "\n"
    "  -p, --port PORT         TCP port (default: 5000)\n"
    "  -m, --model FILE        the voice's ONNX model (default: the demo voice)\n"
    "  -c, --config FILE       its JSON configuration (default: the model path + .json)\n"
    "      --espeak-data DIR   eSpeak NG data directory (default: eSpeak NG's own)\n";

int usage_error(const std::string &message) {
    std::fprintf(stderr, "brimlark serve: %s\nTry 'brimlark serve --help'.\n", message.c_str());
    return kExitUsage;
}

bool file_readable(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), R_OK) == 0;
}

// The tone voice of the build tree, or the one installed beside the program.
std::string demo_model() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        std::string dir(exe);
        dir.erase(dir.find_last_of('/'));
        const std::string installed = dir + "/../" BRIMLARK_INSTALL_VOICE_DIR "/demo.onnx";
        if (file_readable(installed))
            return installed;
    }
    return BRIMLARK_BUILD_VOICE_DIR "/demo.onnx";
}

extern "C" void stop_server(int) { tts_shutdown(); }

} // namespace

void serve_usage() { std::fputs(kUsage, stdout); }

int serve_main(int argc, char **argv) {
    std::string model, config, espeak_data;
    int port = kDefaultPort;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "-h" || arg == "--help") {
            serve_usage();
            return kExitOk;
        }
        const char *v = nullptr;
        if (arg == "-p" || arg == "--port" || arg == "-m" || arg == "--model" || arg == "-c" ||
            arg == "--config" || arg == "--espeak-data") {
            v = value();
            if (v == nullptr)
                return usage_error("option " + arg + " needs a value");
        } else {
            return usage_error(arg[0] == '-' ? "unknown option '" + arg + "'"
                                             : "unexpected argument '" + arg + "'");
        }
        if (arg == "-p" || arg == "--port") {
            char *end = nullptr;
            errno = 0;
            const long p = std::strtol(v, &end, 10);
            if (errno != 0 || *end != '\0' || *v == '\0' || p < 1 || p > 65535)
                return usage_error(std::string("--port takes a number from 1 to 65535, not '") + v +
                                   "'");
            port = static_cast<int>(p);
        } else if (arg == "-m" || arg == "--model") {
            model = v;
        } else if (arg == "-c" || arg == "--config") {
            config = v;
        } else {
            espeak_data = v;
        }
    }
    if (model.empty())
        model = demo_model();
    if (!file_readable(model))
        return usage_error("model file '" + model + "' does not exist or cannot be read");
    if (config.empty())
        config = model + ".json";
    if (!file_readable(config))
        return usage_error("configuration file '" + config + "' does not exist or cannot be read");

    if (tts_load_model(model.c_str(), config.c_str(),
                       espeak_data.empty() ? nullptr : espeak_data.c_str()) != 0) {
        std::fprintf(stderr, "brimlark serve: cannot load the voice %s\n", model.c_str());
        tts_cleanup();
        return kExitFailed;
    }
    struct sigaction action {};
    action.sa_handler = stop_server;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    const int status = tts_start_server(port) == 0 ? kExitOk : kExitFailed;
    tts_cleanup();
    return status;
}
