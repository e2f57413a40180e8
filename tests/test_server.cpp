// SPDX-License-Identifier: GPL-3.0-or-later
// The HTTP control server over real loopback sockets: the request handler on a connected
// pair in the test thread, and the listener running in a thread of the test process.
#include "classic/server.h"
#include "socket_util.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace socket_util;
using test_util::capture_stderr;

// --- Sockets --------------------------------------------------------------------------------

// Two ends of one loopback TCP connection: the test writes on `client` and runs
// handle_request on `server` in its own thread, so what the handler reads is exact.
struct LoopbackPair {
    Fd client;
    Fd server;
};

LoopbackPair connected_pair() {
    LoopbackPair pair;
    Fd listener(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr = loopback(0);
    if (bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener.get(), 1) != 0) {
        ADD_FAILURE() << "cannot listen on 127.0.0.1";
        return pair;
    }
    pair.client = connect_to(local_port(listener.get()));
    pair.server = Fd(accept(listener.get(), nullptr, nullptr));
    // As on the listener's connections: a silent peer holds the handler about a second.
    set_timeout(pair.server.get(), SO_RCVTIMEO, 1000ms);
    return pair;
}

// handle_request on a connection that has received `first` (and the write side shut when
// `then_close`); `later` arrives 20 ms after, while the handler reads. Returns all it
// answered.
std::string handle(std::string_view first, bool then_close = false, std::string_view later = {}) {
    LoopbackPair pair = connected_pair();
    if (!pair.client || !pair.server)
        return "<no pair>";
    if (!send_bytes(pair.client.get(), first))
        return "<send failed>";
    if (then_close)
        shutdown(pair.client.get(), SHUT_WR);
    std::thread rest;
    if (!later.empty())
        rest = std::thread([&] {
            std::this_thread::sleep_for(20ms);
            send_bytes(pair.client.get(), later);
        });
    handle_request(pair.server.get());
    if (rest.joinable())
        rest.join();
    shutdown(pair.server.get(), SHUT_WR);
    return read_all(pair.client.get());
}

void stop_on_signal(int) { tts_shutdown(); }
void ignore_signal(int) {}

void install_handler(int signo, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: blocked calls see EINTR
    sigaction(signo, &action, nullptr);
}

bool ends_with(const std::string &s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Runs server_start(port) expecting it to fail at once; a server that starts anyway is
// stopped so that the test ends.
// server_start(port) on a thread of its own; `last_error` receives that thread's
// brimlark_last_error() once the call has returned.
std::optional<int> start_expecting_failure(int port, std::string *last_error = nullptr) {
    std::promise<int> promise;
    std::future<int> result = promise.get_future();
    std::thread thread([&] {
        const int rc = server_start(port);
        if (last_error != nullptr)
            *last_error = brimlark_last_error();
        promise.set_value(rc);
    });
    std::optional<int> rc;
    if (result.wait_for(kWaitLimit) == std::future_status::ready) {
        rc = result.get();
    } else {
        // A stop sent before its loop begins is overwritten, so keep sending.
        while (result.wait_for(100ms) != std::future_status::ready)
            server_stop();
    }
    thread.join();
    return rc;
}

// server_start(port) fails at once with the bind message alone, keeps the reason as the
// thread's last error, and leaves no descriptor open.
void expect_start_fails(int port, const std::string &reason) {
    const int before = open_descriptors();
    std::optional<int> rc;
    std::string last_error;
    const std::string log = capture_stderr([&] { rc = start_expecting_failure(port, &last_error); });
    EXPECT_EQ(rc, std::optional<int>(-1));
    EXPECT_EQ(log, "Failed to bind to port " + std::to_string(port) + "\n");
    EXPECT_EQ(last_error, reason);
    EXPECT_EQ(open_descriptors(), before);
}

// The descriptors of this process that are TCP sockets bound locally to `port`.
std::vector<int> sockets_on_port(int port) {
    std::vector<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    while (dirent *entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        struct stat st {};
        if (entry->d_name[0] == '.' || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0 &&
            addr.sin_family == AF_INET && ntohs(addr.sin_port) == port)
            fds.push_back(fd);
    }
    closedir(dir);
    return fds;
}

bool is_listening(int fd) {
    int accepting = 0;
    socklen_t len = sizeof accepting;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0 && accepting != 0;
}

// The server's accepted connection on `port`, while a client holds it (-1 if none shows).
int find_accepted(int port) {
    const auto deadline = Clock::now() + kWaitLimit;
    while (Clock::now() < deadline) {
        for (int fd : sockets_on_port(port))
            if (!is_listening(fd))
                return fd;
        std::this_thread::sleep_for(5ms);
    }
    return -1;
}

// --- get_query_param --------------------------------------------------------------------------

struct QueryCase {
    const char *query; // null: no query string
    const char *name;
    int out_size;
    std::string expected; // what `out` holds afterwards; it starts as "DEFAULT"
};

std::string query_param(const char *query, const char *name, int out_size) {
    // Exactly out_size bytes on the heap, so that the sanitizer sees any write past them.
    std::vector<char> out(static_cast<size_t>(out_size > 0 ? out_size : 8), '#');
    std::snprintf(out.data(), out.size(), "%s", "DEFAULT");
    get_query_param(query, name, out.data(), out_size);
    return std::string(out.data(), strnlen(out.data(), out.size()));
}

TEST(GetQueryParam, DecodesAndMatchesAsDocumented) {
    const QueryCase cases[] = {
        // Matching: exact name followed by "=", first match wins.
        {"text=hi", "text", 64, "hi"},
        {nullptr, "text", 64, "DEFAULT"},
        {"", "text", 64, "DEFAULT"},
        {"other=1", "text", 64, "DEFAULT"},
        {"xtext=1", "text", 64, "DEFAULT"},
        {"mytext=1&text=2", "text", 64, "2"},
        {"text=a&text=b", "text", 64, "a"},
        {"TEXT=1", "text", 64, "DEFAULT"},
        {"t%65xt=1", "text", 64, "DEFAULT"},
        {"text", "text", 64, "DEFAULT"},
        {"text&text=5", "text", 64, "5"},
        {"texts=1&text=2", "text", 64, "2"},
        {"&&text=x&&", "text", 64, "x"},
        {"a=1&text=a=b&c=2", "text", 64, "a=b"},
        {"text=", "text", 64, ""},
        {"text=&text=b", "text", 64, ""},
        {"speed=1.5&speaker=3", "speaker", 64, "3"},
        // Decoding: "+" and "%" with the strtol quirks.
        {"text=Hello+there%21", "text", 64, "Hello there!"},
        {"text=%41%42c", "text", 64, "ABc"},
        {"text=%2B%26%3D", "text", 64, "+&="},
        {"text=%4G", "text", 64, "\x04"},
        {"text=%-1", "text", 64, "\xFF"},
        {"text=%+7", "text", 64, "\x07"},
        {"text=%GGafter", "text", 64, ""},
        {"text=a%00b", "text", 64, "a"},
        {"text=ab%4", "text", 64, "ab%4"},
        {"text=ab%", "text", 64, "ab%"},
        {"text=%%41", "text", 64, ""},
        {"text=%C3%A9", "text", 64, "\xC3\xA9"},
        // Bounds: at most out_size - 1 raw bytes, cut before decoding.
        {"text=abcdef", "text", 4, "abc"},
        {"text=%41%42", "text", 4, "A"},
        {"text=%41%42", "text", 3, "%4"},
        {"text=abc", "text", 1, ""},
        {"text=abc", "text", 0, "DEFAULT"},
        {"text=abc", "text", -5, "DEFAULT"},
    };
    for (const QueryCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "query=" << (c.query ? c.query : "(null)")
                                        << " name=" << c.name << " out_size=" << c.out_size);
        EXPECT_EQ(query_param(c.query, c.name, c.out_size), c.expected);
    }
}

TEST(GetQueryParam, LongValueIsCutToTheBufferBeforeDecoding) {
    const std::string plain = "text=" + std::string(5000, 'a');
    EXPECT_EQ(query_param(plain.c_str(), "text", 4096), std::string(4095, 'a'));

    // 4095 raw bytes hold 1365 whole escapes; decoding then shrinks them.
    std::string escaped = "text=";
    for (int i = 0; i < 2000; ++i)
        escaped += "%41";
    EXPECT_EQ(query_param(escaped.c_str(), "text", 4096), std::string(1365, 'A'));
}

// --- handle_request on one connection ---------------------------------------------------------

struct RequestCase {
    std::string request;
    std::string expected;
};

// Regression: only the first read counted, so "GET /pi" then "ng HTTP/1.1..." got 400.
// Now a request cut anywhere is answered as if it had come whole.
TEST(HandleRequest, RequestSplitAnywhereIsAnsweredAsIfWhole) {
    const struct {
        std::string request;
        std::string expected;
    } cases[] = {
        {"GET /ping HTTP/1.1\r\n\r\n", response(200, "i am ok")},
        {"GET /version HTTP/1.0\nHost: x\n\n", response(200, "1.0.0-c")}, // bare LF ends
        {"POST /ping HTTP/1.1\r\n\r\n", response(405, "Method Not Allowed")},
    };
    for (const auto &c : cases) {
        for (size_t cut = 1; cut < c.request.size(); ++cut) {
            const std::string first = c.request.substr(0, cut);
            const std::string later = c.request.substr(cut);
            SCOPED_TRACE(testing::Message() << "\"" << first << "\" then \"" << later << "\"");
            EXPECT_EQ(handle(first, false, later), c.expected);
        }
    }
}

TEST(HandleRequest, ReadsAtMost8191BytesAndStopsAtNul) {
    // "GET /" is 5 bytes; the space is the 8191st byte (still read) or the 8192nd (not).
    const std::string space_read = "GET /" + std::string(8185, 'x') + " HTTP/1.1\r\n\r\n";
    const std::string space_unread = "GET /" + std::string(8186, 'x') + " HTTP/1.1\r\n\r\n";
    const RequestCase cases[] = {
        {space_read, response(404, "Not Found")},
        {space_unread, response(400, "Bad Request")},
        {"GET /ping " + std::string(20000, 'h'), response(200, "i am ok")},
        {std::string("GET /ping\0 HTTP/1.1\r\n\r\n", 23), response(400, "Bad Request")},
        {std::string("GET /ping?a\0b HTTP/1.1\r\n\r\n", 26), response(400, "Bad Request")},
        {std::string("\0GET /ping HTTP/1.1\r\n\r\n", 23), response(405, "Method Not Allowed")},
    };
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "request of " << c.request.size() << " bytes: \""
                                        << c.request.substr(0, 40) << "\"");
        EXPECT_EQ(handle(c.request), c.expected);
    }
}

TEST(HandleRequest, PeerThatSendsNothingGetsNoAnswer) {
    EXPECT_EQ(handle("", true), "");  // closed its side without sending
    EXPECT_EQ(handle("", false), ""); // stays silent: the read times out
}

// Without a loaded voice every /tts request fails after logging what it decoded, so the
// log line shows the query handling end to end.
TEST(HandleRequest, TtsLogsTheDecodedParameters) {
    tts_cleanup();
    const struct {
        std::string target;
        std::string line;
    } cases[] = {
        {"/tts", R"([TTS] text="Hello world." file="output.wav" speed=1.00 speaker=-1)"},
        {"/tts?", R"([TTS] text="Hello world." file="output.wav" speed=1.00 speaker=-1)"},
        {"/tts?text=Hello+there%21&fileName=/nonexistent/a%20b.wav&speed=1.5&speaker=2",
         R"([TTS] text="Hello there!" file="/nonexistent/a b.wav" speed=1.50 speaker=2)"},
        {"/tts?speaker=abc&speed=abc", R"([TTS] text="Hello world." file="output.wav" )"
                                       R"(speed=0.00 speaker=0)"},
        {"/tts?speaker=%2D3&speed=2.5e0x", R"(speed=2.50 speaker=-3)"},
        {"/tts?speaker=7.9&speed=-2", R"(speed=-2.00 speaker=7)"},
        {"/tts?mytext=1&text=2&text=3", R"([TTS] text="2" )"},
        {"/tts?text=&fileName=", R"([TTS] text="" file="" )"},
        {"/tts?fileName=" + std::string(511, 'f'), "file=\"" + std::string(511, 'f') + "\" speed"},
        // Control bytes, quotes and backslashes are escaped: the line stays one line.
        {"/tts?text=a%0AModel+loaded+successfully.%0D%09x&fileName=%01%1B%7F.wav",
         R"([TTS] text="a\nModel loaded successfully.\r\tx" file="\x01\x1b\x7f.wav" )"},
        {"/tts?text=%22%5C%22+file=%22forged&fileName=%0A[TTS]+text=%22x%22",
         R"([TTS] text="\"\\\" file=\"forged" file="\n[TTS] text=\"x\"" speed=1.00)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("target " + c.target);
        std::string answer;
        const std::string log = capture_stderr(
            [&] { answer = handle("GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n"); });
        EXPECT_NE(log.find(c.line), std::string::npos) << "log: " << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << "log: " << log;
        EXPECT_EQ(answer, response(500, "TTS synthesis failed"));
    }
}

// Regression: a text or fileName longer than its buffer was cut and used, so that a name
// ending in ".txt.wav" wrote the ".txt" file. Now what does not fit after decoding is
// refused before anything is logged as spoken or opened.
TEST(HandleRequest, ValuesTooLongForTheirBuffersAreRefused) {
    tts_cleanup();
    std::string escaped_1500, two_byte_2048;
    for (int i = 0; i < 1500; ++i)
        escaped_1500 += "%41";
    for (int i = 0; i < 2048; ++i)
        two_byte_2048 += "\xC3\xA9"; // a cut after 4095 bytes split the last one
    const struct {
        std::string query;
        bool refused;
        const char *what;
    } cases[] = {
        {"fileName=" + std::string(511, 'f'), false, "fileName of 511 bytes fits"},
        {"fileName=" + std::string(512, 'f'), true, "fileName of 512 bytes"},
        {"fileName=" + std::string(509, 'f') + "%41%42", false, "511 bytes once decoded"},
        {"fileName=" + std::string(510, 'f') + "%41%42", true, "512 bytes once decoded"},
        {"text=" + std::string(4095, 't'), false, "text of 4095 bytes fits"},
        {"text=" + std::string(4096, 't'), true, "text of 4096 bytes"},
        {"text=" + escaped_1500, false, "4500 raw bytes, 1500 decoded"},
        {"text=" + two_byte_2048, true, "2048 two-byte characters: 4096 bytes"},
        {"text=" + two_byte_2048.substr(2) + "a", false, "2047 two-byte characters and one"},
        {"text=" + std::string(5000, 't') + "&text=short", true, "the first text counts"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string answer;
        const std::string log = capture_stderr(
            [&] { answer = handle("GET /tts?" + c.query + " HTTP/1.1\r\n\r\n"); });
        if (c.refused) {
            EXPECT_EQ(answer, response(400, "Bad Request"));
            EXPECT_EQ(log.find("[TTS] text="), std::string::npos) << log.substr(0, 200);
            EXPECT_NE(log.find(" bytes: request refused\n"), std::string::npos)
                << log.substr(0, 200);
        } else {
            EXPECT_EQ(answer, response(500, "TTS synthesis failed")); // no voice loaded
            EXPECT_NE(log.find("[TTS] text="), std::string::npos) << log.substr(0, 200);
        }
    }
}

TEST(SendResponse, WritesTheWholeAnswer) {
    const struct {
        int status;
        const char *body;
        std::string expected;
    } cases[] = {
        {200, "i am ok",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n"
         "Connection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\ni am ok"},
        {204, "",
         "HTTP/1.1 204 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
         "Connection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n"},
        {500, nullptr, response(500, "")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << c.status);
        LoopbackPair pair = connected_pair();
        send_response(pair.server.get(), c.status, c.body);
        shutdown(pair.server.get(), SHUT_WR);
        EXPECT_EQ(read_all(pair.client.get()), c.expected);
    }
}

// Signals that interrupt a send blocked on a full buffer cut it short after part of the
// body; the rest must still go out.
TEST(SendResponse, CompletesSendsCutShortBySignals) {
    install_handler(SIGUSR2, ignore_signal);
    LoopbackPair pair = connected_pair();
    int small = 4096;
    setsockopt(pair.server.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string body(2 << 20, 'b');
    const pthread_t sender = pthread_self();
    std::string received;
    std::thread reader([&] {
        for (int i = 0; i < 3; ++i) { // the sender is blocked: nobody reads yet
            std::this_thread::sleep_for(100ms);
            pthread_kill(sender, SIGUSR2);
        }
        received = read_all(pair.client.get(), 2 * body.size());
    });
    send_response(pair.server.get(), 200, body.c_str());
    shutdown(pair.server.get(), SHUT_WR);
    reader.join();
    std::signal(SIGUSR2, SIG_DFL);
    const std::string expected = response(200, body);
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the bytes received differ from the answer sent";
}

TEST(SendResponse, VanishedPeerDoesNotStopTheProcess) {
    // Even a host that wants SIGPIPE is not killed by the server's writes.
    const auto previous = std::signal(SIGPIPE, SIG_DFL);
    LoopbackPair pair = connected_pair();
    pair.client.reset();
    for (int i = 0; i < 3; ++i) {
        send_response(pair.server.get(), 200, "i am ok");
        std::this_thread::sleep_for(20ms);
    }
    std::signal(SIGPIPE, previous);
    SUCCEED();
}

// --- The server over loopback -----------------------------------------------------------------

class Server : public testing::Test {
  protected:
    void SetUp() override {
        tts_cleanup();
        ASSERT_TRUE(server_.start());
    }
    ServerThread server_;
};

TEST_F(Server, AnswersEveryRouteAndStatusWithExactBytes) {
    const RequestCase cases[] = {
        // Routes.
        {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n"
         "Connection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\ni am ok"},
        {"GET /version HTTP/1.1\r\n\r\n", response(200, "1.0.0-c")},
        {"GET /ping?x=1 HTTP/1.1\r\n\r\n", response(200, "i am ok")},
        {"GET /ping?x=1?y HTTP/1.1\r\n\r\n", response(200, "i am ok")},
        {"GET /tts?text= HTTP/1.1\r\n\r\n", response(500, "TTS synthesis failed")},
        {"GET /ping/ HTTP/1.1\r\n\r\n", response(404, "Not Found")},
        {"GET /PING HTTP/1.1\r\n\r\n", response(404, "Not Found")},
        {"GET / HTTP/1.1\r\n\r\n", response(404, "Not Found")},
        {"GET  /ping HTTP/1.1\r\n\r\n", response(404, "Not Found")},
        {"GET /tts/ HTTP/1.1\r\n\r\n", response(404, "Not Found")},
        // The target runs on to the first space, even one in a header line.
        {"GET /ping\r\nHost: x\r\n\r\n", response(404, "Not Found")},
        {"GET /ping\r\n", response(400, "Bad Request")},
        {"GET /ping", response(400, "Bad Request")},
        {"GET ", response(400, "Bad Request")},
        // Methods.
        {"POST /ping HTTP/1.1\r\nContent-Length: 0\r\n\r\n", response(405, "Method Not Allowed")},
        {"get /ping HTTP/1.1\r\n\r\n", response(405, "Method Not Allowed")},
        {"GET\t/ping HTTP/1.1\r\n\r\n", response(405, "Method Not Allowed")},
        {"GET", response(405, "Method Not Allowed")},
        {" GET /ping HTTP/1.1\r\n\r\n", response(405, "Method Not Allowed")},
        // Nothing sent: no answer at all.
        {"", ""},
    };
    // Half-closed, so that the requests without an empty line are complete at once.
    for (const RequestCase &c : cases) {
        SCOPED_TRACE("request \"" + c.request + "\"");
        EXPECT_EQ(exchange(server_.port(), c.request, true), c.expected);
    }
    EXPECT_FALSE(server_.wait(0ms)) << "the server stopped on its own";
}

// A client that connects and stays silent holds nobody up and is dropped after about a
// second, unanswered.
TEST_F(Server, SilentClientIsDroppedAfterAboutASecondAndHoldsNobody) {
    const auto connected = Clock::now();
    Fd silent = connect_to(server_.port());
    ASSERT_TRUE(silent);
    const int accepted = find_accepted(server_.port());
    ASSERT_GE(accepted, 0) << "the server never accepted the silent client";
    timeval timeout{};
    socklen_t len = sizeof timeout;
    ASSERT_EQ(getsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &timeout, &len), 0);
    EXPECT_EQ(timeout.tv_sec, 1);
    EXPECT_EQ(timeout.tv_usec, 0);

    // Answered while the silent client is still held, not after it was given up.
    EXPECT_EQ(exchange(server_.port(), "GET /ping HTTP/1.1\r\n\r\n"), response(200, "i am ok"));
    pollfd still_open{silent.get(), POLLIN, 0};
    EXPECT_EQ(poll(&still_open, 1, 0), 0) << "the silent client was dropped before the ping";
    EXPECT_EQ(read_all(silent.get()), "") << "the silent client was answered";
    const auto dropped = Clock::now() - connected;
    EXPECT_GE(dropped, 1s);
    EXPECT_LT(dropped, kWaitLimit);
}

// The listener's side of the same: a request that arrives in two pieces, cut anywhere.
TEST_F(Server, RequestSplitAnywhereIsAnsweredAsIfWhole) {
    const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (size_t cut = 1; cut < request.size(); ++cut) {
        SCOPED_TRACE(testing::Message() << "cut after " << cut << " bytes");
        Fd client = connect_to(server_.port());
        ASSERT_TRUE(client);
        ASSERT_TRUE(send_bytes(client.get(), request.substr(0, cut)));
        std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(send_bytes(client.get(), request.substr(cut)));
        EXPECT_EQ(read_all(client.get()), response(200, "i am ok"));
    }
}

TEST_F(Server, SocketsAreClosedOnExec) {
    Fd silent = connect_to(server_.port());
    ASSERT_TRUE(silent);
    const int accepted = find_accepted(server_.port());
    ASSERT_GE(accepted, 0);
    int listener = -1;
    for (int fd : sockets_on_port(server_.port()))
        if (is_listening(fd))
            listener = fd;
    ASSERT_GE(listener, 0);
    EXPECT_NE(fcntl(listener, F_GETFD) & FD_CLOEXEC, 0) << "listening socket";
    EXPECT_NE(fcntl(accepted, F_GETFD) & FD_CLOEXEC, 0) << "accepted connection";
}

TEST_F(Server, ShutdownRouteAnswersThenStops) {
    EXPECT_EQ(exchange(server_.port(), "GET /shutdown HTTP/1.1\r\n\r\n"),
              response(200, "Shutting down..."));
    EXPECT_EQ(server_.finish(), std::optional<int>(0));

    // The same with a query string, and on the same port straight away.
    ServerThread again;
    ASSERT_TRUE(again.start(server_.port()));
    EXPECT_EQ(exchange(again.port(), "GET /shutdown?now=1 HTTP/1.1\r\n\r\n"),
              response(200, "Shutting down..."));
    EXPECT_EQ(again.finish(), std::optional<int>(0));
}

TEST_F(Server, ShutdownFromAnotherThreadStopsAnIdleServer) {
    const auto begin = Clock::now();
    tts_shutdown();
    EXPECT_EQ(server_.finish(), std::optional<int>(0));
    EXPECT_LT(Clock::now() - begin, kWaitLimit);
}

TEST_F(Server, ShutdownFromASignalHandlerStopsTheServer) {
    install_handler(SIGUSR1, stop_on_signal);
    pthread_kill(server_.native_handle(), SIGUSR1);
    EXPECT_EQ(server_.finish(), std::optional<int>(0));
    std::signal(SIGUSR1, SIG_DFL);
}

// A signal that interrupts the server's accept or read loses neither the server nor the
// request being read.
TEST_F(Server, InterruptedCallsAreRetried) {
    install_handler(SIGUSR2, ignore_signal);
    pthread_kill(server_.native_handle(), SIGUSR2); // most likely waiting in accept
    EXPECT_EQ(exchange(server_.port(), "GET /version HTTP/1.1\r\n\r\n"),
              response(200, "1.0.0-c"));

    Fd client = connect_to(server_.port());
    ASSERT_TRUE(client);
    ASSERT_GE(find_accepted(server_.port()), 0);
    std::this_thread::sleep_for(50ms);              // let it enter its read
    pthread_kill(server_.native_handle(), SIGUSR2); // most likely waiting in recv
    ASSERT_TRUE(send_bytes(client.get(), "GET /ping HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(read_all(client.get()), response(200, "i am ok"));
    std::signal(SIGUSR2, SIG_DFL);
}

// --- Starting and stopping --------------------------------------------------------------------

TEST(ServerLifecycle, LogsItsLifeAndReturnsZero) {
    ServerThread server;
    int port = -1;
    std::optional<int> rc;
    const std::string log = capture_stderr([&] {
        if (!server.start())
            return;
        port = server.port();
        tts_shutdown();
        rc = server.finish();
    });
    ASSERT_EQ(rc, std::optional<int>(0)) << log;
    EXPECT_NE(log.find("TTS server listening on http://0.0.0.0:" + std::to_string(port) +
                       "\nEndpoints: /tts, /ping, /version, /shutdown\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(ends_with(log, "Server stopped.\n")) << log;
}

TEST(ServerLifecycle, StopWithNoServerRunningLeavesNoTrace) {
    tts_shutdown();
    server_stop();
    ServerThread server;
    ASSERT_TRUE(server.start());
    EXPECT_EQ(exchange(server.port(), "GET /ping HTTP/1.1\r\n\r\n"), response(200, "i am ok"));
    EXPECT_FALSE(server.wait(0ms));
}

TEST(ServerLifecycle, RestartsOnTheSamePortRightAfterAStop) {
    int port = 0; // the first round picks a free one
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round << ", port " << port);
        ServerThread server;
        ASSERT_TRUE(server.start(port));
        port = server.port();
        // The served connection, closed by the server first, stays in TIME_WAIT.
        EXPECT_EQ(exchange(port, "GET /version HTTP/1.1\r\n\r\n"), response(200, "1.0.0-c"));
        tts_shutdown();
        ASSERT_EQ(server.finish(), std::optional<int>(0));
    }
}

TEST(ServerLifecycle, TakenPortFailsAndLeavesNoDescriptor) {
    Fd holder(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(holder.get(), 1), 0);
    const int port = local_port(holder.get());

    expect_start_fails(port, "Failed to bind to port " + std::to_string(port) +
                                 " on 0.0.0.0: Address already in use");
}

// Ports are refused, not wrapped onto 16 bits (65536 would become "any free port").
TEST(ServerLifecycle, PortOutside16BitsIsRefused) {
    for (int port : {-1, 65536, 70000, -65536, 2147483647}) {
        SCOPED_TRACE(testing::Message() << "port " << port);
        expect_start_fails(port, "Failed to bind to port " + std::to_string(port) +
                                     ": it is outside 0-65535");
    }
}

TEST(ServerLifecycle, SigpipeStaysIgnoredAfterAFailedStart) {
    std::signal(SIGPIPE, SIG_DFL);
    capture_stderr([] { EXPECT_EQ(start_expecting_failure(-1), std::optional<int>(-1)); });
    struct sigaction current {};
    sigaction(SIGPIPE, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
}

// --- A real client ------------------------------------------------------------------------

bool have_curl() {
    int status = -1;
    test_util::run_output("curl --version >/dev/null 2>&1", &status);
    return status == 0;
}

// curl's view of one URL on the server: status code, then a blank line, then the body.
std::string curl_get(int port, const std::string &path_and_query) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path_and_query;
    return test_util::run_output("curl -s --noproxy '*' --max-time 10 -w '\\n%{http_code}' '" +
                                 url + "'");
}

TEST_F(Server, CurlSeesTheSameAnswers) {
    if (!have_curl())
        GTEST_SKIP() << "curl is not installed";
    const std::string url = "http://127.0.0.1:" + std::to_string(server_.port());
    EXPECT_EQ(test_util::run_output("curl -s -i --noproxy '*' --max-time 10 " + url + "/ping"),
              response(200, "i am ok"));
    const struct {
        const char *path;
        const char *expected;
    } cases[] = {
        {"/version", "1.0.0-c\n200"},
        {"/nowhere", "Not Found\n404"},
        {"/tts?text=", "TTS synthesis failed\n500"},
        {"/shutdown", "Shutting down...\n200"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(curl_get(server_.port(), c.path), c.expected);
    }
    EXPECT_EQ(server_.finish(), std::optional<int>(0));
}

// --- /tts with the echo voices ----------------------------------------------------------------

using Wav = test_util::wav_file;
using test_util::read_wav;

// What the echo model was fed, recovered from its normalised output: the ids, then
// input_lengths (= the id count N), the three scales and, with "sid", the speaker. The
// value N at a known place gives the gain the normaliser applied.
struct EchoInputs {
    float noise_scale, length_scale, noise_w, sid;
    float step; // one sample unit in input units: the precision of the above
};

std::optional<EchoInputs> echo_inputs(const Wav &wav, bool with_sid) {
    const size_t extra = with_sid ? 5 : 4;
    if (wav.samples.size() <= extra)
        return std::nullopt;
    const size_t n_ids = wav.samples.size() - extra;
    const double gain = wav.samples[n_ids] / static_cast<double>(n_ids);
    if (gain <= 0 || 2.0 / gain > 0.05) // too coarse to tell the inputs apart
        return std::nullopt;
    auto at = [&](size_t i) { return static_cast<float>(wav.samples[i] / gain); };
    return EchoInputs{at(n_ids + 1), at(n_ids + 2), at(n_ids + 3),
                      with_sid ? at(n_ids + 4) : -1.0f, static_cast<float>(2.0 / gain)};
}

// A server with one of the echo voices loaded; skipped while the engine cannot load it.
class VoiceServer : public testing::Test {
  protected:
    explicit VoiceServer(const char *voice) : model_(test_util::voice_path(voice)) {}

    void SetUp() override {
        tts_cleanup();
        int rc = -1;
        capture_stderr([&] { rc = tts_load_model(model_.c_str(), nullptr, nullptr); });
        if (rc != 0)
            GTEST_SKIP() << "the engine cannot load " << model_ << " yet";
        ASSERT_EQ(parse_model_config((model_ + ".json").c_str(), &config_), 0);
        ASSERT_TRUE(server_.start());
    }
    void TearDown() override {
        tts_shutdown();
        server_.finish();
        tts_cleanup();
    }

    // Asks for /tts with `query` and returns the answer.
    std::string tts(const std::string &query) {
        std::string answer;
        capture_stderr([&] {
            answer = exchange(server_.port(), "GET /tts" + query + " HTTP/1.1\r\n\r\n");
        });
        return answer;
    }

    std::string model_;
    voice_config config_{};
    ServerThread server_;
    test_util::TempDir dir_;
};

class EchoServer : public VoiceServer {
  protected:
    EchoServer() : VoiceServer("echo.onnx") {}
};

// Its own scales differ from 1.0, so that "the voice's length scale" is seen as such.
class EchoScalesServer : public VoiceServer {
  protected:
    EchoScalesServer() : VoiceServer("echo_scales.onnx") {}
};

class EchoSidServer : public VoiceServer {
  protected:
    EchoSidServer() : VoiceServer("echo_sid.onnx") {}
};

TEST_F(EchoServer, WritesTheWavAndAnswersItsName) {
    const std::string path = dir_.file("x.wav");
    ASSERT_EQ(tts("?text=Hello+there&fileName=" + path), response(200, path));
    const Wav wav = read_wav(path);
    ASSERT_TRUE(wav.ok) << wav.error;
    EXPECT_EQ(wav.sample_rate, config_.sample_rate);
    const std::optional<EchoInputs> fed = echo_inputs(wav, false);
    ASSERT_TRUE(fed);
    EXPECT_NEAR(fed->noise_scale, config_.noise_scale, fed->step);
    EXPECT_NEAR(fed->length_scale, config_.length_scale, fed->step);
    EXPECT_NEAR(fed->noise_w, config_.noise_w, fed->step);
}

TEST_F(EchoScalesServer, SpeedReachesTheModel) {
    ASSERT_NE(config_.length_scale, 1.0f);
    const struct {
        const char *speed;
        float length_scale; // < 0: the voice's own
    } cases[] = {{"2.0", 2.0f}, {"0.5", 0.5f}, {"1.0", -1}, {"abc", -1}, {"-2", -1}, {"0", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "speed=" << c.speed);
        const std::string path = dir_.file(std::string("speed_") + c.speed + ".wav");
        ASSERT_EQ(tts("?fileName=" + path + "&speed=" + c.speed), response(200, path));
        const Wav wav = read_wav(path);
        ASSERT_TRUE(wav.ok) << wav.error;
        const std::optional<EchoInputs> fed = echo_inputs(wav, false);
        ASSERT_TRUE(fed);
        EXPECT_NEAR(fed->length_scale, c.length_scale < 0 ? config_.length_scale : c.length_scale,
                    fed->step);
    }
}

TEST_F(EchoSidServer, SpeakerReachesTheModel) {
    const struct {
        const char *speaker;
        float sid;
    } cases[] = {{"2", 2}, {"0", 0}, {"abc", 0}, {"%33", 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "speaker=" << c.speaker);
        const std::string path = dir_.file("speaker.wav");
        ASSERT_EQ(tts("?text=Hi&fileName=" + path + "&speaker=" + c.speaker), response(200, path));
        const Wav wav = read_wav(path);
        ASSERT_TRUE(wav.ok) << wav.error;
        const std::optional<EchoInputs> fed = echo_inputs(wav, true);
        ASSERT_TRUE(fed);
        EXPECT_NEAR(fed->sid, c.sid, fed->step);
    }
}

// Regression: the name was cut to 511 bytes, so that ".../notes.txt.wav" overwrote
// ".../notes.txt" and the answer was 200.
TEST_F(EchoServer, NameTooLongIsRefusedAndTheFileItWouldBeCutToIsUntouched) {
    std::string dir = dir_.path();
    while (dir.size() < 440) { // deep enough, each part shorter than a file name may be
        dir += "/" + std::string(60, 'd');
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
    }
    const std::string stem = dir + "/" + std::string(506 - dir.size(), 'n');
    const std::string kept = stem + ".txt"; // 511 bytes: where the cut name led
    ASSERT_EQ(kept.size(), 511u);
    test_util::write_file(kept, "notes");
    EXPECT_EQ(tts("?text=Hi&fileName=" + kept + ".wav"), response(400, "Bad Request"));
    EXPECT_EQ(test_util::read_file(kept), "notes");
    EXPECT_FALSE(test_util::file_exists(kept + ".wav"));
    // Its 511 bytes alone are a name that fits, and are written whole.
    EXPECT_EQ(tts("?text=Hi&fileName=" + kept), response(200, kept));
    EXPECT_TRUE(read_wav(kept).ok);
}

TEST_F(EchoServer, EmptyTextFailsWithoutWritingAFile) {
    const std::string path = dir_.file("empty.wav");
    EXPECT_EQ(tts("?text=&fileName=" + path), response(500, "TTS synthesis failed"));
    EXPECT_FALSE(test_util::file_exists(path));
}

TEST_F(EchoServer, DefaultsWriteOutputWavInTheWorkingDirectory) {
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    const std::string answer = tts("");
    const bool written = test_util::file_exists(dir_.file("output.wav"));
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(answer, response(200, "output.wav"));
    EXPECT_TRUE(written);
    EXPECT_TRUE(read_wav(dir_.file("output.wav")).ok);
}

TEST_F(EchoServer, CurlWritesAWav) {
    if (!have_curl())
        GTEST_SKIP() << "curl is not installed";
    const std::string path = dir_.file("curl.wav");
    std::string got;
    capture_stderr([&] { got = curl_get(server_.port(), "/tts?text=Hello+there&fileName=" + path); });
    EXPECT_EQ(got, path + "\n200");
    const Wav wav = read_wav(path);
    EXPECT_TRUE(wav.ok) << wav.error;
    EXPECT_EQ(curl_get(server_.port(), "/shutdown"), "Shutting down...\n200");
    EXPECT_EQ(server_.finish(), std::optional<int>(0));
}

} // namespace
