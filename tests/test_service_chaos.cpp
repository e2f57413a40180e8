// SPDX-License-Identifier: GPL-3.0-or-later
// brimlark serve under a crowd of clients that misbehave, for a bounded time: every format
// in both stream forms, clients that leave at every point of an answer (while sending the
// request, during the headers, after the first chunk, mid-stream, before the last chunk),
// requests cut by the deadline, bad bodies, /health and /metrics, and SIGTERM with streams
// still running at the end. The server must stay up, answer every complete request exactly
// as it answers it alone, and exit 0; run from the sanitizer builds, any report fails it.
//
// BRIMLARK_CHAOS_SECONDS (default 20) and BRIMLARK_CHAOS_CLIENTS (default 8) scale it; the
// benchmarks run it for minutes.
#include "service_util.h"

#include <nlohmann/json.hpp>

#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>

using nlohmann::json;
using service_util::Response;
using service_util::Service;
using service_util::sentences;
using socket_util::Clock;
using test_util::TempDir;

namespace {

int env_int(const char *name, int fallback) {
    const char *v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// What a process holds, read from /proc.
long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// What each descriptor of a process is ("socket:[1234]", a path), for a failure message.
std::string descriptor_list(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::string out;
    for (const std::string &name : test_util::dir_names(dir)) {
        char target[256] = {};
        const ssize_t n = readlink((dir + "/" + name).c_str(), target, sizeof target - 1);
        out += name + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") + "\n";
    }
    return out;
}

int descriptors(pid_t pid) {
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (const dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

struct Form {
    const char *format;
    bool sse;
    bool timed = false; // SSML, with word and mark timings (as events with sse)
    bool json = false;  // stream_format json: the audio in base64 beside its timings
};
constexpr Form kForms[] = {{"mp3", false},       {"opus", false},       {"flac", false},
                           {"wav", false},       {"pcm", false},        {"mp3", true},
                           {"opus", true},       {"flac", true},        {"wav", true},
                           {"pcm", true},        {"mp3", true, true},   {"pcm", true, true},
                           {"opus", false, true, true}, {"wav", false, true, true}};

std::string speech_body(const std::string &text, const std::string &voice, const Form &form) {
    json j = {{"input", text}, {"voice", voice}, {"response_format", form.format}};
    if (form.sse)
        j["stream_format"] = "sse";
    if (form.json)
        j["stream_format"] = "json";
    if (form.timed) {
        j["input"] = "<speak>" + text + "<mark name=\"end\"/></speak>";
        j["timestamps"] = {"word", "mark"};
    }
    return j.dump();
}

std::string speech_request(const std::string &body) {
    return service_util::request_text("POST", "/v1/audio/speech", body);
}

// The audio of an SSE answer: its deltas decoded and joined; false when it is not a whole
// stream of deltas ended by the done event.
bool sse_audio(const std::string &body, std::string *audio) {
    static const std::string kTable =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    audio->clear();
    std::string last;
    for (size_t at = 0; (at = body.find("data: ", at)) != std::string::npos;) {
        const size_t end = body.find("\n\n", at);
        if (end == std::string::npos)
            return false;
        const json event = json::parse(body.substr(at + 6, end - at - 6), nullptr, false);
        if (event.is_discarded() || !event.contains("type"))
            return false;
        last = event["type"];
        if (last == "speech.audio.delta") {
            const std::string b64 = event["audio"];
            uint32_t bits = 0;
            int have = 0;
            for (char c : b64) {
                if (c == '=')
                    break;
                const size_t v = kTable.find(c);
                if (v == std::string::npos)
                    return false;
                bits = bits << 6 | static_cast<uint32_t>(v);
                have += 6;
                if (have >= 8) {
                    have -= 8;
                    audio->push_back(static_cast<char>((bits >> have) & 0xff));
                }
            }
        }
        at = end;
    }
    return last == "speech.audio.done";
}

// The audio of an answer in the form asked for; false when it is not whole.
bool answer_audio(const Form &form, const std::string &body, std::string *audio) {
    if (form.sse)
        return sse_audio(body, audio);
    if (!form.json) {
        *audio = body;
        return true;
    }
    const json answer = json::parse(body, nullptr, false);
    if (!answer.is_object() || !answer.contains("audio") || !answer.contains("words"))
        return false;
    *audio = service_util::decode_base64(answer["audio"]);
    return true;
}

// What two answers of the same request may differ in: an Ogg stream's serial number.
std::string comparable(const Form &form, const std::string &audio) {
    return std::string(form.format) == "opus" ? service_util::without_ogg_serial(audio) : audio;
}

// A request with the answer it must get alone, taken before the crowd arrives.
struct Reference {
    Form form;
    std::string request;
    std::string audio; // decoded from the events for sse
    size_t answer_size = 0; // bytes on the wire, headers included
};

struct Tally {
    std::atomic<int> complete{0}, left{0}, bad{0}, cut{0}, probes{0}, failures{0};
    std::mutex mutex;
    std::vector<std::string> failure_notes;

    void fail(const std::string &note) {
        ++failures;
        std::lock_guard<std::mutex> lock(mutex);
        if (failure_notes.size() < 10)
            failure_notes.push_back(note);
    }
};

// Bad requests and the status each must get, with a JSON error body.
struct BadRequest {
    const char *what;
    std::string request;
    int status;
};

std::vector<BadRequest> bad_requests() {
    using service_util::request_text;
    return {
        {"not JSON", request_text("POST", "/v1/audio/speech", "{\"input\": "), 400},
        {"no input", request_text("POST", "/v1/audio/speech", "{\"voice\": \"echo\"}"), 400},
        {"input of the wrong type", request_text("POST", "/v1/audio/speech", "{\"input\": 5}"), 400},
        {"unknown voice", request_text("POST", "/v1/audio/speech", "{\"input\": \"Hi.\", \"voice\": \"nobody\"}"), 404},
        {"bad format", request_text("POST", "/v1/audio/speech", "{\"input\": \"Hi.\", \"response_format\": \"xyz\"}"), 400},
        {"form body", request_text("POST", "/v1/audio/speech", "input=Hi", {}, "application/x-www-form-urlencoded"), 415},
        {"GET on speech", request_text("GET", "/v1/audio/speech"), 405},
        {"no route", request_text("GET", "/nowhere"), 404},
        {"huge length", "POST /v1/audio/speech HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Content-Length: 99999999999\r\nConnection: close\r\n\r\n{", 413},
    };
}

class Crowd {
  public:
    Crowd(int port, std::vector<Reference> refs, const std::string &long_text)
        : port_(port), refs_(std::move(refs)),
          long_requests_{speech_request(speech_body(long_text, "demo", {"mp3", false})),
                         speech_request(speech_body(long_text, "demo", {"mp3", true}))},
          bad_(bad_requests()) {}

    void run(unsigned seed, Clock::time_point until) {
        std::mt19937 rng(seed);
        while (Clock::now() < until && tally.failures < kEnough) {
            const unsigned roll = rng() % 100;
            if (roll < 8)
                probe(rng);
            else if (roll < 16)
                bad(rng);
            else if (roll < 20)
                deadline(rng);
            else
                speech(rng);
        }
    }

    Tally tally;

  private:
    static constexpr int kEnough = 200; // failures that tell the story: the server is gone

    // /health and /metrics answer at once, whatever runs.
    void probe(std::mt19937 &rng) {
        const char *path = rng() % 2 ? "/health" : "/metrics";
        const Response r = service_util::http(port_, "GET", path);
        ++tally.probes;
        if (r.status != 200 || r.body.empty())
            tally.fail(std::string(path) + " answered " + std::to_string(r.status));
    }

    void bad(std::mt19937 &rng) {
        const BadRequest &b = bad_[rng() % bad_.size()];
        socket_util::Fd fd = service_util::send_request(port_, b.request);
        const Response r = service_util::parse_response(fd ? socket_util::read_all(fd.get()) : "");
        ++tally.bad;
        const json body = json::parse(r.body, nullptr, false);
        if (r.status != b.status || !body.contains("error"))
            tally.fail(std::string(b.what) + ": status " + std::to_string(r.status) + ", body " +
                       r.body.substr(0, 200));
    }

    // A text far longer than the deadline allows: a 504 before any audio, or a stream that
    // ends without its last chunk (with an error event, for SSE). At most one at a time, so
    // that the others meet no queue.
    void deadline(std::mt19937 &rng) {
        if (long_running_.exchange(true))
            return;
        const bool sse = rng() % 2;
        socket_util::Fd fd = service_util::send_request(port_, long_requests_[sse]);
        const Response r = service_util::parse_response(fd ? socket_util::read_all(fd.get(), 1u << 30) : "");
        long_running_ = false;
        ++tally.cut;
        const size_t last = r.body.rfind("data: ");
        const json event = last == std::string::npos ? json()
                                                     : json::parse(r.body.substr(last + 6), nullptr, false);
        const bool cut = sse ? r.complete && event.is_object() && event.value("type", "") == "error" &&
                                   event["error"].value("code", "") == "timeout"
                             : !r.complete;
        if (!(r.status == 504 || (r.status == 200 && cut)))
            tally.fail(std::string("a request past its deadline (") + (sse ? "sse" : "audio") +
                       ") got " + std::to_string(r.status) + (r.complete ? ", complete" : ", cut") +
                       ": " + r.body.substr(last == std::string::npos ? 0 : last, 200));
    }

    void speech(std::mt19937 &rng) {
        const Reference &ref = refs_[rng() % refs_.size()];
        const unsigned leave = rng() % 10;
        if (leave < 5)
            return whole(ref);
        // The point to leave at: inside the request, or after so many bytes of the answer.
        size_t after = 0;
        switch (leave) {
        case 5: // while sending the request
            return leave_during_request(ref, 1 + rng() % (ref.request.size() - 1));
        case 6: // during the answer's headers
            after = 1 + rng() % 100;
            break;
        case 7: // after the first chunk
            after = 300 + rng() % 200;
            break;
        case 8: // mid-stream
            after = ref.answer_size / 4 + rng() % (ref.answer_size / 2 + 1);
            break;
        default: // just before the last chunk
            after = ref.answer_size > 64 ? ref.answer_size - 1 - rng() % 64 : 1;
            break;
        }
        socket_util::Fd fd = service_util::send_request(port_, ref.request);
        size_t got = 0;
        char buf[4096];
        while (fd && got < after) {
            const ssize_t n = recv(fd.get(), buf, std::min(sizeof buf, after - got), 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (rng() % 2)
            socket_util::reset_connection(fd);
        ++tally.left;
    }

    void leave_during_request(const Reference &ref, size_t bytes) {
        socket_util::Fd fd = socket_util::connect_to(port_);
        if (fd)
            socket_util::send_bytes(fd.get(), std::string_view(ref.request).substr(0, bytes));
        ++tally.left;
    }

    void whole(const Reference &ref) {
        socket_util::Fd fd = service_util::send_request(port_, ref.request);
        const Response r = service_util::parse_response(fd ? socket_util::read_all(fd.get(), 1u << 28) : "");
        ++tally.complete;
        std::string audio;
        const bool whole_stream = r.status == 200 && r.complete && answer_audio(ref.form, r.body, &audio);
        if (!whole_stream || comparable(ref.form, audio) != comparable(ref.form, ref.audio))
            tally.fail(std::string(ref.form.format) + (ref.form.sse ? " sse" : "") +
                       (ref.form.json ? " json" : "") + (ref.form.timed ? " timed" : "") + ": status " +
                       std::to_string(r.status) + (r.complete ? "" : ", cut") + ", " +
                       std::to_string(audio.size()) + " bytes of audio where " +
                       std::to_string(ref.audio.size()) + " were expected");
    }

    int port_;
    std::vector<Reference> refs_;
    std::string long_requests_[2]; // audio, sse
    std::vector<BadRequest> bad_;
    std::atomic<bool> long_running_{false};
};

TEST(ServiceChaos, ACrowdOfMisbehavingClientsNeitherCrashesNorCorruptsTheService) {
    const int seconds = env_int("BRIMLARK_CHAOS_SECONDS", 20);
    const int clients = env_int("BRIMLARK_CHAOS_CLIENTS", 8);
    TempDir dir;
    Service service;
    ASSERT_TRUE(service.start({"--voices", service_util::voice_dir(dir), "--workers", "4",
                               "--timeout", "4", "--grace", "2", "--queue", "256"}));
    const int port = service.port();

    // Every form of two texts, answered alone first: what every complete answer must equal.
    std::vector<Reference> refs;
    for (const std::string voice : {"echo", "multi"})
        for (const Form &form : kForms) {
            Reference ref{form, speech_request(speech_body(sentences(12), voice, form)), {}, 0};
            socket_util::Fd fd = service_util::send_request(port, ref.request);
            const std::string raw = socket_util::read_all(fd.get(), 1u << 28);
            const Response r = service_util::parse_response(raw);
            ASSERT_EQ(r.status, 200) << form.format << "\n" << service.log();
            ASSERT_TRUE(answer_audio(form, r.body, &ref.audio)) << form.format;
            ref.answer_size = raw.size();
            refs.push_back(std::move(ref));
        }
    const long rss_start = rss_kib(service.pid());
    const int fds_start = descriptors(service.pid());

    Crowd crowd(port, refs, sentences(4000));
    const auto started = Clock::now();
    const auto until = started + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&crowd, until, i] { crowd.run(1000u + static_cast<unsigned>(i), until); });
    for (auto &t : threads)
        t.join();
    const double ran = std::chrono::duration<double>(Clock::now() - started).count();

    // Still whole: it answers, and holds what it held before the crowd once the jobs of
    // clients that left have met their end (on a loaded machine that can take seconds;
    // a connection truly left open would stay until the 60 s idle timeout).
    const Response health = service_util::http(port, "GET", "/health");
    EXPECT_EQ(health.status, 200) << service.log();
    long rss_end = rss_kib(service.pid());
    int fds_end = descriptors(service.pid());
    for (int i = 0; i < 600 && fds_end > fds_start; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fds_end = descriptors(service.pid());
    }
    rss_end = rss_kib(service.pid());
    EXPECT_LE(fds_end, fds_start) << "descriptors before " << fds_start << ", after " << fds_end
                                  << ":\n" << descriptor_list(service.pid())
                                  << test_util::run_output("ss -tanpe 2>/dev/null | grep 'pid=" +
                                                           std::to_string(service.pid()) + ",'")
                                  << "\nthe log's end:\n"
                                  << service.log().substr(service.log().size() > 3000 ? service.log().size() - 3000 : 0);

    // SIGTERM with streams running: some finish within the grace, the rest are cut.
    std::vector<std::thread> last;
    for (int i = 0; i < 4; ++i)
        last.emplace_back([&, i] {
            socket_util::Fd fd = service_util::send_request(
                port, i % 2 ? refs[static_cast<size_t>(i)].request
                            : speech_request(speech_body(sentences(4000), "demo", {"flac", i == 2})));
            if (fd)
                socket_util::read_all(fd.get(), 1u << 28);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int status = service.stop();
    for (auto &t : last)
        t.join();

    const std::string log = service.log();
    std::printf("chaos: %.1f s, %d clients: %d complete requests, %d left early, %d bad, "
                "%d past the deadline, %d probes; %d failures\n"
                "chaos: server RSS %ld -> %ld KiB, descriptors %d -> %d\n",
                ran, clients, crowd.tally.complete.load(), crowd.tally.left.load(),
                crowd.tally.bad.load(), crowd.tally.cut.load(), crowd.tally.probes.load(),
                crowd.tally.failures.load(), rss_start, rss_end, fds_start, fds_end);
    for (const auto &note : crowd.tally.failure_notes)
        ADD_FAILURE() << note;
    EXPECT_EQ(crowd.tally.failures.load(), 0);
    EXPECT_EQ(status, 0) << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    for (const char *report : {"ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer",
                               "ERROR: LeakSanitizer"})
        EXPECT_EQ(log.find(report), std::string::npos) << log.substr(log.find(report), 4000);
}

} // namespace
