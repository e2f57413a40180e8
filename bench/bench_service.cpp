// SPDX-License-Identifier: GPL-3.0-or-later
// The speech service (brimlark serve) measured beside what it is built from and what it
// replaces, side by side in one run:
//   - time to the first audio byte over HTTP for a 10-sentence text, over the library's
//     time to its first chunk of the same text (in this process, the same voice);
//   - 8 clients at once: the service with 8 workers over 8 --legacy servers behind nginx,
//     requests per second and resident memory;
//   - /health p99 latency with 1,000 idle connections open, over that with none.
#include "bench_http.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs three benchmarks that each start brimlark serve as a child process, send it HTTP requests
// and compare its times with a second side. Each waits until its servers answer, then hands
// bench_rounds two callbacks: one measures a side into t[side] and returns false on failure, the
// other appends t to times through bench_keep. Afterwards figure_ratio pairs the two vectors by
// index and figure_record stores an absolute value. Children belong to objects whose destructors
// stop them, so an early return through bench_skip leaves no server running.
constexpr int kClients = 8;
// With 8 clients this makes 48 requests for one side of a round, the number that is divided by the
// time to get requests per second.
constexpr int kRequestsPerClient = 6;
constexpr int kIdleConnections = 1000;
constexpr int kHealthProbes = 2000;
constexpr double kReadyTimeout = 30.0;
constexpr double kClientTimeout = 60.0; // seconds, for sending and for each wait for a reply
constexpr double kStopGrace = 30.0;     // seconds a child has to exit after SIGTERM
constexpr const char kTenSentences[] =
    "The first sentence is short. The second one says a little more than the first. "
    "Here comes the third. A fourth sentence follows it closely. Five is halfway. "
    "Sentence six is in the second half. Seven keeps it going. Eight is nearly there. "
    "Nine is the one before the last. And ten ends the text.";
// Spaces are the only characters in it that url_text has to change for a query string.
constexpr const char kClientText[] = "A request of a client. It has two sentences.";

bench_http_reply http_exchange(int port, const std::string &request) {
    return bench_http_exchange(port, request, kClientTimeout);
}

std::string speech_request(const std::string &text, const char *format) {
    // The text goes into the JSON unescaped, so it must hold no quotes, backslashes or line
    // breaks. The body is built first because Content-Length needs its size in bytes.
    const std::string body = "{\"model\":\"tts-1\",\"voice\":\"realistic\",\"response_format\":\"" +
                             std::string(format) + "\",\"input\":\"" + text + "\"}";
    return "POST /v1/audio/speech HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Waits until the server on port answers request with a 200; false when it does not in
// time or when the process pid (if > 0) has exited.
bool wait_for(int port, const std::string &request, pid_t pid) {
    // Each try sends the whole request again, 20 ms after the last one failed. The pid check lets
    // a server that died at start fail at once and not after 30 seconds; a pid of -1 turns that
    // check off.
    return bench_wait_until(
        kReadyTimeout, [&] { return http_exchange(port, request).ok; },
        [pid] { return pid > 0 && bench_exited(pid); });
}

// brimlark serve on a free port; false when it does not answer /health.
struct service_process {
    pid_t pid = -1;
    int port = -1;
    bool start(const std::vector<std::string> &extra) {
        const std::string dir = bench_voice_dir("realistic", "service-voices");
        port = bench_free_port();
        if (dir.empty() || port < 0)
            return false;
        std::vector<std::string> argv = {BRIMLARK_CLI_PATH, "serve", "--quiet", "--port",
                                         std::to_string(port), "--voices", dir};
        argv.insert(argv.end(), extra.begin(), extra.end());
        pid = bench_spawn(argv);
        return pid > 0 && wait_for(port, bench_get_request("/health"), pid);
    }
    ~service_process() { bench_stop_child(pid, kStopGrace); }
};

// --- Time to first audio ---------------------------------------------------------------

// The service's first audio byte over the library's first chunk of kTenSentences, in
// `format` with `workers` synthesis threads: with one, every request finds the worker
// that ran the one before; with more, whichever the pool picks.
void service_first_audio(benchmark::State &state, int workers, const char *format,
                         const std::string &label) {
    service_process service;
    if (!service.start({"--workers", std::to_string(workers)}))
        return bench_skip(state, "brimlark serve did not start");
    const bench_voice_ptr voice = bench_load_voice(bench_voice("realistic"));
    if (!voice)
        return bench_skip(state, std::string("cannot load the voice: ") + brimlark_last_error());
    const std::string request = speech_request(kTenSentences, format);
    // LIBRARY_AGAIN, the same as LIBRARY in the same rounds, gives the noise floor.
    enum { HTTP, LIBRARY, LIBRARY_AGAIN, SIDES };
    double t[SIDES] = {};
    std::vector<double> times[SIDES];
    bench_first_chunk first;
    const bool ok = bench_rounds(
        state, SIDES, 3,
        [&](int side) {
            if (side == HTTP) {
                const bench_http_reply r = http_exchange(service.port, request);
                t[HTTP] = r.first_byte;
                return r.ok;
            }
            t[side] = bench_time_to_first_chunk(voice.get(), kTenSentences, &first);
            return t[side] >= 0;
        },
        [&] { bench_keep(t, times, SIDES); });
    if (!ok)
        return bench_skip(state, "a request failed");
    state.counters["first_byte_ms"] = bench_median(times[HTTP]) * 1e3;
    state.counters["first_chunk_ms"] = bench_median(times[LIBRARY]) * 1e3;
    const bool wav = std::string(format) == "wav";
    figure_ratio("service: first audio byte over HTTP / library's first chunk (10 sentences" +
                     label + ")",
                 times[HTTP], times[LIBRARY], target_kind::at_most, wav ? 1.05 : 1.1);
    figure_ratio("service: first audio byte, noise floor (library / library" + label + ")",
                 times[LIBRARY_AGAIN], times[LIBRARY]);
    figure_record("service: first audio byte over HTTP, 10 sentences" + label,
                  bench_median(times[HTTP]) * 1e3, "ms");
}

void bm_service_first_audio(benchmark::State &state) {
    service_first_audio(state, 1, "wav", "");
}

// Four workers: a request that lands on a worker that has idled long pays for its cold
// stack and malloc arena.
void bm_service_first_audio_workers(benchmark::State &state) {
    service_first_audio(state, 4, "wav", ", 4 workers");
}

// pcm is 24 kHz, so the first chunk goes through the resampler.
void bm_service_first_audio_pcm(benchmark::State &state) {
    service_first_audio(state, 4, "pcm", ", pcm at 24 kHz, 4 workers");
}

// --- Throughput beside --legacy processes behind nginx --------------------------------------

// nginx with one worker in front of the legacy servers on `ports`, round robin.
struct nginx_front {
    pid_t pid = -1;
    int port = -1;
    bool start(const std::vector<int> &ports) {
        port = bench_free_port();
        if (port < 0)
            return false;
        std::string upstream;
        // max_fails=0 keeps nginx from taking a server out of rotation after errors, so the load
        // stays spread over all of them.
        for (int p : ports)
            upstream += "        server 127.0.0.1:" + std::to_string(p) + " max_fails=0;\n";
        std::string error;
        pid = bench_nginx_start(bench_temp_dir() + "/service-nginx",
                                "    upstream legacy {\n" + upstream + "    }\n"
                                "    server {\n"
                                "        listen 127.0.0.1:" + std::to_string(port) + ";\n"
                                "        location / {\n"
                                "            proxy_pass http://legacy;\n"
                                "            proxy_read_timeout 300s;\n"
                                "        }\n"
                                "    }\n",
                                &error);
        // This probe passes through nginx to a legacy server, so those have to be up before
        // start() is called.
        return pid > 0 && wait_for(port, bench_get_request("/ping"), pid);
    }
    ~nginx_front() { bench_stop_child(pid, kStopGrace); }
};

// kClients threads, each sending kRequestsPerClient requests made by make(client, i) one
// after the other; the seconds they all took, or -1 when one failed.
template <typename Make> double run_clients(int port, Make make) {
    // Set by a thread whose request failed; the others see it before their next request and stop
    // early.
    std::atomic<bool> failed{false};
    const double t0 = bench_now();
    std::vector<std::thread> threads;
    // c is captured by value because the loop goes on changing it. The rest is captured by
    // reference and stays valid, as the threads are joined before the return. make runs in several
    // threads at once, so it must only read what it shares.
    for (int c = 0; c < kClients; ++c)
        threads.emplace_back([&, c] {
            for (int i = 0; i < kRequestsPerClient && !failed; ++i)
                if (!http_exchange(port, make(c, i)).ok)
                    failed = true;
        });
    for (auto &t : threads)
        t.join();
    return failed ? -1 : bench_now() - t0;
}

// Replaces spaces and nothing else, so the text must hold no other character with a meaning in a
// query, such as & or %. "Two words." becomes "Two+words.".
std::string url_text(const char *text) {
    std::string out;
    for (const char *p = text; *p; ++p)
        out += *p == ' ' ? std::string("+") : std::string(1, *p);
    return out;
}

void bm_service_throughput(benchmark::State &state) {
    service_process service;
    if (!service.start({"--workers", std::to_string(kClients)}))
        return bench_skip(state, "brimlark serve did not start");
    std::vector<pid_t> legacy;
    std::vector<int> ports;
    // All servers are spawned before the first wait, so they start up side by side and not one
    // after the other.
    for (int i = 0; i < kClients; ++i) {
        const int port = bench_free_port();
        const pid_t pid = bench_spawn({BRIMLARK_CLI_PATH, "serve", "--legacy", "-p", std::to_string(port),
                                       "-m", bench_voice("realistic")});
        legacy.push_back(pid);
        ports.push_back(port);
    }
    // Declared before nginx and therefore destroyed after it: the front stops first, then the
    // servers behind it. The early returns below take the same path.
    struct stopper {
        std::vector<pid_t> &pids;
        ~stopper() {
            for (pid_t p : pids)
                bench_stop_child(p, kStopGrace);
        }
    } stop_legacy{legacy};
    for (int i = 0; i < kClients; ++i)
        if (!wait_for(ports[i], bench_get_request("/ping"), legacy[i]))
            return bench_skip(state, "brimlark serve --legacy did not start");
    nginx_front nginx;
    if (!nginx.start(ports))
        return bench_skip(state, "nginx did not start in front of the legacy servers "
                                 "(scripts/setup-bench.sh installs it)");
    const std::string out_dir = bench_temp_dir() + "/service-legacy-out";
    ::mkdir(out_dir.c_str(), 0755);
    const std::string ours_request = speech_request(kClientText, "wav");
    const std::string legacy_text = url_text(kClientText);
    enum { OURS, LEGACY, SIDES };
    double t[SIDES] = {};
    std::vector<double> times[SIDES];
    const bool ok = bench_rounds(
        state, SIDES, 1,
        [&](int side) {
            // Our side repeats one request. The legacy side gets its own fileName for each request
            // of a round, such as 3_5.wav for client index 3 and request index 5, so that parallel
            // requests do not name the same file.
            t[side] =
                side == OURS ? run_clients(service.port, [&](int, int) { return ours_request; })
                             : run_clients(nginx.port, [&](int c, int i) {
                                   return bench_get_request("/tts?text=" + legacy_text +
                                                            "&fileName=" + out_dir + "/" +
                                                            std::to_string(c) + "_" +
                                                            std::to_string(i) + ".wav");
                               });
            // run_clients gives -1 when a request failed.
            return t[side] > 0;
        },
        [&] { bench_keep(t, times, SIDES); });
    if (!ok)
        return bench_skip(state, "a request failed");
    // Memory is read after the rounds but before the destructors run, while the processes still
    // hold what they allocated under load.
    long legacy_kib = bench_status_kib("VmRSS", nginx.pid);
    for (pid_t p : legacy)
        legacy_kib += bench_status_kib("VmRSS", p);
    const long ours_kib = bench_status_kib("VmRSS", service.pid);
    // A median of 8 s for 48 requests gives 6 per second. If the legacy side takes 12 s, it
    // reaches 4 per second, and the ratio of the times, 12 / 8, is the same 1.5 as 6 / 4.
    const double rps = kClients * kRequestsPerClient / bench_median(times[OURS]);
    state.counters["service_rps"] = rps;
    state.counters["legacy_rps"] = kClients * kRequestsPerClient / bench_median(times[LEGACY]);
    // Requests per second is the inverse of the time for the same requests.
    figure_ratio("service, 8 clients: requests/s / 8 --legacy behind nginx", times[LEGACY],
                 times[OURS], target_kind::at_least, 1.0);
    figure_record("service, 8 clients: requests/s", rps, "1/s");
    figure_record("service, 8 clients: resident memory / 8 --legacy + nginx",
                  static_cast<double>(ours_kib) / static_cast<double>(legacy_kib), "x");
}

// --- /health with idle connections ---------------------------------------------------------

double p99(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // The index is 99% of the last one, rounded down: for 2,000 values 0.99 * 1999 = 1979.01 gives
    // index 1979, with 20 values above it. The vector must not be empty, since size() - 1 would
    // wrap around.
    return v[static_cast<size_t>(0.99 * static_cast<double>(v.size() - 1))];
}

void bm_service_idle(benchmark::State &state) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The soft limit is raised to the hard one before the service starts, because a child inherits
    // the limit and holds the other end of each connection.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    // Room for the 1,000 idle connections and 200 descriptors for everything else the process has
    // open.
    if (limit.rlim_cur < kIdleConnections + 200)
        return bench_skip(state, "the open-file limit is below 1,200");
    service_process service;
    if (!service.start({"--workers", "2", "--max-per-ip", "0"}))
        return bench_skip(state, "brimlark serve did not start");
    const std::string health = bench_get_request("/health");
    enum { QUIET, BUSY, SIDES };
    double t[SIDES] = {};
    std::vector<double> times[SIDES];
    const bool ok = bench_rounds(
        state, SIDES, 1,
        [&](int side) {
            std::vector<int> idle;
            if (side == BUSY)
                for (int i = 0; i < kIdleConnections; ++i) {
                    const int fd = bench_connect_loopback(service.port, kClientTimeout);
                    if (fd < 0)
                        break;
                    idle.push_back(fd);
                }
            std::vector<double> latency;
            // A failed connect ends the loop above with too few descriptors. all then starts as
            // false, no probe is sent and the side fails.
            bool all = static_cast<int>(idle.size()) == (side == BUSY ? kIdleConnections : 0);
            for (int i = 0; i < kHealthProbes && all; ++i) {
                const double t0 = bench_now();
                // Probes go one after another, so none of them waits behind another probe.
                all = http_exchange(service.port, health).ok;
                latency.push_back(bench_now() - t0);
            }
            // Closed after a failure too, and before the next side is measured, so the quiet side
            // does not run with descriptors left open here.
            for (int fd : idle)
                ::close(fd);
            if (all)
                t[side] = p99(latency);
            return all;
        },
        [&] { bench_keep(t, times, SIDES); });
    if (!ok)
        return bench_skip(state, "a /health request failed");
    state.counters["p99_idle_us"] = bench_median(times[BUSY]) * 1e6;
    state.counters["p99_none_us"] = bench_median(times[QUIET]) * 1e6;
    figure_ratio("service: /health p99 with 1,000 idle connections / with none", times[BUSY],
                 times[QUIET], target_kind::at_most, 2.0);
    figure_record("service: /health p99 with 1,000 idle connections",
                  bench_median(times[BUSY]) * 1e6, "us");
}

} // namespace

BENCHMARK(bm_service_first_audio)->Name("service/first_audio")->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_service_first_audio_workers)->Name("service/first_audio_4_workers")->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_service_first_audio_pcm)->Name("service/first_audio_pcm_24k")->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_service_throughput)->Name("service/throughput_8_clients")->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_service_idle)->Name("service/health_with_idle")->Iterations(5)->Unit(benchmark::kMillisecond);
