// SPDX-License-Identifier: GPL-3.0-or-later
// The HTTP server beside nginx (one worker) answering the same /ping body, both on
// loopback, with a new connection for every request. Bursts stay well under 20,000
// connections per listening port, so that sockets waiting in TIME_WAIT do not end up
// measuring the kernel.
#include "bench_util.h"

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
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

constexpr int kBurst = 2000;        // connections per measured burst
constexpr int kWarmupBurst = 200;
constexpr double kBurstDeadline = 30.0; // seconds; a burst that takes longer fails
constexpr double kReadyTimeout = 10.0;
constexpr int kReplySize = 1024;
constexpr const char kRequest[] = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
constexpr const char kPingBody[] = "i am ok";

// A loopback port that nobody holds right now.
int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// One request on a new connection to 127.0.0.1:port; true when the answer is a 200 with
// the /ping body. The reply is read to the server's close.
bool ping_once(int port, const char *request = kRequest, const char *expect_body = kPingBody) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    timeval timeout{};
    timeout.tv_sec = 5;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    char reply[kReplySize];
    size_t got = 0;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
              ::send(fd, request, std::strlen(request), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(std::strlen(request));
    while (ok && got < sizeof reply - 1) {
        const ssize_t n = ::recv(fd, reply + got, sizeof reply - 1 - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    reply[got] = '\0';
    const size_t body = std::strlen(expect_body);
    return ok && std::strncmp(reply, "HTTP/1.1 200", 12) == 0 && got >= body &&
           std::strcmp(reply + got - body, expect_body) == 0;
}

// Waits until the server on port answers /ping; false when it does not within the timeout
// or when gone() says that it has stopped.
template <typename Gone> bool wait_until_ready(int port, Gone gone) {
    const double deadline = bench_now() + kReadyTimeout;
    while (bench_now() < deadline) {
        if (gone())
            return false;
        if (ping_once(port))
            return true;
        ::usleep(20000);
    }
    return false;
}

struct burst_result {
    double seconds = 0.0;
    int failed = 0;
    bool timed_out = false;
};

// `connections` requests, each on a new connection, from `concurrency` clients at once.
burst_result run_burst(int port, int connections, int concurrency) {
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    std::atomic<bool> timed_out{false};
    const double start = bench_now();
    const double deadline = start + kBurstDeadline;
    std::vector<std::thread> clients;
    for (int c = 0; c < concurrency; ++c) {
        clients.emplace_back([&] {
            while (next.fetch_add(1) < connections) {
                if (bench_now() > deadline) {
                    timed_out = true;
                    return;
                }
                if (!ping_once(port))
                    failed.fetch_add(1);
            }
        });
    }
    for (std::thread &t : clients)
        t.join();
    burst_result r;
    r.seconds = bench_now() - start;
    r.failed = failed.load();
    r.timed_out = timed_out.load();
    return r;
}

// The library's server on a thread of this process, with a voice loaded as a host would.
class our_server {
  public:
    bool start(std::string *error) {
        port_ = free_loopback_port();
        if (port_ < 0) {
            *error = "no free port";
            return false;
        }
        thread_ = std::thread([this] {
            result_ = tts_start_server(port_);
            done_ = true;
        });
        if (!wait_until_ready(port_, [this] { return done_.load(); })) {
            *error = "the server did not answer /ping on port " + std::to_string(port_) +
                     " (see the library log)";
            stop();
            return false;
        }
        return true;
    }
    // /shutdown ends the loop right after its answer; tts_shutdown is the fallback.
    void stop() {
        if (!thread_.joinable())
            return;
        if (!done_)
            ping_once(port_, "GET /shutdown HTTP/1.1\r\n\r\n", "Shutting down...");
        tts_shutdown();
        thread_.join();
    }
    ~our_server() { stop(); }
    int port() const { return port_; }

  private:
    int port_ = -1;
    std::thread thread_;
    std::atomic<bool> done_{false};
    int result_ = 0;
};

// Debian's nginx with one worker, serving the same 7-byte body on a loopback port.
class nginx_server {
  public:
    bool start(std::string *error) {
        port_ = free_loopback_port();
        dir_ = bench_temp_dir() + "/nginx";
        if (port_ < 0 || (::mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST)) {
            *error = "no free port or no directory for nginx";
            return false;
        }
        const std::string conf = dir_ + "/nginx.conf";
        FILE *f = std::fopen(conf.c_str(), "w");
        if (f == nullptr) {
            *error = "cannot write " + conf;
            return false;
        }
        const char *d = dir_.c_str();
        std::fprintf(f,
                     "worker_processes 1;\n"
                     "daemon off;\n"
                     "%s"
                     "pid %s/nginx.pid;\n"
                     "error_log %s/error.log;\n"
                     "events { worker_connections 1024; }\n"
                     "http {\n"
                     "    access_log off;\n"
                     "    client_body_temp_path %s/body;\n"
                     "    proxy_temp_path %s/proxy;\n"
                     "    fastcgi_temp_path %s/fastcgi;\n"
                     "    uwsgi_temp_path %s/uwsgi;\n"
                     "    scgi_temp_path %s/scgi;\n"
                     "    server {\n"
                     "        listen 127.0.0.1:%d;\n"
                     "        location = /ping {\n"
                     "            default_type text/plain;\n"
                     "            return 200 \"%s\";\n"
                     "        }\n"
                     "    }\n"
                     "}\n",
                     ::geteuid() == 0 ? "user root;\n" : "", d, d, d, d, d, d, d, port_, kPingBody);
        std::fclose(f);
        pid_ = bench_spawn({"nginx", "-p", dir_, "-c", conf, "-e", dir_ + "/error.log"});
        int status = 0;
        const bool ready = pid_ > 0 && wait_until_ready(port_, [&] {
            if (::waitpid(pid_, &status, WNOHANG) != pid_)
                return false;
            pid_ = -1; // exited: nothing left to stop
            return true;
        });
        if (!ready) {
            *error = "nginx did not answer /ping on port " + std::to_string(port_) + ": " +
                     last_log_line() + " (scripts/setup-bench.sh installs nginx)";
            stop();
            return false;
        }
        return true;
    }
    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        const double deadline = bench_now() + 5.0;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (bench_now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            ::usleep(10000);
        }
        pid_ = -1;
    }
    ~nginx_server() { stop(); }
    int port() const { return port_; }

  private:
    // The reason nginx gave, if it got as far as its error log.
    std::string last_log_line() const {
        FILE *f = std::fopen((dir_ + "/error.log").c_str(), "r");
        if (f == nullptr)
            return "it did not start (is it installed?)";
        char line[512];
        std::string last = "no message in its error log";
        while (std::fgets(line, sizeof line, f) != nullptr)
            last = line;
        std::fclose(f);
        last.erase(last.find_last_not_of("\r\n") + 1);
        return last;
    }

    int port_ = -1;
    pid_t pid_ = -1;
    std::string dir_;
};

void bm_server(benchmark::State &state) {
    const int concurrency = static_cast<int>(state.range(0));
    const std::string model = bench_voice("realistic");
    if (tts_load_model(model.c_str(), nullptr, nullptr) != 0)
        return bench_skip(state, "cannot load " + model + " (see the library log)");

    std::string error;
    our_server ours;
    nginx_server nginx;
    if (!ours.start(&error) || !nginx.start(&error)) {
        ours.stop();
        tts_cleanup();
        return bench_skip(state, error);
    }
    const int ports[2] = {ours.port(), nginx.port()};
    std::vector<double> rps[2];
    run_burst(ports[0], kWarmupBurst, concurrency);
    run_burst(ports[1], kWarmupBurst, concurrency);
    int round = 0;
    for (auto _ : state) {
        double seconds = 0.0;
        for (int k = 0; k < 2; ++k) {
            const int side = (round + k) % 2;
            const burst_result r = run_burst(ports[side], kBurst, concurrency);
            if (r.failed > 0 || r.timed_out) {
                error = std::string(side == 0 ? "our server" : "nginx") + ": " +
                        std::to_string(r.failed) + " failed requests" +
                        (r.timed_out ? ", burst timed out" : "");
                break;
            }
            rps[side].push_back(kBurst / r.seconds);
            seconds += r.seconds;
        }
        ++round;
        if (!error.empty())
            break;
        state.SetIterationTime(seconds);
    }
    ours.stop();
    nginx.stop();
    tts_cleanup();
    if (!error.empty())
        return bench_skip(state, error);

    const double ours_rps = bench_median(rps[0]);
    const double nginx_rps = bench_median(rps[1]);
    const double ratio = bench_median_ratio(rps[0], rps[1]);
    state.counters["ours_rps"] = ours_rps;
    state.counters["nginx_rps"] = nginx_rps;
    state.counters["ratio"] = ratio;
    const std::string clients = std::to_string(concurrency) + " client" + (concurrency > 1 ? "s" : "");
    figure_record("server /ping, " + clients + ": requests/s / nginx", ratio, "x",
                  target_kind::at_least, 1.0);
    figure_record("server /ping, " + clients + ": requests/s, ours", ours_rps, "1/s");
    figure_record("server /ping, " + clients + ": requests/s, nginx", nginx_rps, "1/s");
}

// 64 clients that open a connection per request for a few seconds: how many requests
// took over 200 ms (a SYN retry when the listen backlog overflows costs a second or more).
constexpr int kChurnClients = 64;
constexpr double kChurnSeconds = 3.0;
constexpr int kChurnRequests = 15000; // per port: TIME_WAIT stays far from the port range

void bm_server_churn(benchmark::State &state) {
    std::string error;
    long total = 0, slow = 0;
    double slowest = 0.0;
    for (auto _ : state) {
        our_server ours; // a fresh port each round
        if (!ours.start(&error))
            break;
        std::atomic<long> requests{0}, over{0}, failed{0};
        std::vector<double> worst(kChurnClients, 0.0);
        const double until = bench_now() + kChurnSeconds;
        std::vector<std::thread> clients;
        for (int c = 0; c < kChurnClients; ++c)
            clients.emplace_back([&, c] {
                while (bench_now() < until && requests.fetch_add(1) < kChurnRequests) {
                    const double begin = bench_now();
                    failed += ping_once(ours.port()) ? 0 : 1;
                    const double took = bench_now() - begin;
                    over += took > 0.2 ? 1 : 0;
                    worst[c] = std::max(worst[c], took);
                }
            });
        const double started = until - kChurnSeconds;
        for (std::thread &t : clients)
            t.join();
        const double seconds = bench_now() - started;
        ours.stop();
        if (failed > 0) {
            error = std::to_string(failed.load()) + " failed requests";
            break;
        }
        total += std::min<long>(requests, kChurnRequests);
        slow += over;
        slowest = std::max(slowest, *std::max_element(worst.begin(), worst.end()));
        state.SetIterationTime(seconds);
    }
    if (!error.empty())
        return bench_skip(state, error);
    state.counters["requests"] = static_cast<double>(total);
    state.counters["over_200ms"] = static_cast<double>(slow);
    figure_record("server, 64 clients connecting per request: requests over 200 ms",
                  static_cast<double>(slow), "", target_kind::at_most, 0.0);
    figure_record("server, 64 clients connecting per request: slowest request",
                  slowest * 1000.0, "ms");
}

// /ping among silent clients that reconnect as soon as they are dropped, beside /ping with
// none, in the same run.
constexpr int kSilentClients = 10;
constexpr int kPingsPerSide = 20;

// The slowest of kPingsPerSide pings, spread over a little more than the server's 1 s
// receive timeout so that drops and reconnections happen among them.
double slowest_ping(int port, std::string *error) {
    double slowest = 0.0;
    for (int i = 0; i < kPingsPerSide; ++i) {
        const double begin = bench_now();
        if (!ping_once(port)) {
            *error = "a /ping failed";
            return -1.0;
        }
        slowest = std::max(slowest, bench_now() - begin);
        ::usleep(60000);
    }
    return slowest;
}

void bm_server_silent(benchmark::State &state) {
    std::string error;
    our_server ours;
    if (!ours.start(&error))
        return bench_skip(state, error);
    std::vector<double> quiet, crowded;
    for (auto _ : state) {
        quiet.push_back(slowest_ping(ours.port(), &error));
        std::atomic<bool> stop{false};
        std::vector<std::thread> silent;
        for (int i = 0; i < kSilentClients; ++i)
            silent.emplace_back([&] {
                while (!stop) {
                    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                    timeval timeout{0, 100000};
                    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
                    sockaddr_in addr{};
                    addr.sin_family = AF_INET;
                    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    addr.sin_port = htons(static_cast<uint16_t>(ours.port()));
                    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
                        char byte;
                        while (!stop && ::recv(fd, &byte, 1, 0) < 0 &&
                               (errno == EAGAIN || errno == EINTR)) {
                        }
                    }
                    ::close(fd);
                }
            });
        ::usleep(100000);
        crowded.push_back(error.empty() ? slowest_ping(ours.port(), &error) : -1.0);
        stop = true;
        for (std::thread &t : silent)
            t.join();
        if (!error.empty())
            break;
        state.SetIterationTime(2 * kPingsPerSide * 0.06);
    }
    ours.stop();
    if (!error.empty())
        return bench_skip(state, error);
    const double worst = *std::max_element(crowded.begin(), crowded.end());
    figure_record("server /ping among 10 silent clients: slowest", worst * 1000.0, "ms",
                  target_kind::at_most, 300.0);
    figure_record("server /ping among 10 silent clients: slowest / with none",
                  bench_median_ratio(crowded, quiet), "x");
}

} // namespace

BENCHMARK(bm_server_churn)
    ->Name("server_churn")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(bm_server_silent)
    ->Name("server_silent")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(bm_server)
    ->Name("server_ping")
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(4)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
