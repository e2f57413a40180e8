// SPDX-License-Identifier: GPL-3.0-or-later
// The Wyoming server (brimlark wyoming) beside the library, side by side in one run:
//   - time to the first audio-chunk event for a 10-sentence synthesize, over the library's
//     time to its first chunk of the same text (in this process, the same voice);
//   - a streamed reply whose text arrives in 5 pieces (synthesize-start, 5 chunks cut
//     inside sentences, the compatibility synthesize, synthesize-stop): time to its first
//     audio-chunk event, over the library's first chunk of its first sentence alone.
#include "bench_http.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

constexpr double kReadyTimeout = 30.0;
constexpr double kClientTimeout = 60.0;
constexpr double kStopGrace = 30.0;
constexpr const char kTenSentences[] =
    "The first sentence is short. The second one says a little more than the first. "
    "Here comes the third. A fourth sentence follows it closely. Five is halfway. "
    "Sentence six is in the second half. Seven keeps it going. Eight is nearly there. "
    "Nine is the one before the last. And ten ends the text.";
constexpr const char kFirstSentence[] = "The first sentence of the reply is here.";
// The reply in 5 pieces, each cut inside a sentence, as a language model writes it.
const std::vector<std::string> kPieces = {"The first sentence of the re", "ply is here. The sec",
                                          "ond one follows. A third sente", "nce comes. Then a fou",
                                          "rth. And the fifth ends it."};

std::string event_bytes(const std::string &type, const json &data) {
    const std::string body = data.dump();
    return json{{"type", type}, {"data_length", body.size()}}.dump() + "\n" + body;
}

// Reads the answer's events from fd to the event of type `last`: the time the first
// audio-chunk had come whole (bench_now()), or -1 on anything else. The answer is read to
// its end, as a client does, so that the next round finds the worker idle.
double read_answer(int fd, const std::string &last) {
    std::string buf;
    char tmp[65536];
    double first = -1.0;
    for (;;) {
        const size_t newline = buf.find('\n');
        if (newline != std::string::npos) {
            const json header = json::parse(buf.substr(0, newline), nullptr, false);
            if (!header.is_object() || header.value("type", "") == "error")
                return -1.0;
            const size_t need = newline + 1 + header.value("data_length", size_t{0}) +
                                header.value("payload_length", size_t{0});
            if (buf.size() >= need) {
                if (header["type"] == "audio-chunk" && first < 0)
                    first = bench_now();
                if (header["type"] == last)
                    return first;
                buf.erase(0, need);
                continue;
            }
        }
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0)
            return -1.0;
        buf.append(tmp, static_cast<size_t>(n));
    }
}

// Seconds from the connect to the first audio-chunk of the answer to these events; -1 on
// failure.
double first_audio(int port, const std::vector<std::string> &events, const std::string &last) {
    const double t0 = bench_now();
    const int fd = bench_connect_loopback(port, kClientTimeout);
    if (fd < 0)
        return -1.0;
    std::string all;
    for (const auto &e : events)
        all += e;
    const double first = bench_send_all(fd, all) ? read_answer(fd, last) : -1.0;
    ::close(fd);
    return first >= 0 ? first - t0 : -1.0;
}

const json kVoice = {{"name", "realistic"}};

struct wyoming_process {
    pid_t pid = -1;
    int port = -1;
    bool start() {
        const std::string dir = bench_voice_dir("realistic", "wyoming-voices");
        port = bench_free_port();
        if (dir.empty() || port < 0)
            return false;
        pid = bench_spawn({BRIMLARK_CLI_PATH, "wyoming", "--quiet", "--port", std::to_string(port),
                           "--voices", dir, "--workers", "1"});
        const std::vector<std::string> probe = {event_bytes("synthesize", {{"text", "Ready."}, {"voice", kVoice}})};
        return pid > 0 && bench_wait_until(
                              kReadyTimeout, [&] { return first_audio(port, probe, "audio-stop") >= 0; },
                              [this] { return bench_exited(pid); });
    }
    ~wyoming_process() { bench_stop_child(pid, kStopGrace); }
};

// One figure: the server's side (events sent at once) against the library's first chunk
// of `library_text`.
void first_audio_figure(benchmark::State &state, const std::vector<std::string> &events,
                        const std::string &last, const char *library_text, const char *name,
                        double target) {
    wyoming_process server;
    if (!server.start())
        return bench_skip(state, "brimlark wyoming did not start");
    const bench_voice_ptr voice = bench_load_voice(bench_voice("realistic"));
    if (!voice)
        return bench_skip(state, std::string("cannot load the voice: ") + brimlark_last_error());
    enum { WYOMING, LIBRARY, SIDES };
    double t[SIDES] = {};
    std::vector<double> times[SIDES];
    bench_first_chunk first;
    const bool ok = bench_rounds(
        state, SIDES, 3,
        [&](int side) {
            t[side] = side == WYOMING ? first_audio(server.port, events, last)
                                      : bench_time_to_first_chunk(voice.get(), library_text, &first);
            return t[side] >= 0;
        },
        [&] { bench_keep(t, times, SIDES); });
    if (!ok)
        return bench_skip(state, "a request failed");
    state.counters["wyoming_ms"] = bench_median(times[WYOMING]) * 1e3;
    state.counters["library_ms"] = bench_median(times[LIBRARY]) * 1e3;
    figure_ratio(name, times[WYOMING], times[LIBRARY], target_kind::at_most, target);
}

void bm_wyoming_first_audio(benchmark::State &state) {
    first_audio_figure(state, {event_bytes("synthesize", {{"text", kTenSentences}, {"voice", kVoice}})},
                       "audio-stop", kTenSentences,
                       "wyoming: first audio-chunk / library's first chunk (10 sentences)", 1.1);
}

void bm_wyoming_streamed_first_audio(benchmark::State &state) {
    std::vector<std::string> events = {event_bytes("synthesize-start", {{"voice", kVoice}})};
    std::string whole;
    for (const auto &p : kPieces) {
        events.push_back(event_bytes("synthesize-chunk", {{"text", p}}));
        whole += p;
    }
    events.push_back(event_bytes("synthesize", {{"text", whole}, {"voice", kVoice}}));
    events.push_back(event_bytes("synthesize-stop", json::object()));
    first_audio_figure(state, events, "synthesize-stopped", kFirstSentence,
                       "wyoming: streamed reply in 5 pieces, first audio-chunk / library's first "
                       "sentence alone",
                       1.2);
}

} // namespace

BENCHMARK(bm_wyoming_first_audio)->Name("wyoming/first_audio")->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_wyoming_streamed_first_audio)->Name("wyoming/streamed_first_audio")->Iterations(15)->Unit(benchmark::kMillisecond);
