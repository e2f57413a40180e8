// SPDX-License-Identifier: GPL-3.0-or-later
// The HTTP server beside nginx (one worker) answering the same /ping body, both on
// loopback, with a new connection for every request. Bursts stay well under 20,000
// connections per listening port, so that sockets waiting in TIME_WAIT do not end up
// measuring the kernel.
#include "bench_http.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kBurst = 2000;        // connections per measured burst
constexpr int kWarmupBurst = 200;
constexpr double kBurstDeadline = 30.0; // seconds; a burst that takes longer fails
constexpr double kReadyTimeout = 10.0;
constexpr double kStopGrace = 5.0; // seconds nginx has to exit after SIGTERM
constexpr double kClientTimeout = 5.0; // seconds, for sending and for each wait for a reply
constexpr size_t kReplySize = 1024;     // the most of a reply that is kept; /ping's is shorter
const std::string kRequest = bench_get_request("/ping");
constexpr const char kPingBody[] = "i am ok";

// One request on a new connection to 127.0.0.1:port; true when the answer is a 200 with
// the /ping body (or expect_body). The reply is read to the server's close.
bool ping_once(int port, const std::string &request = kRequest,
               const char *expect_body = kPingBody) {
    const bench_http_reply r = bench_http_exchange(port, request, kClientTimeout, kReplySize);
    const size_t body = std::strlen(expect_body);
    return r.ok && r.bytes == r.head.size() && r.bytes >= body &&
           r.head.compare(r.bytes - body, body, expect_body) == 0;
}

// Waits until the server on port answers /ping; false when it does not within the timeout
// or when gone() says that it has stopped.
bool wait_until_ready(int port, const std::function<bool()> &gone) {
    return bench_wait_until(kReadyTimeout, [port] { return ping_once(port); }, gone);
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
        port_ = bench_free_port();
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
        port_ = bench_free_port();
        if (port_ < 0) {
            *error = "no free port for nginx";
            return false;
        }
        dir_ = bench_temp_dir() + "/nginx";
        pid_ = bench_nginx_start(dir_,
                                 "    server {\n"
                                 "        listen 127.0.0.1:" + std::to_string(port_) + ";\n"
                                 "        location = /ping {\n"
                                 "            default_type text/plain;\n"
                                 "            return 200 \"" + std::string(kPingBody) + "\";\n"
                                 "        }\n"
                                 "    }\n",
                                 error);
        if (pid_ < 0)
            return false;
        const bool ready = wait_until_ready(port_, [this] {
            if (!bench_exited(pid_))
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
        bench_stop_child(pid_, kStopGrace);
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
    const bench_classic_voice classic(model);
    if (!classic.loaded)
        return bench_skip(state, "cannot load " + model + " (see the library log)");

    std::string error;
    our_server ours;
    nginx_server nginx;
    if (!ours.start(&error) || !nginx.start(&error))
        return bench_skip(state, error);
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
constexpr double kSilentWait = 0.1; // seconds a silent client waits before it looks at stop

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
                    const int fd = bench_connect_loopback(ours.port(), kSilentWait);
                    if (fd < 0)
                        continue;
                    char byte;
                    while (!stop && ::recv(fd, &byte, 1, 0) < 0 &&
                           (errno == EAGAIN || errno == EINTR)) {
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
