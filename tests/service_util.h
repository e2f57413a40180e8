// SPDX-License-Identifier: GPL-3.0-or-later
// The speech service as a subprocess for the tests: started on a free port with the test
// voices, its log collected, stopped with SIGTERM; and a small HTTP/1.1 client over raw
// sockets that undoes the chunked encoding.
#ifndef BRIMLARK_SERVICE_UTIL_H
#define BRIMLARK_SERVICE_UTIL_H

#include "socket_util.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace service_util {

using socket_util::Clock;

// Generous, for a loaded two-core machine and the sanitizer build.
inline constexpr std::chrono::seconds kStartLimit{60};
inline constexpr std::chrono::seconds kStopLimit{30};

// A directory of voices for --voices: links to the build's echo voices, a multi-speaker
// voice and the demo voice, which makes audible tones and takes a while for long texts.
inline std::string voice_dir(const test_util::TempDir &dir) {
    for (const char *v : {"echo", "echo_sid", "multi"})
        EXPECT_TRUE(test_util::link_voice(dir, v, v));
    EXPECT_TRUE(test_util::link_voice(dir, "demo", "demo/demo"));
    return dir.path();
}

class Service {
  public:
    Service() = default;
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;
    ~Service() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable())
            reader_.join();
    }

    // Runs `brimlark serve --port 0 ARGS...` (with `env` added) and waits for its
    // "listening on" line.
    testing::AssertionResult start(const std::vector<std::string> &args,
                                   const std::vector<std::string> &env = {}) {
        int err[2];
        if (pipe2(err, O_CLOEXEC) != 0)
            return testing::AssertionFailure() << "pipe failed";
        pid_ = fork();
        if (pid_ == 0) {
            dup2(err[1], 2);
            for (const auto &e : env)
                putenv(const_cast<char *>(e.c_str()));
            std::vector<const char *> argv = {BRIMLARK_CLI, "serve", "--port", "0"};
            for (const auto &a : args)
                argv.push_back(a.c_str());
            argv.push_back(nullptr);
            execv(BRIMLARK_CLI, const_cast<char *const *>(argv.data()));
            _exit(127);
        }
        close(err[1]);
        reader_ = std::thread([this, fd = err[0]] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                log_.append(buf, static_cast<size_t>(n));
            }
            close(fd);
        });
        const auto until = Clock::now() + kStartLimit;
        while (Clock::now() < until) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                const size_t at = log_.find("listening on http://");
                if (at != std::string::npos) {
                    const size_t colon = log_.find(':', at + 20);
                    port_ = std::atoi(log_.c_str() + colon + 1);
                    return testing::AssertionSuccess();
                }
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return testing::AssertionFailure() << "serve exited early:\n" << log();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return testing::AssertionFailure() << "serve did not start:\n" << log();
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }

    std::string log() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }

    // Waits for `text` in the log, which a request's line reaches just after its answer.
    bool wait_for_log(const std::string &text) const {
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (log().find(text) == std::string::npos) {
            if (Clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // SIGTERM, then the exit status (-1 if it had to be killed).
    int stop() {
        if (pid_ <= 0)
            return -1;
        kill(pid_, SIGTERM);
        return wait_exit();
    }

    int wait_exit() {
        const auto until = Clock::now() + kStopLimit;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        if (reader_.joinable())
            reader_.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::string log_;
};

struct Response {
    int status = 0; // 0: no answer came
    mutable std::map<std::string, std::string> headers; // names in lower case; [] on a const one
    std::string body;                            // without the chunked framing
    bool complete = false;                       // the chunked body ended properly
};

inline std::string lower(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

inline Response parse_response(const std::string &raw) {
    Response r;
    const size_t end = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
        return r;
    r.status = std::atoi(raw.c_str() + 9);
    size_t at = raw.find("\r\n") + 2;
    while (at < end) {
        const size_t eol = raw.find("\r\n", at);
        const std::string line = raw.substr(at, eol - at);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ')
                ++v;
            r.headers[lower(line.substr(0, colon))] = line.substr(v);
        }
        at = eol + 2;
    }
    const std::string body = raw.substr(end + 4);
    if (lower(r.headers["transfer-encoding"]) != "chunked") {
        r.body = body;
        r.complete = !r.headers.count("content-length") ||
                     body.size() == std::stoul(r.headers["content-length"]);
        return r;
    }
    size_t p = 0;
    while (p < body.size()) {
        const size_t eol = body.find("\r\n", p);
        if (eol == std::string::npos)
            break;
        const size_t n = std::stoul(body.substr(p, eol - p), nullptr, 16);
        if (n == 0) {
            r.complete = true;
            break;
        }
        if (eol + 2 + n > body.size())
            break;
        r.body.append(body, eol + 2, n);
        p = eol + 2 + n + 2;
    }
    return r;
}

inline std::string request_text(const std::string &method, const std::string &path,
                                const std::string &body = {},
                                const std::vector<std::string> &headers = {},
                                const std::string &content_type = "application/json") {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto &h : headers)
        r += h + "\r\n";
    if (!body.empty() || method == "POST") {
        if (!content_type.empty())
            r += "Content-Type: " + content_type + "\r\n";
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return r + "\r\n" + body;
}

// A request sent on a fresh connection, its answer left to the caller; an empty descriptor
// when the connection or the sending failed.
inline socket_util::Fd send_request(int port, const std::string &request,
                                    std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
    socket_util::Fd client = socket_util::connect_to(port, limit);
    if (!client || !socket_util::send_bytes(client.get(), request))
        return socket_util::Fd();
    return client;
}

// One request on its own connection, read to the end.
inline Response http(int port, const std::string &method, const std::string &path,
                     const std::string &body = {}, const std::vector<std::string> &headers = {},
                     const std::string &content_type = "application/json") {
    socket_util::Fd client = send_request(port, request_text(method, path, body, headers, content_type));
    if (!client)
        return {};
    return parse_response(socket_util::read_all(client.get(), 1u << 30));
}

inline Response speech(int port, const std::string &json,
                       const std::vector<std::string> &headers = {}) {
    return http(port, "POST", "/v1/audio/speech", json, headers);
}

// An Ogg stream with its serial number and page checksums zeroed: libsndfile picks a random
// serial for each stream, the rest is the same for the same audio.
inline std::string without_ogg_serial(std::string ogg) {
    for (size_t at = 0; at + 27 <= ogg.size() && ogg.compare(at, 4, "OggS") == 0;) {
        std::fill(ogg.begin() + at + 14, ogg.begin() + at + 18, '\0');
        std::fill(ogg.begin() + at + 22, ogg.begin() + at + 26, '\0');
        const size_t segments = static_cast<unsigned char>(ogg[at + 26]);
        size_t body = 0;
        for (size_t i = 0; i < segments && at + 27 + i < ogg.size(); ++i)
            body += static_cast<unsigned char>(ogg[at + 27 + i]);
        at += 27 + segments + body;
    }
    return ogg;
}

// Standard base64 (with or without padding) to bytes; stops at the first character outside it.
inline std::string decode_base64(const std::string &text) {
    static const std::string kTable =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int have = 0;
    for (char c : text) {
        const size_t v = kTable.find(c);
        if (v == std::string::npos)
            break;
        bits = bits << 6 | static_cast<uint32_t>(v);
        if ((have += 6) >= 8) {
            have -= 8;
            out += static_cast<char>((bits >> have) & 0xFF);
        }
    }
    return out;
}

// "This is sentence 1. This is sentence 2. ..."
inline std::string sentences(int count, const std::string &word = "sentence") {
    std::string text;
    for (int i = 1; i <= count; ++i)
        text += "This is " + word + " " + std::to_string(i) + ". ";
    return text;
}

} // namespace service_util

#endif
