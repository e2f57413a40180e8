// SPDX-License-Identifier: GPL-3.0-or-later
#include "server.h"

#include "raii.h"

#include "log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kRequestSize = 8192; // a request is read up to kRequestSize - 1 bytes
constexpr size_t kTextSize = 4096;
constexpr size_t kFileNameSize = 512;
constexpr size_t kNumberSize = 32; // speed and speaker, as text
constexpr size_t kHeaderSize = 512;
constexpr int kMaxPort = 65535;
constexpr time_t kReceiveTimeoutSeconds = 1;
// A connection whose request is incomplete is given up after this long without a byte, or
// this long in all; what has come by then is answered as the request.
constexpr std::chrono::milliseconds kReceiveTimeout{kReceiveTimeoutSeconds * 1000};
constexpr std::chrono::milliseconds kRequestDeadline{2000};
// Connections held open while their requests come in. When all are taken, a new client
// takes the place of the oldest one that has sent nothing yet; with none such, new
// clients wait in the listen backlog.
constexpr size_t kMaxConnections = 256;
// The longest wait in poll, so that a stop request is seen within about a second.
constexpr std::chrono::milliseconds kStopCheck{500};
// How long accepting pauses when the process is out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptPause{100};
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

// What tts_server_set_options chose, checked and canonical.
struct server_settings {
    in_addr_t address = htonl(INADDR_ANY);
    std::string address_text = "0.0.0.0";
    std::string output_dir; // a real path; empty: fileName may be any path
    bool allow_shutdown = true;
};

std::mutex g_settings_mutex;
server_settings g_settings;

server_settings current_settings() {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    return g_settings;
}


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

int milliseconds_until(Clock::time_point when, Clock::time_point now) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// One request as it comes in: read until the end of its header (an empty line; a bare LF
// ends a line too), a full buffer, the end of the client's input, kReceiveTimeout without
// a byte or kRequestDeadline in all. Never waits itself.
class request_reader {
  public:
    enum class state { reading, complete, gone };

    explicit request_reader(Clock::time_point now) : started_(now), last_input_(now) {}

    // Takes what has arrived on fd.
    state read_from(int fd, Clock::time_point now) {
        while (len_ < kRequestSize - 1) {
            const ssize_t got = ::recv(fd, buf_ + len_, kRequestSize - 1 - len_, MSG_DONTWAIT);
            if (got > 0) {
                // The end may straddle two reads: look again at the last two bytes before.
                const size_t from = len_ >= 2 ? len_ - 2 : 0;
                len_ += static_cast<size_t>(got);
                last_input_ = now;
                if (header_ends(buf_ + from, len_ - from))
                    return state::complete;
                continue;
            }
            if (got == 0)
                return len_ > 0 ? state::complete : state::gone;
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return state::reading;
            return state::gone; // reset or another error: nobody to answer
        }
        return state::complete;
    }

    // reading, until a time limit has passed: then what came is the request.
    state expire(Clock::time_point now) const {
        if (now < wake_time())
            return state::reading;
        return len_ > 0 ? state::complete : state::gone;
    }

    bool silent() const { return len_ == 0; }
    Clock::time_point started() const { return started_; }

    Clock::time_point wake_time() const {
        return std::min(last_input_ + kReceiveTimeout, started_ + kRequestDeadline);
    }

    const char *data() const { return buf_; }
    size_t size() const { return len_; }

  private:
    static bool header_ends(const char *data, size_t len) {
        return ::memmem(data, len, "\n\n", 2) != nullptr ||
               ::memmem(data, len, "\n\r\n", 3) != nullptr;
    }

    char buf_[kRequestSize];
    size_t len_ = 0;
    Clock::time_point started_;
    Clock::time_point last_input_;
};

// Decodes len bytes of raw (no NUL among them) into out: "+" and "%XX". The two characters
// after "%" go through strtol as they stand, sign and white space included, and only the
// low byte is kept; a 0 byte ends the value; a "%" with fewer than two characters after it
// stays. out may be raw itself. False, with out unspecified, when the decoded value and its
// NUL do not fit in out_size bytes.
bool url_decode(const char *raw, size_t len, char *out, size_t out_size) {
    size_t written = 0;
    size_t read = 0;
    while (read < len) {
        char c = raw[read];
        if (c == '+') {
            c = ' ';
            ++read;
        } else if (c == '%' && read + 2 < len) {
            const char hex[3] = {raw[read + 1], raw[read + 2], '\0'};
            const unsigned long value = static_cast<unsigned long>(std::strtol(hex, nullptr, 16));
            const unsigned char byte = static_cast<unsigned char>(value & 0xFFu);
            if (byte == 0)
                break;
            c = static_cast<char>(byte);
            read += 3;
        } else {
            ++read;
        }
        if (written + 1 >= out_size)
            return false;
        out[written++] = c;
    }
    if (out_size == 0)
        return false;
    out[written] = '\0';
    return true;
}

// The raw value of the first "name=" parameter of query (which may be null).
bool find_query_value(const char *query, const char *name, const char **value, size_t *len) {
    if (query == nullptr || name == nullptr)
        return false;
    const size_t name_len = std::strlen(name);
    const char *param = query;
    while (*param != '\0') {
        const char *end = std::strchr(param, '&');
        if (end == nullptr)
            end = param + std::strlen(param);
        const size_t param_len = static_cast<size_t>(end - param);
        if (param_len > name_len && std::memcmp(param, name, name_len) == 0 &&
            param[name_len] == '=') {
            *value = param + name_len + 1;
            *len = static_cast<size_t>(end - *value);
            return true;
        }
        param = (*end == '&') ? end + 1 : end;
    }
    return false;
}

// Decodes the parameter into out when it is there; false (logged) when it does not fit,
// so that a value is never cut into another one.
bool decode_whole_param(const char *query, const char *name, char *out, size_t out_size) {
    const char *value = nullptr;
    size_t len = 0;
    if (!find_query_value(query, name, &value, &len))
        return true;
    if (url_decode(value, len, out, out_size))
        return true;
    log_error("[TTS] %s is longer than %zu bytes: request refused", name, out_size - 1);
    return false;
}

// The value as it goes into a log line: control bytes, '"' and '\' escaped, so that a
// client can neither start a line of its own nor close the quotes around its value.
std::string log_escape(const char *s) {
    std::string out;
    for (; *s != '\0'; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char esc[5];
                std::snprintf(esc, sizeof esc, "\\x%02x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

bool is_inside(const std::string &path, const std::string &dir) {
    if (dir == "/")
        return path[0] == '/';
    return path == dir || (path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// Where the route writes file_name: 0 with *path set, or the status to answer. With an
// output directory the name must be relative and stay inside it, symbolic links followed.
// Whatever exists there already must be a regular file, so that writing cannot block on a
// pipe or a device or replace one.
int output_path(const char *file_name, const server_settings &settings, std::string *path) {
    const std::string shown = log_escape(file_name);
    if (settings.output_dir.empty()) {
        *path = file_name;
    } else {
        bool climbs = file_name[0] == '/';
        for (const char *part = file_name; !climbs && *part != '\0';) {
            const char *end = std::strchr(part, '/');
            const size_t len = end != nullptr ? static_cast<size_t>(end - part) : std::strlen(part);
            climbs = len == 2 && part[0] == '.' && part[1] == '.';
            part += len + (end != nullptr ? 1 : 0);
        }
        if (climbs) {
            log_error("[TTS] file \"%s\" is not a relative name inside %s: refused", shown.c_str(),
                      settings.output_dir.c_str());
            return 403;
        }
        const std::string joined = settings.output_dir + "/" + file_name;
        const size_t slash = joined.rfind('/');
        const std::string parent = joined.substr(0, slash);
        const std::string base = joined.substr(slash + 1);
        char real[PATH_MAX];
        if (::realpath(parent.c_str(), real) == nullptr) {
            log_error("[TTS] cannot write \"%s\": %s", shown.c_str(), std::strerror(errno));
            return 500;
        }
        if (!is_inside(real, settings.output_dir)) {
            log_error("[TTS] file \"%s\" leads out of %s: refused", shown.c_str(),
                      settings.output_dir.c_str());
            return 403;
        }
        *path = std::string(real) + (std::strcmp(real, "/") == 0 ? "" : "/") + base;
        struct stat link = {};
        if (::lstat(path->c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
            (::realpath(path->c_str(), real) == nullptr || !is_inside(real, settings.output_dir))) {
            log_error("[TTS] file \"%s\" leads out of %s: refused", shown.c_str(),
                      settings.output_dir.c_str());
            return 403;
        }
        if (base.empty() || base == ".") {
            log_error("[TTS] file \"%s\" is not a regular file", shown.c_str());
            return 500;
        }
    }
    struct stat st = {};
    if (::stat(path->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        log_error("[TTS] file \"%s\" is not a regular file", shown.c_str());
        return 500;
    }
    return 0;
}

void handle_tts(int fd, const char *query, const server_settings &settings) {
    // The defaults; aggregate initialisation zero-fills the rest of each buffer.
    char text[kTextSize] = "Hello world.";
    char file_name[kFileNameSize] = "output.wav";
    char speed_text[kNumberSize] = "1.0";
    char speaker_text[kNumberSize] = "-1";

    if (!decode_whole_param(query, "text", text, sizeof text) ||
        !decode_whole_param(query, "fileName", file_name, sizeof file_name)) {
        send_response(fd, 400, "Bad Request");
        return;
    }
    get_query_param(query, "speed", speed_text, static_cast<int>(sizeof speed_text));
    get_query_param(query, "speaker", speaker_text, static_cast<int>(sizeof speaker_text));

    const float speed = std::strtof(speed_text, nullptr);
    const int speaker = static_cast<int>(std::strtol(speaker_text, nullptr, 10));
    log_info("[TTS] text=\"%s\" file=\"%s\" speed=%.2f speaker=%d", log_escape(text).c_str(),
             log_escape(file_name).c_str(), static_cast<double>(speed), speaker);

    std::string path;
    switch (output_path(file_name, settings, &path)) {
    case 0:
        break;
    case 403:
        send_response(fd, 403, "Forbidden");
        return;
    default:
        send_response(fd, 500, "TTS synthesis failed");
        return;
    }
    if (tts_to_file(text, path.c_str(), speaker, speed) != 0) {
        send_response(fd, 500, "TTS synthesis failed");
        return;
    }
    send_response(fd, 200, file_name);
}

// Answers the len bytes of request read from fd.
void answer(int fd, const char *request, size_t len, const server_settings &settings) {
    parsed_request parsed;
    switch (parse_request(request, len, &parsed)) {
    case 0:
        break;
    case 405:
        send_response(fd, 405, "Method Not Allowed");
        return;
    case 400:
        send_response(fd, 400, "Bad Request");
        return;
    default:
        send_response(fd, 404, "Not Found");
        return;
    }
    switch (parsed.route) {
    case request_route::ping:
        send_response(fd, 200, "i am ok");
        return;
    case request_route::version:
        send_response(fd, 200, BRIMLARK_CLASSIC_PROTOCOL_VERSION);
        return;
    case request_route::shutdown:
        if (!settings.allow_shutdown) {
            log_error("GET /shutdown refused: the server runs with /shutdown turned off");
            send_response(fd, 403, "Forbidden");
            return;
        }
        send_response(fd, 200, "Shutting down...");
        g_server_running.store(0);
        return;
    case request_route::tts: {
        // The query as the parameter readers take it: a C string.
        const std::string query(parsed.query != nullptr ? parsed.query : "", parsed.query_len);
        handle_tts(fd, parsed.query != nullptr ? query.c_str() : nullptr, settings);
        return;
    }
    }
}

} // namespace

int parse_request(const char *buf, size_t len, parsed_request *request) {
    // The request is text: it ends at its first NUL byte.
    if (len > 0)
        if (const char *nul = static_cast<const char *>(std::memchr(buf, '\0', len)))
            len = static_cast<size_t>(nul - buf);
    if (len < 4 || std::memcmp(buf, "GET ", 4) != 0)
        return 405;

    // The target runs to the first space anywhere after the method, not only on the
    // request line.
    const char *target = buf + 4;
    const char *space = static_cast<const char *>(std::memchr(target, ' ', len - 4));
    if (space == nullptr)
        return 400;
    size_t target_len = static_cast<size_t>(space - target);

    request->query = nullptr;
    request->query_len = 0;
    if (const char *mark = static_cast<const char *>(std::memchr(target, '?', target_len))) {
        request->query = mark + 1;
        request->query_len = static_cast<size_t>(space - request->query);
        target_len = static_cast<size_t>(mark - target);
    }

    static const struct {
        const char *path;
        request_route route;
    } routes[] = {
        {"/ping", request_route::ping},
        {"/version", request_route::version},
        {"/shutdown", request_route::shutdown},
        {"/tts", request_route::tts},
    };
    for (const auto &r : routes) {
        if (target_len == std::strlen(r.path) && std::memcmp(target, r.path, target_len) == 0) {
            request->route = r.route;
            return 0;
        }
    }
    return 404;
}

void send_response(int fd, int status, const char *body) {
    if (body == nullptr)
        body = "";
    const size_t body_len = std::strlen(body);

    char header[kHeaderSize];
    const int len = std::snprintf(header, sizeof header, kHeaderTemplate, status, "text/plain",
                                  body_len);
    if (len < 0 || static_cast<size_t>(len) >= sizeof header) {
        log_error("Response header too long for status %d", status);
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
    const auto deadline = Clock::now() + kDrainTime;
    while (drained < kDrainBytes) {
        const int left = milliseconds_until(deadline, Clock::now());
        if (left <= 0)
            return;
        struct pollfd pending = {fd, POLLIN, 0};
        const int ready = ::poll(&pending, 1, left);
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

// An accepted client whose request is on its way.
struct connection {
    explicit connection(int fd, Clock::time_point now) : fd(fd), reader(now) {}
    unique_fd fd;
    request_reader reader;
};

using connections = std::vector<std::unique_ptr<connection>>;

bool has_silent(const connections &open) {
    return std::any_of(open.begin(), open.end(),
                       [](const auto &client) { return client->reader.silent(); });
}

// Closes the oldest connection that has sent nothing; false when there is none.
bool drop_oldest_silent(connections &open) {
    auto oldest = open.end();
    for (auto it = open.begin(); it != open.end(); ++it)
        if ((*it)->reader.silent() &&
            (oldest == open.end() || (*it)->reader.started() < (*oldest)->reader.started()))
            oldest = it;
    if (oldest == open.end())
        return false;
    open.erase(oldest);
    return true;
}

// Accepts a pending connection; a request that is already whole goes to ready, the others
// to open, within kMaxConnections. False when accepting should pause for a while.
bool accept_pending(int listener, Clock::time_point now, connections &open, connections &ready) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return true;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                log_error("Failed to accept a connection: %s", std::strerror(errno));
                return false;
            }
            return true; // an error of that one connection
        }
        auto client = std::make_unique<connection>(fd, now);
        if (open.size() + ready.size() >= kMaxConnections && !drop_oldest_silent(open))
            return true; // all are sending: this one is closed, the rest wait
        set_receive_timeout(fd);
        switch (client->reader.read_from(fd, now)) {
        case request_reader::state::reading:
            open.push_back(std::move(client));
            break;
        case request_reader::state::complete:
            ready.push_back(std::move(client));
            break;
        case request_reader::state::gone:
            break;
        }
        // One per round: the next is accepted after one more poll, with the reads that came
        // meanwhile, and an idle server spends no call on finding the queue empty.
        return true;
    }
}

// Serves until the flag is cleared: one request answered at a time, in the order in which
// requests become complete, so that slow or silent clients cost the others nothing.
void serve(int listener, const server_settings &settings) {
    connections open;
    connections ready;
    std::vector<struct pollfd> polled;
    Clock::time_point accept_paused_until{};
    while (g_server_running.load() != 0) {
        Clock::time_point now = Clock::now();
        const bool room = open.size() < kMaxConnections || has_silent(open);
        const bool accepting = room && now >= accept_paused_until;
        Clock::time_point wake = now + kStopCheck;
        polled.clear();
        polled.push_back({accepting ? listener : -1, POLLIN, 0});
        for (const auto &client : open) {
            polled.push_back({client->fd.get(), POLLIN, 0});
            wake = std::min(wake, client->reader.wake_time());
        }
        if (!accepting && room)
            wake = std::min(wake, accept_paused_until);
        const int events = ::poll(polled.data(), polled.size(), milliseconds_until(wake, now));
        if (events < 0 && errno != EINTR) {
            log_error("Failed to wait for connections: %s", std::strerror(errno));
            return;
        }

        now = Clock::now();
        size_t kept = 0;
        for (size_t i = 0; i < open.size(); ++i) {
            request_reader &reader = open[i]->reader;
            auto state = request_reader::state::reading;
            if (events > 0 && polled[i + 1].revents != 0)
                state = reader.read_from(open[i]->fd.get(), now);
            if (state == request_reader::state::reading)
                state = reader.expire(now);
            if (state == request_reader::state::reading)
                open[kept++] = std::move(open[i]);
            else if (state == request_reader::state::complete)
                ready.push_back(std::move(open[i]));
        }
        open.resize(kept);
        if (accepting && events > 0 && polled[0].revents != 0 &&
            !accept_pending(listener, now, open, ready))
            accept_paused_until = now + kAcceptPause;

        for (auto &client : ready) {
            if (g_server_running.load() == 0)
                break;
            answer(client->fd.get(), client->reader.data(), client->reader.size(), settings);
            finish_connection(client->fd.get());
            client.reset();
        }
        ready.clear();
    }
}

} // namespace

void get_query_param(const char *query, const char *name, char *out, int out_size) {
    if (out == nullptr || out_size <= 0)
        return;
    const char *value = nullptr;
    size_t value_len = 0;
    if (!find_query_value(query, name, &value, &value_len))
        return;
    const size_t capacity = static_cast<size_t>(out_size) - 1;
    if (value_len > capacity)
        value_len = capacity;
    std::memcpy(out, value, value_len);
    (void)url_decode(out, value_len, out, static_cast<size_t>(out_size)); // shrinks: fits
}

void handle_request(int fd) {
    const server_settings settings = current_settings();
    request_reader reader(Clock::now());
    auto state = reader.read_from(fd, Clock::now());
    while (state == request_reader::state::reading) {
        const Clock::time_point now = Clock::now();
        state = reader.expire(now);
        if (state != request_reader::state::reading)
            break;
        struct pollfd pending = {fd, POLLIN, 0};
        if (::poll(&pending, 1, milliseconds_until(reader.wake_time(), now)) < 0 &&
            errno != EINTR)
            return;
        state = reader.read_from(fd, Clock::now());
    }
    if (state == request_reader::state::complete)
        answer(fd, reader.data(), reader.size(), settings);
}

int server_start(int port) {
    // Writes to vanished peers must fail, not kill the host; never restored.
    std::signal(SIGPIPE, SIG_IGN);
    const server_settings settings = current_settings();

    // The log keeps the classic lines; the reason goes to the thread's last error.
    unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener) {
        const int error = errno;
        log_error("Failed to create socket");
        log_set_last_error("Failed to create socket: %s", std::strerror(error));
        return -1;
    }
    const int reuse = 1;
    (void)::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);

    // A port outside 16 bits is refused rather than wrapped onto another port.
    if (port < 0 || port > kMaxPort) {
        log_error("Failed to bind to port %d", port);
        log_set_last_error("Failed to bind to port %d: it is outside 0-%d", port, kMaxPort);
        return -1;
    }
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = settings.address;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listener.get(), reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        const int error = errno;
        log_error("Failed to bind to port %d", port);
        log_set_last_error("Failed to bind to port %d on %s: %s", port,
                           settings.address_text.c_str(), std::strerror(error));
        return -1;
    }

    if (::listen(listener.get(), SOMAXCONN) != 0) {
        const int error = errno;
        log_error("Failed to listen");
        log_set_last_error("Failed to listen: %s", std::strerror(error));
        return -1;
    }

    log_info("TTS server listening on http://%s:%d", settings.address_text.c_str(), port);
    log_info("Endpoints: /tts, /ping, /version, /shutdown");

    // A stop requested before this point is overwritten, as documented.
    g_server_running.store(1);
    serve(listener.get(), settings);
    g_server_running.store(0);

    listener.reset();
    log_info("Server stopped.");
    return 0;
}

void server_stop(void) { g_server_running.store(0); }

int tts_start_server(int port) { return server_start(port); }

void tts_shutdown(void) { server_stop(); }

tts_server_options tts_server_default_options(void) {
    tts_server_options options = {};
    options.bind_address = nullptr;
    options.output_dir = nullptr;
    options.allow_shutdown = 1;
    return options;
}

int tts_server_set_options(const tts_server_options *options) {
    server_settings settings;
    if (options != nullptr) {
        if (options->bind_address != nullptr) {
            struct in_addr address = {};
            if (::inet_pton(AF_INET, options->bind_address, &address) != 1) {
                log_error("Server options: \"%s\" is not an IPv4 address",
                          log_escape(options->bind_address).c_str());
                return -1;
            }
            settings.address = address.s_addr;
            settings.address_text = options->bind_address;
        }
        if (options->output_dir != nullptr) {
            char real[PATH_MAX];
            struct stat st = {};
            if (::realpath(options->output_dir, real) == nullptr || ::stat(real, &st) != 0) {
                log_error("Server options: output directory %s: %s",
                          log_escape(options->output_dir).c_str(), std::strerror(errno));
                return -1;
            }
            if (!S_ISDIR(st.st_mode)) {
                log_error("Server options: output directory %s: %s",
                          log_escape(options->output_dir).c_str(), std::strerror(ENOTDIR));
                return -1;
            }
            settings.output_dir = real;
        }
        settings.allow_shutdown = options->allow_shutdown != 0;
    }
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    g_settings = std::move(settings);
    return 0;
}
