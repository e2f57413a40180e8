// SPDX-License-Identifier: GPL-3.0-or-later
// The listener against clients that misbehave: garbage, truncated and oversized requests,
// clients that stay silent, close, reset or half-close, and /tts with hostile parameters.
// Between them /ping must still answer exactly and no descriptor may be left behind; at
// the end the server must stop cleanly. Everything runs over 127.0.0.1 in this process.
#include "classic/server.h"
#include "socket_util.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace socket_util;
using test_util::capture_stderr;

constexpr int kMaxPollRounds = 100000; // a bound on the non-blocking client's loop besides time
constexpr size_t kRequestRead = 8191;  // what the server reads of a request at most
constexpr int kSilentClients = 10;     // silent clients that reconnect as soon as dropped
constexpr int kTricklingClients = 3;   // clients that send a byte every 300 ms
// The longest a /ping may wait behind them; a serial server that waits for each silent
// client in turn takes a second per client.
constexpr auto kPingDelayLimit = 1000ms;
constexpr int kChurningClients = 64; // clients that open a connection per request
constexpr auto kChurnTime = 2s;
// Well below the ephemeral ports of one address pair, so that connections waiting in
// TIME_WAIT never make a connect fail.
constexpr int kChurnRequests = 12000;
const char kPing[] = "GET /ping HTTP/1.1\r\n\r\n";

// --- Sockets --------------------------------------------------------------------------------

// What a client that sends far more than the server reads gets back.
struct Pushed {
    std::string answer;
    size_t sent = 0;       // bytes the client's kernel took before the server went away
    bool finished = false; // the server closed or reset the connection before the deadline
};

// Sends `request` and reads at the same time, without ever blocking: the server reads only
// the first kRequestRead bytes, answers and closes, so a blocking sender could wait for
// buffer space that never comes. Bounded by kWaitLimit and kMaxPollRounds.
Pushed push(int port, std::string_view request) {
    Pushed out;
    Fd fd = connect_to(port);
    if (!fd)
        return out;
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    const auto deadline = Clock::now() + kWaitLimit;
    bool sending = true;
    for (int round = 0; round < kMaxPollRounds && Clock::now() < deadline; ++round) {
        pollfd p{fd.get(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 100) < 0 && errno != EINTR)
            break;
        if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n =
                send(fd.get(), request.data() + out.sent, request.size() - out.sent, MSG_NOSIGNAL);
            if (n > 0)
                out.sent += static_cast<size_t>(n);
            else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                sending = false; // EPIPE or ECONNRESET: the server has closed
            if (out.sent == request.size())
                sending = false;
        }
        if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
            char buf[4096];
            const ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
            if (n > 0) {
                out.answer.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                out.finished = true;
                break;
            }
        }
    }
    return out;
}

const std::string kPong = response(200, "i am ok");
const std::string kFailed = response(500, "TTS synthesis failed");

// The body of a 200 answer, or nullopt for anything else.
std::optional<std::string> ok_body(const std::string &answer) {
    const size_t split = answer.find("\r\n\r\n");
    if (split == std::string::npos)
        return std::nullopt;
    std::string body = answer.substr(split + 4);
    if (answer != response(200, body))
        return std::nullopt;
    return body;
}

using test_util::printable;

// The descriptor count once it has come to `expected`, or what it is after kWaitLimit:
// the server may close its end of a connection a moment after the client has seen the end.
int descriptors_settled_at(int expected) {
    const auto deadline = Clock::now() + kWaitLimit;
    int count = open_descriptors();
    while (count != expected && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        count = open_descriptors();
    }
    return count;
}

bool is_wav(const std::string &path) {
    return test_util::read_file(path).compare(0, 4, "RIFF") == 0;
}

// --- The fixture: an echo voice, a running server, the tally --------------------------------

// Each test starts a server with the echo voice loaded and, at the end, stops it and checks
// that it said so and left no descriptor behind. Between hostile clients the test calls
// ping_still_answers(), which also checks that the descriptor count is back where it was.
class HostileClients : public testing::Test {
  protected:
    void SetUp() override {
        tts_cleanup();
        const std::string model = test_util::voice_path("echo.onnx");
        int rc = -1;
        capture_stderr([&] {
            rc = tts_load_model(model.c_str(), nullptr, nullptr);
            // The first synthesis may open and keep what the runtime needs; not a leak.
            if (rc == 0)
                rc = tts_to_file("Warm up.", dir_.file("warm.wav").c_str(), -1, 1.0f);
        });
        if (rc != 0)
            GTEST_SKIP() << "the engine cannot load and run " << model << " yet";
        fds_before_ = open_descriptors();
        testing::AssertionResult started = testing::AssertionFailure();
        const std::string log = capture_stderr([&] { started = server_.start(); });
        ASSERT_TRUE(started) << log;
        // While idle the server holds its listening socket and nothing else.
        fds_serving_ = descriptors_settled_at(fds_before_ + 1);
        ASSERT_EQ(fds_serving_, fds_before_ + 1) << "descriptors of the idle server";
        fds_max_ = fds_serving_;
    }

    void TearDown() override {
        if (server_.running()) {
            std::optional<int> rc;
            const std::string log = capture_stderr([&] {
                tts_shutdown();
                rc = server_.finish();
            });
            EXPECT_EQ(rc, std::optional<int>(0)) << "tts_start_server did not return in time";
            EXPECT_EQ(log, "Server stopped.\n");
            const int fds_after = descriptors_settled_at(fds_before_);
            EXPECT_EQ(fds_after, fds_before_) << "descriptors left open after the stop";
            std::string kinds;
            for (const auto &[kind, n] : sent_)
                kinds += " " + kind + "=" + std::to_string(n);
            std::printf("[ figures  ] hostile requests:%s; /ping checks passed %d of %d; "
                        "descriptors before %d, serving %d, most after a ping %d, after stop %d\n",
                        kinds.c_str(), pings_passed_, pings_, fds_before_, fds_serving_, fds_max_,
                        fds_after);
            RecordProperty("pings_passed", pings_passed_);
        }
        tts_cleanup();
    }

    void count(const std::string &kind) { ++sent_[kind]; }

    // /ping answers exactly, and this process comes back to as many descriptors as when the
    // server had just started. Call it only while the test holds no client of its own. With `log`,
    // what the server prints meanwhile (finishing an earlier request) goes there.
    bool ping_still_answers(const std::string &after, std::string *log = nullptr) {
        ++pings_;
        std::string answer;
        if (log != nullptr)
            *log = capture_stderr([&] { answer = exchange(server_.port(), kPing); });
        else
            answer = exchange(server_.port(), kPing);
        const int fds = descriptors_settled_at(fds_serving_);
        fds_max_ = std::max(fds_max_, fds);
        EXPECT_EQ(answer, kPong) << "/ping after " << after;
        EXPECT_EQ(fds, fds_serving_) << "descriptor count after " << after;
        const bool passed = answer == kPong && fds == fds_serving_;
        pings_passed_ += passed ? 1 : 0;
        return passed;
    }

    // Asks for /tts with `query` and returns the answer; the server's log goes to `log`.
    std::string tts(const std::string &query, std::string *log = nullptr) {
        std::string answer;
        const std::string out = capture_stderr(
            [&] { answer = exchange(server_.port(), "GET /tts?" + query + " HTTP/1.1\r\n\r\n"); });
        if (log != nullptr)
            *log = out;
        return answer;
    }

    ServerThread server_;
    test_util::TempDir dir_;
    std::map<std::string, int> sent_;
    int pings_ = 0;
    int pings_passed_ = 0;
    int fds_before_ = 0;
    int fds_serving_ = 0;
    int fds_max_ = 0;
};

struct RequestCase {
    std::string request;
    std::string expected;
};

// --- Garbage and binary bytes ----------------------------------------------------------------

TEST_F(HostileClients, GarbageAndBinaryRequestsGetTheirExactAnswer) {
    using namespace std::string_literals;
    const RequestCase fixed[] = {
        // NUL bytes end the text the server looks at.
        {"GET /pi\0ng HTTP/1.1\r\n\r\n"s, response(400, "Bad Request")},
        {"GET /ping?\0 HTTP/1.1\r\n\r\n"s, response(400, "Bad Request")},
        {"GET \0/ping HTTP/1.1\r\n\r\n"s, response(400, "Bad Request")},
        {"\0\0\0\0\0\0\0\0"s, response(405, "Method Not Allowed")},
        {"GET /ping HTTP/1.1\0\0\0\r\n\r\n"s, kPong},
        {"GET /ping \0"s, kPong},
        // Other control and high bytes are just bytes of the target.
        {"GET /\xFF\xFE\x80 HTTP/1.1\r\n\r\n", response(404, "Not Found")},
        {"GET /ping\r HTTP/1.1\r\n\r\n", response(404, "Not Found")},
        {"GET /ping\t HTTP/1.1\r\n\r\n", response(404, "Not Found")},
        {"GET /ping\x7F HTTP/1.1\r\n\r\n", response(404, "Not Found")},
        {"GET /\xC0\xAFping HTTP/1.1\r\n\r\n", response(404, "Not Found")},
        {"GET /ping?\xFF=\xFE&\x01 HTTP/1.1\r\n\r\n", kPong},
        {"\xEF\xBB\xBFGET /ping HTTP/1.1\r\n\r\n", response(405, "Method Not Allowed")},
        {"\r\n\r\nGET /ping HTTP/1.1\r\n\r\n", response(405, "Method Not Allowed")},
        {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", response(405, "Method Not Allowed")},
    };
    // Each is sent, then the client half-closes: most have no empty line to end them.
    for (const RequestCase &c : fixed) {
        SCOPED_TRACE("request \"" + printable(c.request) + "\"");
        EXPECT_EQ(exchange(server_.port(), c.request, true), c.expected);
        count("binary");
        ASSERT_TRUE(ping_still_answers(printable(c.request)));
    }

    // Random bytes in four shapes whose answer the routing rules fix. The seed is fixed so
    // that a failure repeats.
    std::mt19937 rng(20240901);
    auto random_bytes = [&](size_t n, auto allowed) {
        std::string s;
        std::uniform_int_distribution<int> byte(0, 255);
        while (s.size() < n) {
            const char c = static_cast<char>(byte(rng));
            if (allowed(static_cast<unsigned char>(c)))
                s += c;
        }
        return s;
    };
    auto any = [](unsigned char) { return true; };
    auto not_g = [](unsigned char c) { return c != 'G'; };
    auto no_space = [](unsigned char c) { return c != ' '; };
    // Control and high bytes only: no space, no "?", no NUL, never a route's name.
    auto odd = [](unsigned char c) { return (c >= 0x01 && c < 0x20) || c >= 0x7F; };
    std::uniform_int_distribution<size_t> length(1, 2000);
    for (int i = 0; i < 40; ++i) {
        const size_t n = length(rng);
        const RequestCase cases[] = {
            {random_bytes(1, not_g) + random_bytes(n, any), response(405, "Method Not Allowed")},
            {"GET " + random_bytes(n, no_space), response(400, "Bad Request")},
            {"GET /ping " + random_bytes(n, any), kPong},
            {"GET /" + random_bytes(n, odd) + " " + random_bytes(n, any),
             response(404, "Not Found")},
        };
        for (const RequestCase &c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "random request " << i << ": \"" << printable(c.request) << "\"");
            EXPECT_EQ(exchange(server_.port(), c.request, true), c.expected);
            count("garbage");
            ASSERT_TRUE(ping_still_answers("random request \"" + printable(c.request) + "\""));
        }
    }
}

// --- Requests of 8 KiB and far more ----------------------------------------------------------

// A request of `size` bytes: head, then fill bytes, then tail.
struct Oversized {
    std::string head;
    char fill;
    std::string tail;
    std::string answer_in_read; // when the tail's first byte is among the bytes read
    std::string answer_beyond;  // when it is not

    std::string request(size_t size) const {
        return head + std::string(size - head.size() - tail.size(), fill) + tail;
    }
    const std::string &expected(size_t size) const {
        return size - tail.size() < kRequestRead ? answer_in_read : answer_beyond;
    }
};

std::vector<Oversized> oversized_shapes(const std::string &wav) {
    const std::string line_end = " HTTP/1.1\r\n\r\n";
    const std::string not_allowed = response(405, "Method Not Allowed");
    return {
        // The request line is whole; a huge header follows.
        {"GET /ping HTTP/1.1\r\nX-Fill: ", 'a', "\r\n\r\n", kPong, kPong},
        // A target or query that may run past the read, so that its space is not seen.
        {"GET /", 'x', line_end, response(404, "Not Found"), response(400, "Bad Request")},
        {"GET /ping?q=", 'q', line_end, kPong, response(400, "Bad Request")},
        {"GET /tts?fileName=" + wav + "&text=Hi&filler=", 'a', line_end, response(200, wav),
         response(400, "Bad Request")},
        // Not a GET, however long.
        {"POST /ping HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n", 'b', "", not_allowed,
         not_allowed},
    };
}

// 8203 and 8204 bytes put the first byte of a 13-byte tail on either side of the read.
const size_t kOversizes[] = {8 << 10, 8203, 8204, 64 << 10, 1 << 20};

size_t header_size(const std::string &answer) { return answer.find("\r\n\r\n") + 4; }

TEST_F(HostileClients, OversizedRequestsAreAnsweredFromWhatFitsAndTheClientIsReleased) {
    int whole = 0;
    int cut = 0;
    for (const Oversized &shape : oversized_shapes(dir_.file("big.wav"))) {
        for (const size_t size : kOversizes) {
            const std::string request = shape.request(size);
            const std::string &expected = shape.expected(size);
            SCOPED_TRACE(testing::Message()
                         << size << " bytes: \"" << printable(request, 40) << "\"");
            Pushed got;
            const auto begin = Clock::now();
            capture_stderr([&] { got = push(server_.port(), request); });
            const auto took = Clock::now() - begin;
            EXPECT_TRUE(got.finished)
                << "the server neither closed nor reset the connection in " << kWaitLimit.count()
                << " s; the client sent " << got.sent << " bytes";
            EXPECT_LT(took, kWaitLimit);
            EXPECT_GE(got.sent, std::min(size, kRequestRead));
            // The right answer (AnswerToAnOversizedRequestArrivesWhole pins it whole).
            EXPECT_GE(got.answer.size(), header_size(expected))
                << "got \"" << printable(got.answer, 200) << "\"";
            EXPECT_EQ(got.answer, expected.substr(0, got.answer.size()));
            ++(got.answer == expected ? whole : cut);
            count("oversized");
            ASSERT_TRUE(ping_still_answers(std::to_string(size) + "-byte request"));
        }
    }
    std::printf("[ figures  ] oversized requests: %d answers whole, %d without their body\n", whole,
                cut);
}

// Regression: the server closed a connection whose request it had not read to the end, so
// the kernel reset it at once and dropped what of the answer had not left yet: the body,
// held back behind the header by the small-segment delay. The client got the header, whose
// Content-Length promises a body, then the reset; seen on most 1 MiB requests.
TEST_F(HostileClients, AnswerToAnOversizedRequestArrivesWhole) {
    const Oversized shape = oversized_shapes(dir_.file("big.wav"))[0];
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const Pushed got = push(server_.port(), shape.request(1 << 20));
        EXPECT_EQ(got.answer, kPong);
        count("oversized");
        ASSERT_TRUE(ping_still_answers("a 1 MiB request"));
    }
}

// --- Truncated, closed, reset and half-closed clients ----------------------------------------

// What the server answers to the first `n` bytes of kPing, taken as the whole request.
std::string answer_to_prefix(size_t n) {
    if (n < 4)
        return response(405, "Method Not Allowed"); // not "GET " yet
    if (n < 10)
        return response(400, "Bad Request"); // "GET /ping" without the space
    return kPong;
}

// A client that half-closes is answered at once; one that falls silent, after the server
// has waited a second for the rest. The silent ones wait side by side, not one by one.
TEST_F(HostileClients, TruncatedRequestsAreAnsweredFromWhatArrived) {
    const std::string_view whole(kPing);
    for (size_t n = 1; n <= whole.size(); ++n) {
        const std::string_view prefix = whole.substr(0, n);
        SCOPED_TRACE(testing::Message() << "\"" << printable(prefix) << "\" then half-closed");
        EXPECT_EQ(exchange(server_.port(), prefix, true), answer_to_prefix(n));
        count("half-closed");
        ASSERT_TRUE(ping_still_answers("\"" + printable(prefix) + "\""));
    }
    std::vector<Fd> silent;
    const auto begin = Clock::now();
    for (size_t n = 1; n <= whole.size(); ++n) {
        silent.push_back(connect_to(server_.port()));
        ASSERT_TRUE(silent.back());
        ASSERT_TRUE(send_bytes(silent.back().get(), whole.substr(0, n)));
    }
    for (size_t n = 1; n <= whole.size(); ++n) {
        SCOPED_TRACE(testing::Message() << "\"" << printable(whole.substr(0, n)) << "\" then silent");
        EXPECT_EQ(read_all(silent[n - 1].get()), answer_to_prefix(n));
        count("truncated");
    }
    const auto took = Clock::now() - begin;
    EXPECT_LT(took, kWaitLimit) << "the silent clients were waited for one after another";
    std::printf("[ figures  ] %zu truncated silent requests answered within %lld ms\n",
                whole.size(), static_cast<long long>(
                                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    silent.clear();
    ASSERT_TRUE(ping_still_answers("truncated silent requests"));
    // Half-closed before sending anything: no answer at all.
    EXPECT_EQ(exchange(server_.port(), "", true), "");
    count("half-closed");
    EXPECT_TRUE(ping_still_answers("a client that half-closed without sending"));
}

TEST_F(HostileClients, ClientsThatCloseOrResetMidRequestDoNotHurtTheServer) {
    const std::string requests[] = {
        "",                                                       // connect and go
        "GET",                                                    // truncated method
        "GET /pi",                                                // truncated target
        "GET /ping HTT",                                          // answered into a closed socket
        kPing,                                                    // whole
        "GET /ping HTTP/1.1\r\nX: " + std::string(64 << 10, 'h'), // more than the server reads
        "GET /tts?text=Hi&fileName=" + dir_.file("gone.wav") + " HTTP/1.1\r\n\r\n",
    };
    for (const std::string &request : requests) {
        for (const bool reset : {false, true}) {
            const std::string what = std::string(reset ? "a reset" : "a close") + " after \"" +
                                     printable(request) + "\"";
            SCOPED_TRACE(what);
            Fd client = connect_to(server_.port());
            ASSERT_TRUE(client);
            // A request that does not fit in the socket buffer is sent in part: the client
            // goes anyway.
            fcntl(client.get(), F_SETFL, fcntl(client.get(), F_GETFL) | O_NONBLOCK);
            if (!request.empty())
                (void)send(client.get(), request.data(), request.size(), MSG_NOSIGNAL);
            if (reset)
                socket_util::reset_connection(client);
            else
                client.reset();
            count(reset ? "reset" : "closed");
            // The server may still be busy with it when the ping comes in behind it.
            std::string log;
            ASSERT_TRUE(ping_still_answers(what, &log)) << "server log: " << log;
        }
    }
    // Resets in a row, most of them before the server has even accepted the connection.
    for (int i = 0; i < 10; ++i) {
        Fd client = connect_to(server_.port());
        ASSERT_TRUE(client);
        socket_util::reset_connection(client);
        count("reset");
    }
    EXPECT_TRUE(ping_still_answers("10 resets in a row"));
}

// --- Silent clients ---------------------------------------------------------------------------

// Regression: the serial server waited for each connection's first read in the order of
// connection, so ten silent clients that reconnect when dropped kept /ping from ever being
// answered. Now each silent client is dropped unanswered after a second, a trickling one
// after two, and pings among them are answered without waiting for either.
TEST_F(HostileClients, SilentAndTricklingClientsDoNotDelayAPing) {
    std::atomic<bool> stop{false};
    std::atomic<int> silent_answered{0};
    std::atomic<int> silent_connections{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kSilentClients; ++i)
        clients.emplace_back([&] {
            while (!stop) {
                Fd fd = connect_to(server_.port(), 200ms);
                if (!fd)
                    continue;
                ++silent_connections;
                for (;;) { // until the server drops it or the test ends
                    char byte;
                    const ssize_t n = recv(fd.get(), &byte, 1, 0);
                    if (n > 0)
                        ++silent_answered;
                    if (n >= 0 || stop || (errno != EAGAIN && errno != EINTR))
                        break;
                }
            }
        });
    std::atomic<int> trickles_cut{0};
    for (int i = 0; i < kTricklingClients; ++i)
        clients.emplace_back([&] {
            Fd fd = connect_to(server_.port(), 100ms);
            if (!fd)
                return;
            const auto begin = Clock::now();
            const std::string_view slow = "GET /ping?trickle HTTP/1.1\r\nX: yyyyyyyyyyyy\r\n\r\n";
            for (size_t i = 0; i < slow.size() && !stop; ++i) {
                if (!send_bytes(fd.get(), slow.substr(i, 1)))
                    break;
                std::this_thread::sleep_for(300ms);
            }
            set_timeout(fd.get(), SO_RCVTIMEO, kWaitLimit);
            (void)read_all(fd.get());
            if (Clock::now() - begin < kWaitLimit)
                ++trickles_cut;
        });
    std::this_thread::sleep_for(100ms); // all connected
    std::vector<long long> delays;
    const auto until = Clock::now() + 2500ms; // past a round of drops and reconnections
    while (Clock::now() < until) {
        const auto begin = Clock::now();
        EXPECT_EQ(exchange(server_.port(), kPing), kPong);
        const auto took = Clock::now() - begin;
        delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        EXPECT_LT(took, kPingDelayLimit) << "ping " << delays.size();
        std::this_thread::sleep_for(50ms);
    }
    stop = true;
    for (std::thread &t : clients)
        t.join();
    count("silent");
    count("trickling");
    EXPECT_EQ(silent_answered, 0) << "a silent client was answered";
    EXPECT_GT(silent_connections, kSilentClients) << "no silent client was dropped";
    EXPECT_EQ(trickles_cut, kTricklingClients) << "trickling clients held on past the deadline";
    std::printf("[ figures  ] %zu pings among %d silent (%d connections) and %d trickling "
                "clients: slowest %lld ms\n",
                delays.size(), kSilentClients, silent_connections.load(), kTricklingClients,
                *std::max_element(delays.begin(), delays.end()));
    EXPECT_TRUE(ping_still_answers("silent and trickling clients"));
}

// More silent clients than the server holds connections for: the newest client takes the
// place of the oldest silent one instead of waiting for a second until one times out.
TEST_F(HostileClients, MoreSilentClientsThanConnectionSlotsDoNotDelayAPing) {
    constexpr int kFlood = 300; // beyond the server's 256 connections
    std::vector<Fd> silent;
    for (int i = 0; i < kFlood; ++i) {
        silent.push_back(connect_to(server_.port()));
        ASSERT_TRUE(silent.back()) << "silent client " << i;
    }
    count("silent");
    std::this_thread::sleep_for(100ms); // all accepted, or waiting in the backlog
    const auto begin = Clock::now();
    EXPECT_EQ(exchange(server_.port(), kPing), kPong);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
    EXPECT_LT(took, kPingDelayLimit / 2);
    std::printf("[ figures  ] /ping among %d silent clients answered after %lld ms\n", kFlood,
                static_cast<long long>(took.count()));
    for (Fd &fd : silent) {
        pollfd answered{fd.get(), POLLIN, 0};
        char byte;
        if (poll(&answered, 1, 0) == 1) {
            EXPECT_LE(recv(fd.get(), &byte, 1, MSG_DONTWAIT), 0) << "a silent client was answered";
        }
    }
    silent.clear();
    EXPECT_TRUE(ping_still_answers("more silent clients than connection slots"));
}

// Regression: with a listen backlog of 5, clients that open a connection per request saw
// SYN retries: requests of 1 s or more, for every one of 8 or more such clients.
TEST_F(HostileClients, ClientsThatConnectPerRequestDoNotStall) {
    std::atomic<bool> stop{false};
    std::atomic<int> requests{0}, wrong{0}, over_200ms{0}, over_1s{0};
    std::atomic<long long> slowest_ms{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kChurningClients; ++i)
        clients.emplace_back([&] {
            while (!stop && requests.fetch_add(1) < kChurnRequests) {
                const auto begin = Clock::now();
                const bool right = exchange(server_.port(), kPing) == kPong;
                const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         Clock::now() - begin)
                                         .count();
                wrong += right ? 0 : 1;
                over_200ms += ms > 200 ? 1 : 0;
                over_1s += ms >= 1000 ? 1 : 0;
                long long seen = slowest_ms;
                while (ms > seen && !slowest_ms.compare_exchange_weak(seen, ms)) {
                }
            }
        });
    const auto begin = Clock::now();
    while (requests < kChurnRequests && Clock::now() - begin < kChurnTime)
        std::this_thread::sleep_for(10ms);
    stop = true;
    for (std::thread &t : clients)
        t.join();
    const long long took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
    const int made = std::min(requests.load(), kChurnRequests);
    count("connection per request");
    std::printf("[ figures  ] %d clients, a connection per request: %d requests in %lld ms, %d "
                "over 200 ms, %d over 1 s, slowest %lld ms\n",
                kChurningClients, made, took, over_200ms.load(), over_1s.load(),
                slowest_ms.load());
    EXPECT_EQ(wrong, 0);
    // A SYN retry costs a second at least; the 200 ms figure is the benchmark's target.
    EXPECT_EQ(over_1s, 0) << "requests that waited a second or more";
    EXPECT_TRUE(ping_still_answers("clients that connect per request"));
}

// --- Hostile query strings ---------------------------------------------------------------------

TEST_F(HostileClients, LongQueriesManyParametersAndStrayPercents) {
    std::string many = "GET /ping?";
    for (int i = 0; i < 1500; ++i)
        many += "p" + std::to_string(i) + "=%" + std::to_string(i % 10) + "&";
    const RequestCase cases[] = {
        {"GET /ping?" + std::string(8000, 'a') + " HTTP/1.1\r\n\r\n", kPong},
        {"GET /ping?" + std::string(8000, '%') + " HTTP/1.1\r\n\r\n", kPong},
        {"GET /ping?" + std::string(8000, '&') + " HTTP/1.1\r\n\r\n", kPong},
        {"GET /ping?" + std::string(8000, '=') + " HTTP/1.1\r\n\r\n", kPong},
        {"GET /ping" + std::string(4000, '?') + " HTTP/1.1\r\n\r\n", kPong},
        {many.substr(0, 8000) + " HTTP/1.1\r\n\r\n", kPong},
        {"GET /version?" + std::string(8100, 'v') + " HTTP/1.1\r\n\r\n", response(200, "1.0.0-c")},
        {"GET /nothing?" + std::string(8100, 'n') + " HTTP/1.1\r\n\r\n",
         response(404, "Not Found")},
    };
    for (const RequestCase &c : cases) {
        SCOPED_TRACE("request \"" + printable(c.request) + "\"");
        EXPECT_EQ(exchange(server_.port(), c.request), c.expected);
        count("long query");
        ASSERT_TRUE(ping_still_answers(printable(c.request)));
    }

    // "%" at every position of the ping request: the method, then the path, then nothing.
    const std::string_view ping(kPing);
    for (size_t at = 0; at <= ping.size(); ++at) {
        const std::string request =
            std::string(ping.substr(0, at)) + "%" + std::string(ping.substr(at));
        SCOPED_TRACE("request \"" + printable(request) + "\"");
        const std::string expected = at < 4    ? response(405, "Method Not Allowed")
                                     : at < 10 ? response(404, "Not Found")
                                               : kPong;
        EXPECT_EQ(exchange(server_.port(), request, true), expected); // "%" may cut the end
        count("percent");
    }
    EXPECT_TRUE(ping_still_answers("\"%\" at every position of /ping"));
}

// "%" at every position of a /tts request. The working directory is a fresh directory for
// the sweep, so that every name the decoding makes of "fileName" (and the default
// output.wav, when the name no longer matches) lands inside it.
TEST_F(HostileClients, StrayPercentsInATtsRequest) {
    const std::string base =
        "GET /tts?text=Hi+there&speed=1.5&speaker=-1&fileName=x.wav HTTP/1.1\r\n\r\n";
    const size_t query_at = base.find('?');
    const size_t target_end = base.find(' ', 4);
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    test_util::TempDir sweep;
    ASSERT_EQ(chdir(sweep.path().c_str()), 0);
    struct restore_cwd {
        const char *dir;
        ~restore_cwd() { EXPECT_EQ(chdir(dir), 0) << dir; }
    } restore{previous};

    std::map<std::string, int> answers;
    for (size_t at = 0; at <= base.size(); ++at) {
        const std::string request = base.substr(0, at) + "%" + base.substr(at);
        SCOPED_TRACE("request \"" + printable(request) + "\"");
        std::string answer;
        capture_stderr([&] { answer = exchange(server_.port(), request, true); });
        count("percent");
        if (at < 4) {
            EXPECT_EQ(answer, response(405, "Method Not Allowed"));
        } else if (at <= query_at) {
            EXPECT_EQ(answer, response(404, "Not Found"));
        } else if (at > target_end) {
            EXPECT_EQ(answer, response(200, "x.wav"));
        } else if (const std::optional<std::string> body = ok_body(answer)) {
            // The name it answers is a WAV file it wrote (here, relative to the sweep).
            EXPECT_TRUE(is_wav(*body)) << "answered \"" << printable(*body) << "\"";
        } else {
            EXPECT_EQ(answer, kFailed);
        }
        ++answers[answer.substr(0, 12)];
    }
    std::string summary;
    for (const auto &[status, n] : answers)
        summary += " [" + printable(status) + "]x" + std::to_string(n);
    std::printf("[ figures  ] \"%%\" in /tts: answers%s\n", summary.c_str());
    EXPECT_TRUE(ping_still_answers("\"%\" at every position of /tts"));
}

// --- /tts with hostile parameters --------------------------------------------------------------

TEST_F(HostileClients, TtsWithHostileFileNames) {
    const std::string missing_dir = dir_.file("no/such/dir/x.wav");
    const std::string long_name = dir_.file(std::string(1000, 'f') + ".wav");
    ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0755), 0);
    const struct {
        std::string file_name;
        std::string expected;
    } cases[] = {
        {missing_dir, kFailed},
        {"", kFailed},
        {dir_.path(), kFailed},       // a directory
        {dir_.file("sub/"), kFailed}, // a directory, with the slash
        {dir_.file("sub/."), kFailed},
        {long_name, response(400, "Bad Request")}, // longer than a name may be: refused
        {dir_.file("%00x.wav"), kFailed}, // decodes to the directory itself
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("fileName \"" + printable(c.file_name) + "\"");
        EXPECT_EQ(tts("text=Hello&fileName=" + c.file_name), c.expected);
        count("tts file name");
        ASSERT_TRUE(ping_still_answers("fileName \"" + printable(c.file_name) + "\""));
    }
    EXPECT_FALSE(test_util::file_exists(dir_.file("no")));
    struct stat st {};
    ASSERT_EQ(stat(dir_.file("sub").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the directory named as fileName was replaced";
}

// Regression: a fileName that names a FIFO nobody reads held the serial server in the open
// for as long as no reader came: every later client waited, and tts_shutdown could not stop
// it. The test opens the reading end itself after a while, so that it ends either way.
TEST_F(HostileClients, FifoWithoutReaderDoesNotHoldTheServer) {
    const std::string fifo = dir_.file("fifo.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string answer;
    std::atomic<bool> answered{false};
    std::thread client([&] {
        const std::string request = "GET /tts?fileName=" + fifo + " HTTP/1.1\r\n\r\n";
        capture_stderr([&] { answer = exchange(server_.port(), request, false, 3 * kWaitLimit); });
        answered = true;
    });
    const auto give_up = Clock::now() + kWaitLimit / 2;
    while (!answered && Clock::now() < give_up)
        std::this_thread::sleep_for(20ms);
    const bool answered_without_reader = answered;
    // Now a reader comes, and takes whatever is written until the answer is in.
    Fd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    char sink[4096];
    const auto drain_until = Clock::now() + kWaitLimit;
    while (!answered && Clock::now() < drain_until) {
        if (read(reader.get(), sink, sizeof sink) <= 0)
            std::this_thread::sleep_for(10ms);
    }
    client.join();
    reader.reset();
    count("tts file name");
    EXPECT_TRUE(answered_without_reader)
        << "the server answered only once a reader came: \"" << printable(answer, 200) << "\"";
    EXPECT_EQ(answer, kFailed);
    ASSERT_TRUE(ping_still_answers("fileName naming a FIFO"));
}

// Regression: a fileName naming a FIFO whose reader never reads blocked the serial server
// in the write until that reader went away. Only regular files are written now: the FIFO
// is refused at once and left as it was.
TEST_F(HostileClients, FifoWithASleepingReaderIsRefusedAtOnce) {
    const std::string fifo = dir_.file("sleeping.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Fd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_TRUE(reader);
    fcntl(reader.get(), F_SETPIPE_SZ, 4096); // the smallest pipe: the echo WAV overflows it
    std::string text;
    while (text.size() < 4000)
        text += "ab+";
    const auto begin = Clock::now();
    EXPECT_EQ(tts("fileName=" + fifo + "&text=" + text), kFailed);
    EXPECT_LT(Clock::now() - begin, kWaitLimit);
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
    char byte;
    EXPECT_LE(read(reader.get(), &byte, 1), 0) << "the server wrote into the FIFO";
    reader.reset();
    count("tts file name");
    ASSERT_TRUE(ping_still_answers("fileName naming a FIFO with a sleeping reader"));
}

TEST_F(HostileClients, TtsWithHugeTextsAndManyParameters) {
    // A text longer than its buffer is refused, not cut; nothing is written.
    std::string words;
    while (words.size() < 6000)
        words += "word+";
    const std::string cut_path = dir_.file("cut.wav");
    std::string log;
    EXPECT_EQ(tts("fileName=" + cut_path + "&text=" + words, &log), response(400, "Bad Request"));
    EXPECT_NE(log.find("text is longer than 4095 bytes"), std::string::npos) << log.substr(0, 200);
    EXPECT_FALSE(test_util::file_exists(cut_path));
    count("tts huge text");
    ASSERT_TRUE(ping_still_answers("a 6000-byte text"));

    // All of it escaped: 7000 raw bytes are 2334 once decoded, and fit.
    std::string escaped;
    while (escaped.size() < 7000)
        escaped += "%61";
    const std::string escaped_path = dir_.file("escaped.wav");
    EXPECT_EQ(tts("fileName=" + escaped_path + "&text=" + escaped, &log),
              response(200, escaped_path));
    EXPECT_NE(log.find("[TTS] text=\"" + std::string(2334, 'a') + "\""), std::string::npos);
    count("tts huge text");
    ASSERT_TRUE(ping_still_answers("a 7000-byte escaped text"));

    // Beyond what the server reads: the space after the target never arrives.
    const std::string lost = dir_.file("lost.wav");
    EXPECT_EQ(tts("fileName=" + lost + "&text=" + std::string(20000, 'a')),
              response(400, "Bad Request"));
    EXPECT_FALSE(test_util::file_exists(lost));
    count("tts huge text");
    ASSERT_TRUE(ping_still_answers("a 20000-byte text"));

    // Many parameters; the ones that count come last and are still found.
    std::string query;
    for (int i = 0; i < 700; ++i)
        query += "x" + std::to_string(i) + "=1&";
    const std::string many_path = dir_.file("many.wav");
    query += "text=Hi&fileName=" + many_path;
    ASSERT_LT(query.size(), kRequestRead - 100);
    EXPECT_EQ(tts(query), response(200, many_path));
    EXPECT_TRUE(is_wav(many_path));
    count("tts many parameters");
    ASSERT_TRUE(ping_still_answers("700 parameters"));

    // Text made of bytes that are not words: control bytes and broken UTF-8.
    for (const char *text : {"%01%02%03", "%FF%FE%80", "%C3", "%E2%80%AE", "%0A%0D%09", "+++"}) {
        SCOPED_TRACE(testing::Message() << "text=" << text);
        const std::string path = dir_.file("odd.wav");
        const std::string answer = tts("fileName=" + path + "&text=" + text);
        if (answer != kFailed) {
            EXPECT_EQ(answer, response(200, path));
            EXPECT_TRUE(is_wav(path));
        }
        std::printf("[ figures  ] text=%s: %s\n", text,
                    answer == kFailed ? "500 TTS synthesis failed" : answer.substr(0, 15).c_str());
        unlink(path.c_str());
        count("tts odd text");
        ASSERT_TRUE(ping_still_answers(std::string("text=") + text));
    }
}

TEST_F(HostileClients, TtsWithHostileSpeedAndSpeaker) {
    const struct {
        std::string param;
        bool written; // the echo voice has no speaker input: any speaker >= 0 fails
        const char *why;
    } cases[] = {
        {"speed=nan", true, "NaN keeps the voice's scale"},
        {"speed=-nan", true, "NaN keeps the voice's scale"},
        {"speed=inf", true, "an infinite scale: the output is silent"},
        {"speed=-inf", true, "below 0 keeps the voice's scale"},
        {"speed=-1", true, "below 0 keeps the voice's scale"},
        {"speed=1e30", true, "a huge but finite scale"},
        {"speed=1e999", true, "overflows to infinity"},
        {"speed=1e-999", true, "underflows to 0"},
        {"speed=0x1p3", true, "hexadecimal float: 8"},
        {"speed=" + std::string(100, '9'), true, "cut to 31 digits"},
        {"speaker=-5", true, "below 0: no speaker input"},
        {"speaker=-99999999999", true, "narrowed to a negative int"},
        {"speaker=2147483648", true, "narrowed to INT_MIN"},
        {"speaker=99999999999", false, "narrowed to a positive int"},
        {"speaker=abc", false, "no number gives 0"},
        {"speaker=0x10", false, "base 10: 0"},
        {"speaker=" + std::string(100, '9'), true,
         "saturates at LONG_MAX, whose low 32 bits are -1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.param << " (" << c.why << ")");
        const std::string path = dir_.file("param.wav");
        std::string log;
        const std::string answer = tts(c.param + "&text=Hello&fileName=" + path, &log);
        if (c.written) {
            EXPECT_EQ(answer, response(200, path)) << log;
            EXPECT_TRUE(is_wav(path));
        } else {
            EXPECT_EQ(answer, kFailed) << log;
            EXPECT_FALSE(test_util::file_exists(path));
        }
        const size_t line = log.find("speed=", log.find("[TTS]"));
        std::printf("[ figures  ] %s -> %s (logged %s)\n", c.param.c_str(),
                    answer.compare(0, 12, "HTTP/1.1 200") == 0 ? "200" : "500",
                    line == std::string::npos
                        ? "nothing"
                        : log.substr(line, log.find('\n', line) - line).c_str());
        unlink(path.c_str());
        count("tts speed/speaker");
        ASSERT_TRUE(ping_still_answers(c.param));
    }
}

} // namespace
