// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench_http.h"

#include "bench_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace {

constexpr size_t kReceiveBufferSize = 65536;

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

} // namespace

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before the return, so the port is not reserved: use it soon.
int bench_free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

int bench_connect_loopback(int port, double timeout_seconds) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // timeval needs whole seconds and microseconds apart: 2.5 becomes 2 and 500000. A timeout of 0
    // would mean waiting without limit.
    double whole = 0.0;
    const double fraction = std::modf(timeout_seconds, &whole);
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(whole);
    timeout.tv_usec = static_cast<suseconds_t>(fraction * 1e6);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const sockaddr_in addr = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool bench_send_all(int fd, const std::string &bytes) {
    // MSG_NOSIGNAL turns a peer's early close into an error from send; otherwise SIGPIPE could end
    // the whole benchmark.
    return bench_move_all(bytes.data(), bytes.size(), [fd](const char *p, size_t n) {
        return ::send(fd, p, n, MSG_NOSIGNAL);
    });
}

std::string bench_get_request(const std::string &path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

bench_http_reply bench_http_exchange(int port, const std::string &request,
                                     double timeout_seconds, size_t keep) {
    bench_http_reply r;
    // The clock starts before the connect, so first_byte includes connecting and sending.
    const double t0 = bench_now();
    const int fd = bench_connect_loopback(port, timeout_seconds);
    if (fd < 0)
        return r;
    if (!bench_send_all(fd, request)) {
        ::close(fd);
        return r;
    }
    char buf[kReceiveBufferSize];
    bool ended = false;
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Only an orderly close (n == 0) counts as the end; a timeout or a reset gives n < 0 and
        // leaves ended false.
        ended = n == 0;
        if (n <= 0)
            break;
        if (r.bytes == 0)
            r.first_byte = bench_now() - t0;
        // With keep 16, chunks of 10 and 500 bytes add 10 and then 6; later bytes are only
        // counted.
        if (r.head.size() < keep)
            r.head.append(buf, std::min(static_cast<size_t>(n), keep - r.head.size()));
        r.bytes += static_cast<size_t>(n);
    }
    ::close(fd);
    // The status test needs 12 bytes of head, so a keep below 12 can never give ok.
    r.ok = ended && r.head.compare(0, 12, "HTTP/1.1 200") == 0;
    return r;
}

pid_t bench_nginx_start(const std::string &dir, const std::string &http, std::string *error) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = "cannot make the directory " + dir + " for nginx";
        return -1;
    }
    const std::string conf = dir + "/nginx.conf";
    // "daemon off" keeps nginx in the foreground, so the spawned pid stays that of its master.
    // Started as root, nginx would otherwise run its worker as an unprivileged user, who may lack
    // access to dir.
    const std::string text = "worker_processes 1;\n"
                             "daemon off;\n" +
                             std::string(::geteuid() == 0 ? "user root;\n" : "") +
                             "pid " + dir + "/nginx.pid;\n"
                             "error_log " + dir + "/error.log;\n"
                             "events { worker_connections 1024; }\n"
                             "http {\n"
                             "    access_log off;\n"
                             "    client_body_temp_path " + dir + "/body;\n"
                             "    proxy_temp_path " + dir + "/proxy;\n"
                             "    fastcgi_temp_path " + dir + "/fastcgi;\n"
                             "    uwsgi_temp_path " + dir + "/uwsgi;\n"
                             "    scgi_temp_path " + dir + "/scgi;\n" +
                             http + "}\n";
    if (!bench_write_file(conf, text.data(), text.size())) {
        *error = "cannot write " + conf;
        return -1;
    }
    // -e covers messages logged before the configuration is read.
    const pid_t pid = bench_spawn({"nginx", "-p", dir, "-c", conf, "-e", dir + "/error.log"});
    if (pid < 0)
        *error = "cannot start nginx";
    return pid;
}
