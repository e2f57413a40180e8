// SPDX-License-Identifier: GPL-3.0-or-later
// brimlark serve: the speech service, or with --legacy the library's built-in server.
#include "serve.h"

#include "brimlark.h"
#include "options.h"
#include "service/http.h"
#include "service/wyoming.h"
#include "service/zeroconf.h"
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kDefaultPort = 5000;

constexpr const char *kUsage =
    "usage: brimlark serve [options]\n"
    "Serves speech over HTTP until SIGTERM or SIGINT: POST /v1/audio/speech (the OpenAI\n"
    "audio API: JSON input (text, or SSML), voice, response_format mp3|opus|flac|wav|pcm,\n"
    "speed, stream_format audio|sse|json, timestamps [\"word\", \"mark\"]), GET\n"
    "/v1/audio/voices (or /voices), /health, /metrics, and a page to try it at /, which\n"
    "highlights each word as it is said. Audio is streamed sentence by sentence as it is\n"
    "made; nothing is ever written to this machine's disk for a client. On SIGTERM it stops\n"
    "accepting, finishes the requests in flight within the grace period, then exits 0.\n"
    "\n"
    "  -p, --port PORT         TCP port (default: 5000; 0 picks a free one, printed)\n"
    "      --host ADDR         address to listen on (default: 127.0.0.1, this machine\n"
    "                          only; 0.0.0.0 or :: opens it to the network)\n"
    "  -v, --voice NAME|FILE   serve this voice, by name on the voice path or as a\n"
    "                          model's path (again for more; default: the default voice)\n"
    "      --voices DIR        serve every NAME.onnx with its NAME.onnx.json in DIR\n"
    "                          (voice name NAME)\n"
    "      --voice-alias NAME=VOICE[:SPEAKER]  let NAME choose VOICE (again for more). The\n"
    "                          OpenAI voice names (alloy, echo, nova, ...) that no voice or\n"
    "                          alias takes choose the first voice\n"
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
    "      --wyoming-port PORT also serve the Wyoming protocol (Home Assistant) on PORT,\n"
    "                          on --host, with the same voices and workers; see\n"
    "                          'brimlark wyoming --help'\n"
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


// Options of the service that belong to --legacy only, and the reverse: named in the error.
constexpr const char *kLegacyOnly[] = {"--bind", "--output-dir", "--no-shutdown-route", "-c", "--config"};

bool is_any_option(const char *arg, std::initializer_list<const char *> names) {
    for (const char *name : names)
        if (is_option(arg, name))
            return true;
    return false;
}

// What takes no option: a usage error naming it.
[[noreturn]] void unknown_argument(const char *arg, const char *context = "") {
    throw usage_error{arg[0] == '-' ? std::string("unknown option '") + arg + "'" + context
                                    : std::string("unexpected argument '") + arg + "'"};
}

// --- The library's server --------------------------------------------------------------

extern "C" void stop_legacy_server(int) { tts_shutdown(); }

struct legacy_options {
    std::string model, config, espeak_data, bind, output_dir;
    bool no_shutdown = false;
    long port = kDefaultPort;
};

// Throws usage_error; false when --help was answered.
bool parse_legacy(int argc, char **argv, legacy_options *o) {
    for (int i = 0; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--legacy") == 0)
            continue;
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            serve_usage();
            return false;
        }
        if (std::strcmp(arg, "--no-shutdown-route") == 0)
            o->no_shutdown = true;
        else if (is_any_option(arg, {"-p", "--port"}))
            o->port = whole_option(argc, argv, &i, "--port", 1, 65535);
        else if (is_any_option(arg, {"-m", "--model"}))
            o->model = option_value(argc, argv, &i);
        else if (is_any_option(arg, {"-c", "--config"}))
            o->config = option_value(argc, argv, &i);
        else if (is_option(arg, "--espeak-data"))
            o->espeak_data = option_value(argc, argv, &i);
        else if (is_option(arg, "--bind"))
            o->bind = option_value(argc, argv, &i);
        else if (is_option(arg, "--output-dir"))
            o->output_dir = option_value(argc, argv, &i);
        else
            unknown_argument(arg, " (with --legacy)");
    }
    return true;
}

int legacy_main(int argc, char **argv) {
    legacy_options o;
    if (!parse_legacy(argc, argv, &o))
        return kExitOk;
    std::string &model = o.model, &config = o.config, &espeak_data = o.espeak_data,
                &bind = o.bind, &output_dir = o.output_dir;
    const bool no_shutdown = o.no_shutdown;
    const long port = o.port;
    if (model.empty()) {
        std::string error;
        const auto voice = default_voice(&error);
        if (!voice)
            throw usage_error{error};
        model = voice->model_path;
        if (config.empty())
            config = voice->config_path;
    }
    if (!readable_file(model))
        throw usage_error{"model file '" + model + "' does not exist or cannot be read"};
    if (config.empty())
        config = model + ".json";
    if (!readable_file(config))
        throw usage_error{"configuration file '" + config + "' does not exist or cannot be read"};
    if (!bind.empty() || !output_dir.empty() || no_shutdown) {
        tts_server_options options = tts_server_default_options();
        options.bind_address = bind.empty() ? nullptr : bind.c_str();
        options.output_dir = output_dir.empty() ? nullptr : output_dir.c_str();
        options.allow_shutdown = no_shutdown ? 0 : 1;
        if (tts_server_set_options(&options) != 0)
            throw usage_error{"the server does not take these options (--bind needs an IPv4 "
                              "address, --output-dir an existing directory)"};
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
void library_log(int level, const char *line, void *job) {
    if (level == BRIMLARK_LOG_ERROR)
        service_log(std::string("brimlark ") + static_cast<const char *>(job) + ": " + line);
}

// As many descriptors as the hard limit allows, for many idle connections.
void raise_open_file_limit() {
    // A process may raise its soft limit up to the hard one without privileges. If either call
    // fails, the old limit stands and the service starts all the same.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Owns the handles load_voice puts in the list and frees them on whichever return serve_main takes
// after loading. It must outlive the speech_service that is given the same list.
struct loaded_voices {
    std::vector<service_voice> list;
    ~loaded_voices() {
        for (auto &v : list)
            brimlark_voice_free(v.voice);
    }
};

bool load_voice(const voice_files &files, const std::string &espeak_data,
                const std::string &prefix, loaded_voices *out) {
    brimlark_voice_params params = brimlark_voice_default_params();
    params.config_path = files.config_path.c_str();
    params.espeak_data_path = espeak_data.empty() ? nullptr : espeak_data.c_str();
    params.inference_threads = 1; // parallel work comes from the workers
    service_voice v;
    v.name = files.name;
    v.voice = brimlark_voice_load(files.model_path.c_str(), &params);
    if (v.voice == nullptr) {
        service_log(prefix + "skipped the voice " + files.model_path); // the reason is above
        return false;
    }
    if (brimlark_voice_get_info(v.voice, &v.info) != BRIMLARK_OK) {
        service_log(prefix + "cannot read the voice " + files.model_path + ": " +
                    brimlark_last_error());
        brimlark_voice_free(v.voice);
        return false;
    }
    out->list.push_back(v);
    return true;
}

} // namespace

void serve_usage() { std::fputs(kUsage, stdout); }

bool take_service_option(int argc, char **argv, int *i, serve_options *o) {
    service_options &s = o->service;
    const char *arg = argv[*i];
    if (std::strcmp(arg, "-q") == 0 || std::strcmp(arg, "--quiet") == 0)
        s.quiet = true;
    else if (is_option(arg, "--host"))
        s.host = option_value(argc, argv, i);
    else if (is_option(arg, "--voices"))
        o->voices_dir = option_value(argc, argv, i);
    else if (is_any_option(arg, {"-v", "--voice", "-m", "--model"}))
        o->named.push_back(option_value(argc, argv, i));
    else if (is_option(arg, "--espeak-data"))
        o->espeak_data = option_value(argc, argv, i);
    else if (is_option(arg, "--workers"))
        s.workers = static_cast<size_t>(whole_option(argc, argv, i, "--workers", 1, 1024));
    else if (is_option(arg, "--queue"))
        s.queue = static_cast<size_t>(whole_option(argc, argv, i, "--queue", 0, 1000000));
    else if (is_option(arg, "--max-input"))
        s.limits.max_input_chars =
            static_cast<size_t>(whole_option(argc, argv, i, "--max-input", 1, 100000000));
    else if (is_option(arg, "--max-audio-seconds"))
        s.limits.max_audio_seconds = seconds_option(argc, argv, i, "--max-audio-seconds");
    else if (is_option(arg, "--timeout"))
        s.deadline_seconds = seconds_option(argc, argv, i, "--timeout");
    else if (is_option(arg, "--grace"))
        o->grace = seconds_option(argc, argv, i, "--grace");
    else if (is_option(arg, "--max-connections"))
        s.max_connections =
            static_cast<unsigned>(whole_option(argc, argv, i, "--max-connections", 1, 1000000));
    else if (is_option(arg, "--idle-timeout"))
        s.idle_timeout = static_cast<unsigned>(
            whole_option(argc, argv, i, "--idle-timeout", 1, 86400, "a number of seconds"));
    else
        return false;
    return true;
}

// Throws usage_error; false when --help was answered.
bool parse_serve(int argc, char **argv, serve_options *o) {
    service_options &options = o->service;
    for (int i = 0; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            serve_usage();
            return false;
        }
        for (const char *legacy : kLegacyOnly)
            if (is_option(arg, legacy))
                throw usage_error{std::string("option ") + legacy + " belongs to --legacy"};
        if (take_service_option(argc, argv, &i, o))
            continue;
        if (is_any_option(arg, {"-p", "--port"}))
            options.port = static_cast<int>(whole_option(argc, argv, &i, "--port", 0, 65535));
        else if (is_option(arg, "--voice-alias"))
            o->aliases.push_back(option_value(argc, argv, &i));
        else if (is_option(arg, "--max-per-ip"))
            options.max_per_ip =
                static_cast<unsigned>(whole_option(argc, argv, &i, "--max-per-ip", 0, 1000000));
        else if (is_option(arg, "--cors")) {
            options.cors_origin = option_value(argc, argv, &i);
            if (options.cors_origin.empty() ||
                options.cors_origin.find_first_of("\r\n") != std::string::npos)
                throw usage_error{"--cors takes an origin such as https://example.org or *"};
        } else if (is_option(arg, "--wyoming-port")) {
            o->wyoming.port = static_cast<int>(whole_option(argc, argv, &i, "--wyoming-port", 0, 65535));
            o->wyoming_on = true;
        } else if (is_option(arg, "--api-key")) {
            options.api_key = option_value(argc, argv, &i);
            o->key_on_command_line = true;
        } else {
            unknown_argument(arg);
        }
    }
    return true;
}

static int run_service(int argc, char **argv) {
    serve_options o;
    o.service.port = kDefaultPort;
    o.service.workers = std::max(1u, std::thread::hardware_concurrency());
    if (!parse_serve(argc, argv, &o))
        return kExitOk;
    return run_speech_services(o);
}

int run_speech_services(serve_options &o) {
    const std::string prefix = std::string("brimlark ") + o.job + ": ";
    service_options &options = o.service;
    const std::string &voices_dir = o.voices_dir, &espeak_data = o.espeak_data;
    const std::vector<std::string> &named = o.named;
    const double grace = o.grace;
    const bool key_on_command_line = o.key_on_command_line;
    if (!key_on_command_line)
        if (const char *key = std::getenv("BRIMLARK_API_KEY"); key != nullptr)
            options.api_key = key;
    if (key_on_command_line && options.api_key.empty())
        throw usage_error{"--api-key needs a non-empty key"};
    std::vector<voice_files> files;
    for (const std::string &name : named) {
        std::string error;
        const auto v = find_voice(name, &error);
        if (!v)
            throw usage_error{error};
        files.push_back(*v);
    }
    if (!voices_dir.empty()) {
        struct stat st {};
        if (stat(voices_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw usage_error{"voice directory '" + voices_dir + "' does not exist"};
        const auto in_dir = voices_in_directory(voices_dir);
        if (in_dir.empty())
            throw usage_error{"no voice in '" + voices_dir + "' (NAME.onnx beside NAME.onnx.json)"};
        files.insert(files.end(), in_dir.begin(), in_dir.end());
    }
    // A name is one voice: the first given keeps it.
    for (size_t i = 0; i < files.size(); ++i)
        for (size_t j = i + 1; j < files.size();)
            if (files[j].name == files[i].name) {
                service_log(prefix + "two voices are named " + files[i].name + "; serving " +
                            files[i].model_path);
                files.erase(files.begin() + static_cast<long>(j));
            } else {
                ++j;
            }
    if (files.empty()) {
        std::string error;
        const auto v = default_voice(&error);
        if (!v)
            throw usage_error{error};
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
    brimlark_set_log(&library_log, const_cast<char *>(o.job));

    loaded_voices voices;
    for (const auto &f : files)
        load_voice(f, espeak_data, prefix, &voices);
    if (voices.list.empty()) {
        brimlark_set_log(brimlark_log_stderr, nullptr);
        return kExitFailed;
    }
    if (std::string error; !assign_voice_aliases(&voices.list, o.aliases, &error)) {
        brimlark_set_log(brimlark_log_stderr, nullptr);
        throw usage_error{error};
    }
    const timespec no_wait{0, 0};
    if (sigtimedwait(&stop_signals, nullptr, &no_wait) > 0) { // stopped while loading
        brimlark_set_log(brimlark_log_stderr, nullptr);
        return kExitOk;
    }

    int status = kExitOk;
    {
        // The HTTP service owns the workers; the Wyoming server alone has its own.
        std::optional<speech_service> service;
        std::optional<worker_pool> own_pool;
        std::optional<wyoming_server> wyoming;
        std::optional<zeroconf_announcement> announcement;
        std::string error;
        const auto address = [](const std::string &host, int port) {
            return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                   std::to_string(port);
        };
        std::string names;
        for (const auto &v : voices.list)
            names += (names.empty() ? "" : ", ") + v.name;
        bool started = true;
        if (o.http) {
            service.emplace(options, voices.list);
            started = service->start(&error);
            if (started)
                service_log(prefix + "listening on http://" + address(options.host, service->port()) +
                            "/ with " + std::to_string(options.workers) + " workers; voices: " + names);
        }
        if (started && o.wyoming_on) {
            wyoming_options w = o.wyoming;
            w.host = options.host;
            w.limits = options.limits;
            w.deadline_seconds = options.deadline_seconds;
            w.max_connections = options.max_connections;
            w.idle_timeout = options.idle_timeout;
            w.queue = options.queue;
            w.quiet = options.quiet;
            w.log_prefix = prefix;
            worker_pool *pool = service ? service->pool() : &own_pool.emplace(options.workers, options.queue);
            wyoming.emplace(w, voices.list, *pool);
            started = wyoming->start(&error);
            if (started)
                service_log(prefix + "listening on tcp://" + address(options.host, wyoming->port()) +
                            " (Wyoming) with " + std::to_string(options.workers) +
                            " workers; voices: " + names);
            if (started && o.zeroconf) {
                announcement.emplace();
                if (!announcement->start(o.zeroconf_name, "_wyoming._tcp", wyoming->port(), &error)) {
                    service_log(prefix + "not announced over zeroconf: " + error);
                    announcement.reset();
                }
            }
        }
        if (!started) {
            service_log(prefix + error);
            status = kExitFailed;
        } else {
            int sig = 0;
            sigwait(&stop_signals, &sig);
            service_log(prefix + strsignal(sig) + ": finishing the requests in flight");
            announcement.reset();
            if (service)
                service->stop_accepting();
            if (wyoming)
                wyoming->stop_accepting();
            // A second signal, or the end of the grace period, cuts what is left.
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(grace));
            const timespec poll_now{0, 0};
            const auto idle = [&] {
                const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
                return (!service || service->wait_idle(soon)) && (!wyoming || wyoming->wait_idle(soon));
            };
            bool quiet_now = false;
            while (!(quiet_now = idle()) && std::chrono::steady_clock::now() < until) {
                if (sigtimedwait(&stop_signals, nullptr, &poll_now) > 0)
                    break;
            }
            if (!quiet_now)
                service_log(prefix + "cancelling the requests still in flight");
        }
        // The Wyoming server first: its jobs end while the pool they run on is still there.
        if (wyoming)
            wyoming->stop();
        if (service)
            service->stop();
    }
    brimlark_set_log(brimlark_log_stderr, nullptr);
    return status;
}

int serve_main(int argc, char **argv) {
    return with_usage_errors("serve", [&] {
        for (int i = 0; i < argc; ++i)
            if (std::strcmp(argv[i], "--legacy") == 0)
                return legacy_main(argc, argv);
        return run_service(argc, argv);
    });
}
