// SPDX-License-Identifier: GPL-3.0-or-later
// brimlark serve: the speech service, or with --legacy the library's built-in server.
#include "serve.h"

#include "brimlark.h"
#include "options.h"
#include "service/http.h"
#include "voices.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kDefaultPort = 5000;
constexpr double kDefaultGrace = 20;

constexpr const char *kUsage =
    "usage: brimlark serve [options]\n"
    "Serves speech over HTTP until SIGTERM or SIGINT: POST /v1/audio/speech (the OpenAI\n"
    "audio API: JSON input, voice, response_format mp3|opus|flac|wav|pcm, speed,\n"
    "stream_format audio|sse), GET /v1/audio/voices (or /voices), /health, /metrics, and a\n"
    "page to try it at /. Audio is streamed sentence by sentence as it is made; nothing is\n"
    "ever written to this machine's disk for a client. On SIGTERM it stops accepting,\n"
    "finishes the requests in flight within the grace period, then exits 0.\n"
    "\n"
    "  -p, --port PORT         TCP port (default: 5000; 0 picks a free one, printed)\n"
    "      --host ADDR         address to listen on (default: 127.0.0.1, this machine\n"
    "                          only; 0.0.0.0 or :: opens it to the network)\n"
    "  -v, --voice NAME|FILE   serve this voice, by name on the voice path or as a\n"
    "                          model's path (again for more; default: the default voice)\n"
    "      --voices DIR        serve every NAME.onnx with its NAME.onnx.json in DIR\n"
    "                          (voice name NAME)\n"
    "  -m, --model FILE        the same as --voice\n"
    "      --espeak-data DIR   eSpeak NG data directory (default: eSpeak NG's own)\n"
    "      --workers N         synthesis threads (default: the number of cores)\n"
    "      --queue N           requests that may wait for a worker; more get 503 with\n"
    "                          Retry-After (default: 64)\n"
    "      --max-input N       characters of one input; more get 413 (default: 100000)\n"
    "      --max-audio-seconds S  audio one request may make (default: 7200); a text\n"
    "                          plainly longer gets 413, one that turns out longer is cut\n"
    "      --timeout SECONDS   deadline of a request, from arrival to its last audio\n"
    "                          (default: 300); a late one gets 504 or is cut\n"
    "      --grace SECONDS     how long SIGTERM waits for requests in flight (default: 20)\n"
    "      --max-connections N open connections (default: 4096)\n"
    "      --max-per-ip N      open connections from one address (default: 1024; 0: any)\n"
    "      --idle-timeout S    seconds a silent connection stays open (default: 60)\n"
    "      --cors ORIGIN       send Access-Control-Allow-Origin: ORIGIN and answer\n"
    "                          preflights (default: no CORS header)\n"
    "      --api-key KEY       require \"Authorization: Bearer KEY\" on every route but /\n"
    "                          and /health; $BRIMLARK_API_KEY does the same without\n"
    "                          showing the key in the process list\n"
    "  -q, --quiet             no access line per request (errors are still printed)\n"
    "      --legacy            run the library's built-in server instead (see below)\n"
    "\n"
    "brimlark serve --legacy [-p PORT] [-m FILE] [-c FILE] [--espeak-data DIR]\n"
    "                        [--bind ADDR] [--output-dir DIR] [--no-shutdown-route]\n"
    "Serves the library's routes (GET /tts?text=...&fileName=..., /ping, /version,\n"
    "/shutdown) one connection at a time, exactly as hosts of the library get them. Its\n"
    "defaults are the old ones, which are not safe: it listens on every IPv4 interface,\n"
    "fileName may name any path this process can write, and anyone who reaches the port\n"
    "can stop it with /shutdown. They stay the defaults so that existing clients keep\n"
    "working; confine it with:\n"
    "      --bind ADDR         listen on this IPv4 address only (127.0.0.1: this machine)\n"
    "      --output-dir DIR    fileName must be a relative name inside DIR (else 403)\n"
    "      --no-shutdown-route GET /shutdown does not stop the server\n"
    "  -c, --config FILE       the voice's JSON configuration (default: model + .json)\n";


// A usage error of this job: its message and the --help hint; exit 2.
int bad_usage(const std::string &message) { return print_usage_error("serve", message); }

bool parse_count(const char *text, long min, long max, long *out) {
    const std::optional<long> value = parse_whole(text, min, max);
    if (value)
        *out = *value;
    return value.has_value();
}

bool parse_seconds(const char *text, double *out) {
    const std::optional<double> value = parse_number(text);
    if (!value || *value <= 0 || *value > 1e6)
        return false;
    *out = *value;
    return true;
}

// --- The library's server --------------------------------------------------------------

extern "C" void stop_legacy_server(int) { tts_shutdown(); }

int legacy_main(int argc, char **argv) {
    std::string model, config, espeak_data, bind, output_dir;
    bool no_shutdown = false;
    long port = kDefaultPort;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--legacy")
            continue;
        if (arg == "-h" || arg == "--help") {
            serve_usage();
            return kExitOk;
        }
        if (arg == "--no-shutdown-route") {
            no_shutdown = true;
            continue;
        }
        const bool takes_value = arg == "-p" || arg == "--port" || arg == "-m" ||
                                 arg == "--model" || arg == "-c" || arg == "--config" ||
                                 arg == "--espeak-data" || arg == "--bind" || arg == "--output-dir";
        if (!takes_value)
            return bad_usage(arg[0] == '-' ? "unknown option '" + arg + "' (with --legacy)"
                                             : "unexpected argument '" + arg + "'");
        if (i + 1 >= argc)
            return bad_usage("option " + arg + " needs a value");
        const char *v = argv[++i];
        if (arg == "-p" || arg == "--port") {
            if (!parse_count(v, 1, 65535, &port))
                return bad_usage(std::string("--port takes a number from 1 to 65535, not '") + v + "'");
        } else if (arg == "-m" || arg == "--model") {
            model = v;
        } else if (arg == "-c" || arg == "--config") {
            config = v;
        } else if (arg == "--espeak-data") {
            espeak_data = v;
        } else if (arg == "--bind") {
            bind = v;
        } else {
            output_dir = v;
        }
    }
    if (model.empty()) {
        std::string error;
        const auto voice = default_voice(&error);
        if (!voice)
            return bad_usage(error);
        model = voice->model_path;
        if (config.empty())
            config = voice->config_path;
    }
    if (!readable_file(model))
        return bad_usage("model file '" + model + "' does not exist or cannot be read");
    if (config.empty())
        config = model + ".json";
    if (!readable_file(config))
        return bad_usage("configuration file '" + config + "' does not exist or cannot be read");
    if (!bind.empty() || !output_dir.empty() || no_shutdown) {
        tts_server_options options = tts_server_default_options();
        options.bind_address = bind.empty() ? nullptr : bind.c_str();
        options.output_dir = output_dir.empty() ? nullptr : output_dir.c_str();
        options.allow_shutdown = no_shutdown ? 0 : 1;
        if (tts_server_set_options(&options) != 0)
            return bad_usage("the server does not take these options (--bind needs an IPv4 "
                               "address, --output-dir an existing directory)");
    }

    if (tts_load_model(model.c_str(), config.c_str(),
                       espeak_data.empty() ? nullptr : espeak_data.c_str()) != 0) {
        std::fprintf(stderr, "brimlark serve: cannot load the voice %s\n", model.c_str());
        tts_cleanup();
        return kExitFailed;
    }
    struct sigaction action {};
    action.sa_handler = stop_legacy_server;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // The library prints its classic line; the reason behind it is the last error.
    const int status = tts_start_server(static_cast<int>(port)) == 0 ? kExitOk : kExitFailed;
    if (status != kExitOk && brimlark_last_error()[0] != '\0')
        std::fprintf(stderr, "brimlark serve: %s\n", brimlark_last_error());
    tts_cleanup();
    return status;
}

// --- The service -----------------------------------------------------------------------

// The library's lines: its errors go to the service's log, its progress nowhere.
void library_log(int level, const char *line, void *) {
    if (level == BRIMLARK_LOG_ERROR)
        service_log(std::string("brimlark serve: ") + line);
}

// As many descriptors as the hard limit allows, for many idle connections.
void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

struct loaded_voices {
    std::vector<service_voice> list;
    ~loaded_voices() {
        for (auto &v : list)
            brimlark_voice_free(v.voice);
    }
};

bool load_voice(const voice_files &files, const std::string &espeak_data, loaded_voices *out) {
    brimlark_voice_params params = brimlark_voice_default_params();
    params.config_path = files.config_path.c_str();
    params.espeak_data_path = espeak_data.empty() ? nullptr : espeak_data.c_str();
    params.inference_threads = 1; // parallel work comes from the workers
    service_voice v;
    v.name = files.name;
    v.voice = brimlark_voice_load(files.model_path.c_str(), &params);
    if (v.voice == nullptr) {
        service_log("brimlark serve: skipped the voice " + files.model_path); // the reason is above
        return false;
    }
    if (brimlark_voice_get_info(v.voice, &v.info) != BRIMLARK_OK) {
        service_log("brimlark serve: cannot read the voice " + files.model_path + ": " +
                    brimlark_last_error());
        brimlark_voice_free(v.voice);
        return false;
    }
    out->list.push_back(v);
    return true;
}

} // namespace

void serve_usage() { std::fputs(kUsage, stdout); }

int serve_main(int argc, char **argv) {
    for (int i = 0; i < argc; ++i)
        if (std::strcmp(argv[i], "--legacy") == 0)
            return legacy_main(argc, argv);

    service_options options;
    options.port = kDefaultPort;
    options.workers = std::max(1u, std::thread::hardware_concurrency());
    std::string voices_dir, espeak_data;
    std::vector<std::string> named; // -v and -m, in order
    double grace = kDefaultGrace;
    bool key_on_command_line = false;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            serve_usage();
            return kExitOk;
        }
        if (arg == "-q" || arg == "--quiet") {
            options.quiet = true;
            continue;
        }
        if (arg == "--bind" || arg == "--output-dir" || arg == "--no-shutdown-route" ||
            arg == "-c" || arg == "--config")
            return bad_usage("option " + arg + " belongs to --legacy");
        static const char *const valued[] = {
            "-p", "--port", "--host", "--voices", "-v", "--voice", "-m", "--model", "--espeak-data", "--workers",
            "--queue", "--max-input", "--max-audio-seconds", "--timeout", "--grace", "--max-connections",
            "--max-per-ip", "--idle-timeout", "--cors", "--api-key"};
        bool known = false;
        for (const char *v : valued)
            known = known || arg == v;
        if (!known)
            return bad_usage(arg[0] == '-' ? "unknown option '" + arg + "'"
                                             : "unexpected argument '" + arg + "'");
        if (i + 1 >= argc)
            return bad_usage("option " + arg + " needs a value");
        const char *v = argv[++i];
        long n = 0;
        const std::string bad = std::string("'") + v + "'";
        if (arg == "-p" || arg == "--port") {
            if (!parse_count(v, 0, 65535, &n)) // 0, any free port, is for tests and scripts
                return bad_usage("--port takes a number from 1 to 65535, not " + bad);
            options.port = static_cast<int>(n);
        } else if (arg == "--host") {
            options.host = v;
        } else if (arg == "--voices") {
            voices_dir = v;
        } else if (arg == "-v" || arg == "--voice" || arg == "-m" || arg == "--model") {
            named.push_back(v);
        } else if (arg == "--espeak-data") {
            espeak_data = v;
        } else if (arg == "--workers") {
            if (!parse_count(v, 1, 1024, &n))
                return bad_usage("--workers takes a number from 1 to 1024, not " + bad);
            options.workers = static_cast<size_t>(n);
        } else if (arg == "--queue") {
            if (!parse_count(v, 0, 1000000, &n))
                return bad_usage("--queue takes a number from 0 to 1000000, not " + bad);
            options.queue = static_cast<size_t>(n);
        } else if (arg == "--max-input") {
            if (!parse_count(v, 1, 100000000, &n))
                return bad_usage("--max-input takes a number from 1 to 100000000, not " + bad);
            options.limits.max_input_chars = static_cast<size_t>(n);
        } else if (arg == "--max-audio-seconds") {
            if (!parse_seconds(v, &options.limits.max_audio_seconds))
                return bad_usage("--max-audio-seconds takes a positive number of seconds, not " + bad);
        } else if (arg == "--timeout") {
            if (!parse_seconds(v, &options.deadline_seconds))
                return bad_usage("--timeout takes a positive number of seconds, not " + bad);
        } else if (arg == "--grace") {
            if (!parse_seconds(v, &grace))
                return bad_usage("--grace takes a positive number of seconds, not " + bad);
        } else if (arg == "--max-connections") {
            if (!parse_count(v, 1, 1000000, &n))
                return bad_usage("--max-connections takes a number from 1 to 1000000, not " + bad);
            options.max_connections = static_cast<unsigned>(n);
        } else if (arg == "--max-per-ip") {
            if (!parse_count(v, 0, 1000000, &n))
                return bad_usage("--max-per-ip takes a number from 0 to 1000000, not " + bad);
            options.max_per_ip = static_cast<unsigned>(n);
        } else if (arg == "--idle-timeout") {
            if (!parse_count(v, 1, 86400, &n))
                return bad_usage("--idle-timeout takes a number of seconds from 1 to 86400, not " + bad);
            options.idle_timeout = static_cast<unsigned>(n);
        } else if (arg == "--cors") {
            options.cors_origin = v;
            if (options.cors_origin.empty() ||
                options.cors_origin.find_first_of("\r\n") != std::string::npos)
                return bad_usage("--cors takes an origin such as https://example.org or *");
        } else {
            options.api_key = v;
            key_on_command_line = true;
        }
    }
    if (!key_on_command_line)
        if (const char *key = std::getenv("BRIMLARK_API_KEY"); key != nullptr)
            options.api_key = key;
    if (key_on_command_line && options.api_key.empty())
        return bad_usage("--api-key needs a non-empty key");
    std::vector<voice_files> files;
    for (const std::string &name : named) {
        std::string error;
        const auto v = find_voice(name, &error);
        if (!v)
            return bad_usage(error);
        files.push_back(*v);
    }
    if (!voices_dir.empty()) {
        struct stat st {};
        if (stat(voices_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return bad_usage("voice directory '" + voices_dir + "' does not exist");
        const auto in_dir = voices_in_directory(voices_dir);
        if (in_dir.empty())
            return bad_usage("no voice in '" + voices_dir + "' (NAME.onnx beside NAME.onnx.json)");
        files.insert(files.end(), in_dir.begin(), in_dir.end());
    }
    // A name is one voice: the first given keeps it.
    for (size_t i = 0; i < files.size(); ++i)
        for (size_t j = i + 1; j < files.size();)
            if (files[j].name == files[i].name) {
                service_log("brimlark serve: two voices are named " + files[i].name + "; serving " +
                            files[i].model_path);
                files.erase(files.begin() + static_cast<long>(j));
            } else {
                ++j;
            }
    if (files.empty()) {
        std::string error;
        const auto v = default_voice(&error);
        if (!v)
            return bad_usage(error);
        files.push_back(*v);
    }

    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    raise_open_file_limit();
    // The stop signals are taken by sigwait below. Blocked before the first thread starts
    // (loading a voice starts some), so that every thread inherits the mask and none of
    // them takes a SIGTERM's default action.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    brimlark_set_log(&library_log, nullptr);

    loaded_voices voices;
    for (const auto &f : files)
        load_voice(f, espeak_data, &voices);
    if (voices.list.empty()) {
        brimlark_set_log(brimlark_log_stderr, nullptr);
        return kExitFailed;
    }
    const timespec no_wait{0, 0};
    if (sigtimedwait(&stop_signals, nullptr, &no_wait) > 0) { // stopped while loading
        brimlark_set_log(brimlark_log_stderr, nullptr);
        return kExitOk;
    }

    int status = kExitOk;
    {
        speech_service service(options, voices.list);
        std::string error;
        if (!service.start(&error)) {
            service_log("brimlark serve: " + error);
            status = kExitFailed;
        } else {
            std::string names;
            for (const auto &v : voices.list)
                names += (names.empty() ? "" : ", ") + v.name;
            const bool v6 = options.host.find(':') != std::string::npos;
            service_log("brimlark serve: listening on http://" + (v6 ? "[" + options.host + "]" : options.host) +
                        ":" + std::to_string(service.port()) + "/ with " +
                        std::to_string(options.workers) + " workers; voices: " + names);
            int sig = 0;
            sigwait(&stop_signals, &sig);
            service_log(std::string("brimlark serve: ") + strsignal(sig) +
                        ": finishing the requests in flight");
            service.stop_accepting();
            // A second signal, or the end of the grace period, cuts what is left.
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(grace));
            const timespec poll_now{0, 0};
            bool idle = false;
            while (!(idle = service.wait_idle(std::chrono::steady_clock::now() +
                                              std::chrono::milliseconds(50))) &&
                   std::chrono::steady_clock::now() < until) {
                if (sigtimedwait(&stop_signals, nullptr, &poll_now) > 0)
                    break;
            }
            if (!idle)
                service_log("brimlark serve: cancelling the requests still in flight");
            service.stop();
        }
    }
    brimlark_set_log(brimlark_log_stderr, nullptr);
    return status;
}
