// SPDX-License-Identifier: GPL-3.0-or-later
// Loopback sockets for the tests that talk to the server: an owning descriptor, clients with
// time limits, the exact answers, and the listener in a thread of the test process.
#ifndef BRIMLARK_SOCKET_UTIL_H
#define BRIMLARK_SOCKET_UTIL_H

#include "brimlark.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace socket_util {

using Clock = std::chrono::steady_clock;

// Generous: every "about a second" is checked against this, and no client waits longer.
inline constexpr std::chrono::seconds kWaitLimit{5};

// Closes the descriptor at the end of the scope, so that no failed assertion leaks one.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// SO_RCVTIMEO or SO_SNDTIMEO: a blocked read or write gives up after `limit`.
inline void set_timeout(int fd, int option, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

inline sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// The port a socket is bound to, or -1.
inline int local_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return -1;
    return ntohs(addr.sin_port);
}

// A port that was free on all interfaces a moment ago: bind port 0 and see what came. All
// interfaces, because the server listens on all of them. -1 if there is none.
inline int free_port() {
    Fd probe(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(probe.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return -1;
    return local_port(probe.get());
}

// A client connected to 127.0.0.1:port whose connect, reads and writes give up after `limit`,
// so that a server that hangs fails the test instead of holding it. No small-segment delay.
inline Fd connect_to(int port, std::chrono::milliseconds limit = kWaitLimit) {
    Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr = loopback(port);
    set_timeout(fd.get(), SO_SNDTIMEO, limit);
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return Fd();
    set_timeout(fd.get(), SO_RCVTIMEO, limit);
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// All of `bytes`, across short sends; false once the peer is gone. MSG_NOSIGNAL: a peer that
// closed gives EPIPE, not a SIGPIPE that ends the test program.
inline bool send_bytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Closing with SO_LINGER at zero sends a reset instead of the orderly end.
inline void reset_connection(Fd &fd) {
    linger abort_on_close{1, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    fd.reset();
}

// Everything the peer sends until it closes, resets, the read times out, or `limit` came.
inline std::string read_all(int fd, size_t limit = 1u << 20) {
    std::string out;
    char buf[4096];
    while (out.size() < limit) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// One request on a fresh connection: send it, shut the sending side when `half_close`, read
// the whole answer. An empty request always half-closes, so that the server sees a client
// that sent nothing at once rather than waiting for a silent one (connect_to makes those).
inline std::string exchange(int port, std::string_view request, bool half_close = false,
                            std::chrono::milliseconds limit = kWaitLimit) {
    Fd client = connect_to(port, limit);
    if (!client)
        return "<connect failed>";
    if (!send_bytes(client.get(), request))
        return "<send failed>";
    if (half_close || request.empty())
        shutdown(client.get(), SHUT_WR);
    return read_all(client.get());
}

// The exact bytes of every answer, written out independently of the server's code.
inline std::string response(int status, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) + " OK\r\nContent-Type: text/plain\r\n" +
           "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n" + std::string(body);
}

// How many descriptors this process holds: what a leak changes.
inline int open_descriptors() {
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr)
            ++count;
        closedir(dir);
    }
    return count;
}

// Runs tts_start_server in its own thread; start() returns once /ping answers. Whatever way
// the test ends, the destructor stops the server, so that the next test finds the port free.
class ServerThread {
  public:
    ServerThread() = default;
    ServerThread(const ServerThread &) = delete;
    ServerThread &operator=(const ServerThread &) = delete;
    ~ServerThread() {
        if (!thread_.joinable())
            return;
        if (!wait(std::chrono::milliseconds(0))) {
            tts_shutdown();
            if (!wait(kWaitLimit)) {
                ADD_FAILURE() << "server on port " << port_ << " did not stop";
                thread_.detach();
                return;
            }
        }
        thread_.join();
    }

    // Starts on `port`, or on a free one (a few tries, in case another process takes it).
    testing::AssertionResult start(int port = 0) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = port > 0 ? port : free_port();
            launch();
            if (ready())
                return testing::AssertionSuccess();
            if (!wait(std::chrono::milliseconds(0)))
                return testing::AssertionFailure() << "server on " << port_ << " never answered";
            thread_.join();
            if (port > 0)
                break;
        }
        return testing::AssertionFailure() << "server could not start on port " << port_;
    }

    int port() const { return port_; }
    bool running() const { return thread_.joinable(); }
    std::thread::native_handle_type native_handle() { return thread_.native_handle(); }

    // The result of tts_start_server once it has returned within `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        if (!result_.valid() || result_.wait_for(limit) != std::future_status::ready)
            return std::nullopt;
        return result_.get();
    }

    // Waits for the server to return and joins it; nullopt if it is still running.
    std::optional<int> finish(std::chrono::milliseconds limit = kWaitLimit) {
        std::optional<int> rc = wait(limit);
        if (rc && thread_.joinable())
            thread_.join();
        return rc;
    }

  private:
    void launch() {
        std::promise<int> promise;
        result_ = promise.get_future().share();
        thread_ = std::thread([p = std::move(promise), port = port_]() mutable {
            p.set_value(tts_start_server(port));
        });
    }

    // Until /ping answers exactly; false once the server has returned or after kWaitLimit.
    bool ready() {
        const auto deadline = Clock::now() + kWaitLimit;
        while (Clock::now() < deadline) {
            if (wait(std::chrono::milliseconds(0)))
                return false;
            if (exchange(port_, "GET /ping HTTP/1.1\r\n\r\n") == response(200, "i am ok"))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::thread thread_;
    std::shared_future<int> result_;
    int port_ = -1;
};

} // namespace socket_util

#endif
