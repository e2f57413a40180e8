// SPDX-License-Identifier: GPL-3.0-or-later
// The speech service (brimlark serve) measured beside what it is built from and what it
// replaces, side by side in one run:
//   - time to the first audio byte over HTTP for a 10-sentence text, over the library's
//     time to its first chunk of the same text (in this process, the same voice);
//   - 8 clients at once: the service with 8 workers over 8 --legacy servers behind nginx,
//     requests per second and resident memory;
//   - /health p99 latency with 1,000 idle connections open, over that with none.
#include "bench_util.h"

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kClients = 8;
constexpr int kRequestsPerClient = 6;
constexpr int kIdleConnections = 1000;
constexpr int kHealthProbes = 2000;
constexpr double kReadyTimeout = 30.0;
constexpr const char kTenSentences[] =
    "The first sentence is short. The second one says a little more than the first. "
    "Here comes the third. A fourth sentence follows it closely. Five is halfway. "
    "Sentence six is in the second half. Seven keeps it going. Eight is nearly there. "
    "Nine is the one before the last. And ten ends the text.";
constexpr const char kClientText[] = "A request of a client. It has two sentences.";

int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval timeout{};
    timeout.tv_sec = 60;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string &bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

struct exchange_result {
    bool ok = false;       // a 200 that came to its end
    double first_byte = 0; // seconds from the request's first byte to the answer's first
    size_t bytes = 0;
};

// One request on a new connection, read to the server's close.
exchange_result http_exchange(int port, const std::string &request) {
    exchange_result r;
    const double t0 = bench_now();
    const int fd = connect_loopback(port);
    if (fd < 0 || !send_all(fd, request)) {
        if (fd >= 0)
            ::close(fd);
        return r;
    }
    char buf[65536];
    char head[16] = {};
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (r.bytes == 0) {
            r.first_byte = bench_now() - t0;
            std::memcpy(head, buf, std::min<size_t>(static_cast<size_t>(n), sizeof head - 1));
        }
        r.bytes += static_cast<size_t>(n);
    }
    ::close(fd);
    r.ok = std::strncmp(head, "HTTP/1.1 200", 12) == 0;
    return r;
}

std::string speech_request(const std::string &text, const char *format) {
    const std::string body = "{\"model\":\"tts-1\",\"voice\":\"realistic\",\"response_format\":\"" +
                             std::string(format) + "\",\"input\":\"" + text + "\"}";
    return "POST /v1/audio/speech HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string get_request(const std::string &path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

bool wait_for(int port, const std::string &request, pid_t pid) {
    const double deadline = bench_now() + kReadyTimeout;
    while (bench_now() < deadline) {
        int status = 0;
        if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid)
            return false;
        if (http_exchange(port, request).ok)
            return true;
        ::usleep(20000);
    }
    return false;
}

void stop_child(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    const double deadline = bench_now() + 30.0;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (bench_now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        ::usleep(10000);
    }
}

long rss_kib(pid_t pid) {
    FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmRSS: %ld", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

// A directory holding only the realistic benchmark voice, for --voices.
std::string realistic_voice_dir() {
    const std::string dir = bench_temp_dir() + "/service-voices";
    ::mkdir(dir.c_str(), 0755);
    const std::string model = bench_voice("realistic"); // .../realistic.onnx
    for (const char *ext : {"", ".json"}) {
        const std::string link = dir + "/realistic.onnx" + ext;
        ::unlink(link.c_str());
        if (::symlink((model + ext).c_str(), link.c_str()) != 0)
            return {};
    }
    return dir;
}

// brimlark serve on a free port; false when it does not answer /health.
struct service_process {
    pid_t pid = -1;
    int port = -1;
    bool start(const std::vector<std::string> &extra) {
        const std::string dir = realistic_voice_dir();
        port = free_loopback_port();
        if (dir.empty() || port < 0)
            return false;
        std::vector<std::string> argv = {BRIMLARK_CLI_PATH, "serve", "--quiet", "--port",
                                         std::to_string(port), "--voices", dir};
        argv.insert(argv.end(), extra.begin(), extra.end());
        pid = bench_spawn(argv);
        return pid > 0 && wait_for(port, get_request("/health"), pid);
    }
    ~service_process() { stop_child(pid); }
};

// --- Time to first audio ---------------------------------------------------------------

struct first_chunk_state {
    double t0 = 0;
    double first = -1;
};

int stop_at_first_chunk(const brimlark_chunk *, void *user) {
    auto *s = static_cast<first_chunk_state *>(user);
    s->first = bench_now() - s->t0;
    return 1;
}

void bm_service_first_audio(benchmark::State &state) {
    service_process service;
    if (!service.start({"--workers", "1"})) {
        bench_skip(state, "brimlark serve did not start");
        return;
    }
    brimlark_voice *voice = brimlark_voice_load(bench_voice("realistic").c_str(), nullptr);
    if (voice == nullptr) {
        bench_skip(state, std::string("cannot load the voice: ") + brimlark_last_error());
        return;
    }
    const std::string request = speech_request(kTenSentences, "wav");
    std::vector<double> http, library;
    const bool ok = bench_rounds(
        state, 2, 3,
        [&](int side) {
            if (side == 0) {
                const exchange_result r = http_exchange(service.port, request);
                http.push_back(r.first_byte);
                return r.ok;
            }
            first_chunk_state s{bench_now()};
            const int status = brimlark_synthesize(voice, kTenSentences, nullptr,
                                                   stop_at_first_chunk, &s);
            library.push_back(s.first);
            return status == BRIMLARK_CANCELLED && s.first >= 0;
        },
        [] {});
    brimlark_voice_free(voice);
    if (!ok) {
        bench_skip(state, "a request failed");
        return;
    }
    // The warm-up rounds are left out.
    http.erase(http.begin(), http.begin() + 3);
    library.erase(library.begin(), library.begin() + 3);
    const double ratio = bench_median_ratio(http, library);
    state.counters["first_byte_ms"] = bench_median(http) * 1e3;
    state.counters["first_chunk_ms"] = bench_median(library) * 1e3;
    figure_record("service: first audio byte over HTTP / library's first chunk (10 sentences)",
                  ratio, "x", target_kind::at_most, 1.1);
    figure_record("service: first audio byte over HTTP, 10 sentences", bench_median(http) * 1e3, "ms");
}

// --- Throughput beside --legacy processes behind nginx --------------------------------------

// nginx with one worker in front of the legacy servers on `ports`, round robin.
struct nginx_front {
    pid_t pid = -1;
    int port = -1;
    std::string dir;
    bool start(const std::vector<int> &ports) {
        dir = bench_temp_dir() + "/service-nginx";
        port = free_loopback_port();
        ::mkdir(dir.c_str(), 0755);
        const std::string conf = dir + "/nginx.conf";
        FILE *f = std::fopen(conf.c_str(), "w");
        if (f == nullptr || port < 0)
            return false;
        std::string upstream;
        for (int p : ports)
            upstream += "        server 127.0.0.1:" + std::to_string(p) + " max_fails=0;\n";
        const char *d = dir.c_str();
        std::fprintf(f,
                     "worker_processes 1;\ndaemon off;\n%spid %s/nginx.pid;\nerror_log %s/error.log;\n"
                     "events { worker_connections 1024; }\n"
                     "http {\n    access_log off;\n"
                     "    client_body_temp_path %s/body;\n    proxy_temp_path %s/proxy;\n"
                     "    fastcgi_temp_path %s/fastcgi;\n    uwsgi_temp_path %s/uwsgi;\n"
                     "    scgi_temp_path %s/scgi;\n"
                     "    upstream legacy {\n%s    }\n"
                     "    server {\n        listen 127.0.0.1:%d;\n"
                     "        location / { proxy_pass http://legacy; proxy_read_timeout 300s; }\n"
                     "    }\n}\n",
                     ::geteuid() == 0 ? "user root;\n" : "", d, d, d, d, d, d, d,
                     upstream.c_str(), port);
        std::fclose(f);
        pid = bench_spawn({"nginx", "-p", dir, "-c", conf, "-e", dir + "/error.log"});
        return pid > 0 && wait_for(port, get_request("/ping"), pid);
    }
    ~nginx_front() { stop_child(pid); }
};

// kClients threads, each sending kRequestsPerClient requests made by make(client, i) one
// after the other; the seconds they all took, or -1 when one failed.
template <typename Make> double run_clients(int port, Make make) {
    std::atomic<bool> failed{false};
    const double t0 = bench_now();
    std::vector<std::thread> threads;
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

std::string url_text(const char *text) {
    std::string out;
    for (const char *p = text; *p; ++p)
        out += *p == ' ' ? std::string("+") : std::string(1, *p);
    return out;
}

void bm_service_throughput(benchmark::State &state) {
    service_process service;
    if (!service.start({"--workers", std::to_string(kClients)})) {
        bench_skip(state, "brimlark serve did not start");
        return;
    }
    std::vector<pid_t> legacy;
    std::vector<int> ports;
    for (int i = 0; i < kClients; ++i) {
        const int port = free_loopback_port();
        const pid_t pid = bench_spawn({BRIMLARK_CLI_PATH, "serve", "--legacy", "-p", std::to_string(port),
                                       "-m", bench_voice("realistic")});
        legacy.push_back(pid);
        ports.push_back(port);
    }
    struct stopper {
        std::vector<pid_t> &pids;
        ~stopper() {
            for (pid_t p : pids)
                stop_child(p);
        }
    } stop_legacy{legacy};
    for (int i = 0; i < kClients; ++i)
        if (!wait_for(ports[i], get_request("/ping"), legacy[i])) {
            bench_skip(state, "brimlark serve --legacy did not start");
            return;
        }
    nginx_front nginx;
    if (!nginx.start(ports)) {
        bench_skip(state, "nginx did not start in front of the legacy servers "
                          "(scripts/setup-bench.sh installs it)");
        return;
    }
    const std::string out_dir = bench_temp_dir() + "/service-legacy-out";
    ::mkdir(out_dir.c_str(), 0755);
    const std::string ours_request = speech_request(kClientText, "wav");
    const std::string legacy_text = url_text(kClientText);
    std::vector<double> ours, theirs;
    const bool ok = bench_rounds(
        state, 2, 1,
        [&](int side) {
            const double s =
                side == 0 ? run_clients(service.port, [&](int, int) { return ours_request; })
                          : run_clients(nginx.port, [&](int c, int i) {
                                return get_request("/tts?text=" + legacy_text + "&fileName=" + out_dir +
                                                   "/" + std::to_string(c) + "_" + std::to_string(i) +
                                                   ".wav");
                            });
            (side == 0 ? ours : theirs).push_back(s);
            return s > 0;
        },
        [] {});
    if (!ok) {
        bench_skip(state, "a request failed");
        return;
    }
    ours.erase(ours.begin());
    theirs.erase(theirs.begin());
    // Requests per second is the inverse of the time for the same requests.
    const double ratio = bench_median_ratio(theirs, ours);
    long legacy_kib = rss_kib(nginx.pid);
    for (pid_t p : legacy)
        legacy_kib += rss_kib(p);
    const long ours_kib = rss_kib(service.pid);
    const double rps = kClients * kRequestsPerClient / bench_median(ours);
    state.counters["service_rps"] = rps;
    state.counters["legacy_rps"] = kClients * kRequestsPerClient / bench_median(theirs);
    figure_record("service, 8 clients: requests/s / 8 --legacy behind nginx", ratio, "x",
                  target_kind::at_least, 1.0);
    figure_record("service, 8 clients: requests/s", rps, "1/s");
    figure_record("service, 8 clients: resident memory / 8 --legacy + nginx",
                  static_cast<double>(ours_kib) / static_cast<double>(legacy_kib), "x");
}

// --- /health with idle connections ---------------------------------------------------------

double p99(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(0.99 * static_cast<double>(v.size() - 1))];
}

void bm_service_idle(benchmark::State &state) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < kIdleConnections + 200) {
        bench_skip(state, "the open-file limit is below 1,200");
        return;
    }
    service_process service;
    if (!service.start({"--workers", "2", "--max-per-ip", "0"})) {
        bench_skip(state, "brimlark serve did not start");
        return;
    }
    const std::string health = get_request("/health");
    std::vector<double> quiet, busy;
    const bool ok = bench_rounds(
        state, 2, 1,
        [&](int side) {
            std::vector<int> idle;
            if (side == 1)
                for (int i = 0; i < kIdleConnections; ++i) {
                    const int fd = connect_loopback(service.port);
                    if (fd < 0)
                        break;
                    idle.push_back(fd);
                }
            std::vector<double> latency;
            bool all = static_cast<int>(idle.size()) == (side == 1 ? kIdleConnections : 0);
            for (int i = 0; i < kHealthProbes && all; ++i) {
                const double t0 = bench_now();
                all = http_exchange(service.port, health).ok;
                latency.push_back(bench_now() - t0);
            }
            for (int fd : idle)
                ::close(fd);
            if (all)
                (side == 0 ? quiet : busy).push_back(p99(latency));
            return all;
        },
        [] {});
    if (!ok) {
        bench_skip(state, "a /health request failed");
        return;
    }
    quiet.erase(quiet.begin());
    busy.erase(busy.begin());
    const double ratio = bench_median_ratio(busy, quiet);
    state.counters["p99_idle_us"] = bench_median(busy) * 1e6;
    state.counters["p99_none_us"] = bench_median(quiet) * 1e6;
    figure_record("service: /health p99 with 1,000 idle connections / with none", ratio, "x",
                  target_kind::at_most, 2.0);
    figure_record("service: /health p99 with 1,000 idle connections", bench_median(busy) * 1e6, "us");
}

} // namespace

BENCHMARK(bm_service_first_audio)->Name("service/first_audio")->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_service_throughput)->Name("service/throughput_8_clients")->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_service_idle)->Name("service/health_with_idle")->Iterations(5)->Unit(benchmark::kMillisecond);
