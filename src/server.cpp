#include "server.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr size_t kRequestSize = 8192; // one receive of at most kRequestSize - 1 bytes
constexpr size_t kTextSize = 4096;
constexpr size_t kFileNameSize = 512;
constexpr size_t kNumberSize = 32; // speed and speaker, as text
constexpr size_t kHeaderSize = 512;
constexpr int kBacklog = 5;
constexpr int kMaxPort = 65535;
constexpr time_t kReceiveTimeoutSeconds = 1;
// Before a close, what the client still sends is read and dropped for at most this long
// and this much: closing with unread input resets the connection, and the reset can destroy
// the answer before the client has read it.
constexpr std::chrono::milliseconds kDrainTime{100};
constexpr size_t kDrainBytes = 1 << 20;

const char kHeaderTemplate[] = "HTTP/1.1 %d OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
                               "Connection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n";

// Cleared from any thread or a signal handler, so it must be lock-free.
std::atomic<int> g_server_running{0};
static_assert(std::atomic<int>::is_always_lock_free, "g_server_running must be lock-free");

int g_server_socket = -1;

// Closes the descriptor it owns on every way out of a scope.
class unique_fd {
  public:
    explicit unique_fd(int fd = -1) noexcept : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// Sends all len bytes unless the peer is gone. MSG_NOSIGNAL keeps a vanished peer from
// raising SIGPIPE even in a host that restored the default disposition.
void send_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        const ssize_t sent = ::send(fd, data, len, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return;
        data += sent;
        len -= static_cast<size_t>(sent);
    }
}

void set_receive_timeout(int fd) {
    struct timeval timeout = {};
    timeout.tv_sec = kReceiveTimeoutSeconds;
    timeout.tv_usec = 0;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// Decodes "+" and "%XX" in place. The two characters after "%" go through strtol as they
// stand, sign and white space included, and only the low byte is kept; a 0 byte ends the
// value.
void url_decode_in_place(char *s) {
    char *write = s;
    const char *read = s;
    while (*read != '\0') {
        if (*read == '+') {
            *write++ = ' ';
            ++read;
            continue;
        }
        if (*read == '%' && read[1] != '\0' && read[2] != '\0') {
            const char hex[3] = {read[1], read[2], '\0'};
            const unsigned long value = static_cast<unsigned long>(std::strtol(hex, nullptr, 16));
            const unsigned char byte = static_cast<unsigned char>(value & 0xFFu);
            if (byte == 0)
                break;
            *write++ = static_cast<char>(byte);
            read += 3;
            continue;
        }
        *write++ = *read++;
    }
    *write = '\0';
}

void handle_tts(int fd, const char *query) {
    // The defaults; aggregate initialisation zero-fills the rest of each buffer.
    char text[kTextSize] = "Hello world.";
    char file_name[kFileNameSize] = "output.wav";
    char speed_text[kNumberSize] = "1.0";
    char speaker_text[kNumberSize] = "-1";

    get_query_param(query, "text", text, static_cast<int>(sizeof text));
    get_query_param(query, "fileName", file_name, static_cast<int>(sizeof file_name));
    get_query_param(query, "speed", speed_text, static_cast<int>(sizeof speed_text));
    get_query_param(query, "speaker", speaker_text, static_cast<int>(sizeof speaker_text));

    const float speed = std::strtof(speed_text, nullptr);
    const int speaker = static_cast<int>(std::strtol(speaker_text, nullptr, 10));
    std::fprintf(stderr, "[TTS] text=\"%s\" file=\"%s\" speed=%.2f speaker=%d\n", text, file_name,
                 static_cast<double>(speed), speaker);

    if (tts_to_file(text, file_name, speaker, speed) != 0) {
        send_response(fd, 500, "TTS synthesis failed");
        return;
    }
    send_response(fd, 200, file_name);
}

} // namespace

void send_response(int fd, int status, const char *body) {
    if (body == nullptr)
        body = "";
    const size_t body_len = std::strlen(body);

    char header[kHeaderSize];
    const int len = std::snprintf(header, sizeof header, kHeaderTemplate, status, "text/plain",
                                  body_len);
    if (len < 0 || static_cast<size_t>(len) >= sizeof header) {
        std::fprintf(stderr, "Response header too long for status %d\n", status);
        return;
    }

    // One send where it fits, so that the body does not wait behind the header for an
    // acknowledgement (the answers are at most a file name long).
    char response[kHeaderSize + kFileNameSize];
    if (static_cast<size_t>(len) + body_len <= sizeof response) {
        std::memcpy(response, header, static_cast<size_t>(len));
        std::memcpy(response + len, body, body_len);
        send_all(fd, response, static_cast<size_t>(len) + body_len);
        return;
    }
    send_all(fd, header, static_cast<size_t>(len));
    if (body_len > 0)
        send_all(fd, body, body_len);
}

namespace {

// Ends the answer and lets the client finish sending before the descriptor is closed.
void finish_connection(int fd) {
    // Nothing unread (the common case): the close is a plain one and costs no wait.
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0)
        return;
    (void)::shutdown(fd, SHUT_WR);
    char scratch[4096];
    size_t drained = 0;
    const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
    while (drained < kDrainBytes) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        struct pollfd pending = {fd, POLLIN, 0};
        const int ready = ::poll(&pending, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            return;
        if (ready <= 0)
            continue;
        const ssize_t got = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
            return; // the client has closed its side, or the connection is gone
        if (got > 0)
            drained += static_cast<size_t>(got);
    }
}

} // namespace

void get_query_param(const char *query, const char *name, char *out, int out_size) {
    if (query == nullptr || name == nullptr || out == nullptr || out_size <= 0)
        return;
    const size_t name_len = std::strlen(name);
    const size_t capacity = static_cast<size_t>(out_size) - 1;

    const char *param = query;
    while (*param != '\0') {
        const char *end = std::strchr(param, '&');
        if (end == nullptr)
            end = param + std::strlen(param);
        const size_t param_len = static_cast<size_t>(end - param);

        if (param_len > name_len && std::memcmp(param, name, name_len) == 0 &&
            param[name_len] == '=') {
            const char *value = param + name_len + 1;
            size_t value_len = static_cast<size_t>(end - value);
            if (value_len > capacity)
                value_len = capacity;
            std::memcpy(out, value, value_len);
            out[value_len] = '\0';
            url_decode_in_place(out);
            return;
        }
        param = (*end == '&') ? end + 1 : end;
    }
}

void handle_request(int fd) {
    char request[kRequestSize] = {};
    ssize_t received;
    do {
        received = ::recv(fd, request, sizeof request - 1, 0);
    } while (received < 0 && errno == EINTR);
    if (received <= 0)
        return;
    request[received] = '\0';

    if (std::strncmp(request, "GET ", 4) != 0) {
        send_response(fd, 405, "Method Not Allowed");
        return;
    }

    // The target runs to the first space anywhere after the method, not only on the
    // request line.
    char *target = request + 4;
    char *space = std::strchr(target, ' ');
    if (space == nullptr) {
        send_response(fd, 400, "Bad Request");
        return;
    }
    *space = '\0';

    const char *query = nullptr;
    if (char *mark = std::strchr(target, '?')) {
        *mark = '\0';
        query = mark + 1;
    }

    if (std::strcmp(target, "/ping") == 0) {
        send_response(fd, 200, "i am ok");
        return;
    }
    if (std::strcmp(target, "/version") == 0) {
        send_response(fd, 200, "1.0.0-c");
        return;
    }
    if (std::strcmp(target, "/shutdown") == 0) {
        send_response(fd, 200, "Shutting down...");
        g_server_running.store(0);
        return;
    }
    if (std::strcmp(target, "/tts") == 0) {
        handle_tts(fd, query);
        return;
    }
    send_response(fd, 404, "Not Found");
}

int server_start(int port) {
    // Writes to vanished peers must fail, not kill the host; never restored.
    std::signal(SIGPIPE, SIG_IGN);

    unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) {
        std::fputs("Failed to create socket\n", stderr);
        return -1;
    }
    g_server_socket = listener.get();
    // Declared after the listener, so it runs first: g_server_socket never names a closed
    // descriptor, on any way out.
    struct forget_server_socket {
        ~forget_server_socket() { g_server_socket = -1; }
    } forget;

    const int reuse = 1;
    (void)::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);

    // A port outside 16 bits is refused rather than wrapped onto another port.
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (port < 0 || port > kMaxPort ||
        ::bind(listener.get(), reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "Failed to bind to port %d\n", port);
        return -1;
    }

    if (::listen(listener.get(), kBacklog) != 0) {
        std::fputs("Failed to listen\n", stderr);
        return -1;
    }

    std::fprintf(stderr, "TTS server listening on http://0.0.0.0:%d\n", port);
    std::fputs("Endpoints: /tts, /ping, /version, /shutdown\n", stderr);

    // A stop requested before this point is overwritten, as documented.
    g_server_running.store(1);
    while (g_server_running.load() != 0) {
        // The timeout bounds each wait in accept, so a cleared flag is seen within about a
        // second. An accept that fails at once (EMFILE, ...) is simply tried again.
        set_receive_timeout(listener.get());
        unique_fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection)
            continue;
        // A client that connects and sends nothing holds the loop for at most this long,
        // whether or not the platform passes the listener's timeout on.
        set_receive_timeout(connection.get());
        handle_request(connection.get());
        finish_connection(connection.get());
    }

    listener.reset();
    std::fputs("Server stopped.\n", stderr);
    return 0;
}

void server_stop(void) { g_server_running.store(0); }

int tts_start_server(int port) { return server_start(port); }

void tts_shutdown(void) { server_stop(); }

// Temporary until the options are implemented.
tts_server_options tts_server_default_options(void) { return {nullptr, nullptr, 1}; }
int tts_server_set_options(const tts_server_options *) { return -1; }
