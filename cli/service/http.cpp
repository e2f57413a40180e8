// SPDX-License-Identifier: GPL-3.0-or-later
// The speech service's HTTP transport. libmicrohttpd's one event thread owns every socket;
// a speech request becomes a speech_job for the worker pool, and its connection is
// suspended whenever the job has nothing to send yet, so that a waiting or slow client
// costs a descriptor, never a thread. The job suspends the connection under its own lock
// and its worker resumes it; a suspended connection is never closed by libmicrohttpd, which
// is what makes it safe for a worker to resume it and to look at its socket. Here: the
// routes, CORS, the API key, the answers and their log lines.
#include "service/http.h"

#include "address.h"
#include "metrics.h"
#include "options.h"
#include "page.h"
#include "pool.h"
#include "speech_job.h"

#include <microhttpd.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <list>
#include <mutex>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr size_t kBodySlack = 64 * 1024;      // JSON around the input, beyond the input
constexpr size_t kJsonBytesPerChar = 6;       // "\u1234" is the longest spelling of one
constexpr unsigned kListenBacklog = 4096;     // the kernel caps it at somaxconn
constexpr size_t kConnectionMemory = 64 * 1024; // per connection: headers, send buffer
constexpr int kPcmDefaultRate = 24000;        // what clients of pcm assume
constexpr int kMaxRetryAfter = 60;

std::mutex log_mutex;

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i])
            return false;
    return true;
}

// "application/json", in any case, with parameters (charset=utf-8) or none.
bool is_json_type(std::string_view type) {
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.remove_suffix(1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t'))
        type.remove_prefix(1);
    return type.size() == 16 && starts_with_ci(type, "application/json");
}

// Compares in time that depends on the lengths only, never on where the bytes differ.
bool same_secret(std::string_view given, std::string_view expected) {
    unsigned char diff = given.size() == expected.size() ? 0 : 1;
    const size_t n = std::max(given.size(), expected.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        const unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
        diff |= static_cast<unsigned char>(a ^ b);
    }
    return diff == 0;
}

std::string base64(const std::string &in) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = static_cast<unsigned char>(in[i]) << 16 |
                           static_cast<unsigned char>(in[i + 1]) << 8 |
                           static_cast<unsigned char>(in[i + 2]);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (i < in.size()) {
        uint32_t v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size())
            v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// A client's bytes for a log line: controls, quotes and backslashes as \xHH, so that no
// request can forge or break a line.
std::string log_escape(std::string_view s, size_t max) {
    std::string out;
    for (unsigned char c : s.substr(0, max)) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (s.size() > max)
        out += "...";
    return out;
}

std::string sse_event(const json &event) { return "data: " + event.dump() + "\n\n"; }

// The routes, also the label values of the request counter.
const char *const kRoutes[] = {"/",           "/health", "/metrics", "/v1/audio/speech",
                               "/v1/audio/voices", "/voices"};

const char *route_of(const char *url) {
    for (const char *r : kRoutes)
        if (std::strcmp(url, r) == 0)
            return r;
    return "other";
}

// Server-sent events: each hand-over of audio one delta event of base64 bytes, a done event
// at the end, an error event for a failure after audio was sent.
class sse_framing final : public job_framing {
  public:
    std::string audio(std::string &&encoded) override {
        return sse_event({{"type", "speech.audio.delta"}, {"audio", base64(encoded)}});
    }
    std::string end() override { return sse_event({{"type", "speech.audio.done"}}); }
    std::optional<std::string> failure(const api_error &error) override {
        return sse_event({{"type", "error"}, {"error", json::parse(api_error_json(error))["error"]}});
    }
};

ordered_json word_json(const spoken_word &w) {
    return {{"word", w.text}, {"start", w.start}, {"end", w.end}, {"text_offset", w.text_offset},
            {"text_length", w.text_length}};
}

ordered_json mark_json(const spoken_mark &m) { return {{"name", m.name}, {"time", m.time}}; }

std::string dump(const ordered_json &j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A piece's timings as the SSE event that goes before its audio: its span, and the words
// and marks the request asked for.
class timed_sse_framing final : public job_framing {
  public:
    explicit timed_sse_framing(const speech_request &request)
        : words_(request.word_times), marks_(request.mark_times) {}
    std::string audio(std::string &&encoded) override { return plain_.audio(std::move(encoded)); }
    std::string end() override { return plain_.end(); }
    std::optional<std::string> failure(const api_error &error) override {
        return plain_.failure(error);
    }
    std::string timings(const spoken_piece &p) override {
        ordered_json e = {{"type", "speech.audio.timestamps"}, {"index", p.index},
                          {"start", p.start},                  {"end", p.end},
                          {"text", p.text},                    {"text_offset", p.text_offset},
                          {"text_length", p.text_length},      {"estimated", p.estimated}};
        if (words_) {
            e["words"] = ordered_json::array();
            for (const auto &w : p.words)
                e["words"].push_back(word_json(w));
        }
        if (marks_) {
            e["marks"] = ordered_json::array();
            for (const auto &m : p.marks)
                e["marks"].push_back(mark_json(m));
        }
        return "data: " + dump(e) + "\n\n";
    }

  private:
    sse_framing plain_;
    bool words_, marks_;
};

// stream_format "json": one object, {"audio": base64, then what the audio is and its
// timings}, written as the audio is made; the bytes of a base64 group not yet complete wait
// for the next hand-over. A failure after audio was sent cuts it (no JSON can say so).
class json_framing final : public job_framing {
  public:
    // sample_rate: of pcm, whose samples have no header to say it; 0 for the others.
    json_framing(const speech_request &request, int sample_rate)
        : words_(request.word_times), marks_(request.mark_times),
          content_type_(audio_format_mime(request.format)), sample_rate_(sample_rate) {}

    std::string audio(std::string &&encoded) override {
        std::string out = opening();
        held_ += encoded;
        const size_t whole = held_.size() / 3 * 3;
        out += base64(held_.substr(0, whole));
        held_.erase(0, whole);
        return out;
    }
    std::string end() override {
        std::string out = opening() + base64(held_) + "\",";
        held_.clear();
        ordered_json rest = {{"content_type", content_type_}};
        if (sample_rate_ != 0) // headerless samples; the other formats say their rate
            rest["sample_rate"] = sample_rate_;
        rest["duration"] = duration_;
        rest["timings_estimated"] = estimated_;
        rest["sentences"] = sentences_;
        if (words_)
            rest["words"] = words_json_;
        if (marks_)
            rest["marks"] = marks_json_;
        const std::string fields = dump(rest);
        return out + fields.substr(1) + "\n"; // the object already opened
    }
    std::optional<std::string> failure(const api_error &) override { return std::nullopt; }
    std::string timings(const spoken_piece &p) override {
        sentences_.push_back({{"text", p.text}, {"start", p.start}, {"end", p.end},
                              {"text_offset", p.text_offset}, {"text_length", p.text_length}});
        for (const auto &w : p.words)
            words_json_.push_back(word_json(w));
        for (const auto &m : p.marks)
            marks_json_.push_back(mark_json(m));
        duration_ = p.end;
        estimated_ = estimated_ || (p.estimated && !p.words.empty());
        return {};
    }

  private:
    std::string opening() {
        if (opened_)
            return {};
        opened_ = true;
        return "{\"audio\":\"";
    }

    bool words_, marks_;
    std::string content_type_;
    int sample_rate_;
    bool opened_ = false;
    std::string held_; // encoded bytes of an unfinished base64 group
    double duration_ = 0;
    bool estimated_ = false;
    ordered_json sentences_ = ordered_json::array();
    ordered_json words_json_ = ordered_json::array();
    ordered_json marks_json_ = ordered_json::array();
};

struct request_context {
    clock_type::time_point arrival = clock_type::now();
    const char *route = "other";
    std::string method;
    std::string url;
    std::string client;
    std::string body;
    bool body_too_large = false;
    int status = 0;
    size_t bytes = 0; // of an answer made at once
    std::shared_ptr<speech_job> job;
    bool counted = false; // among the speech requests in flight
};

std::string client_address(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr)
        return "-";
    char text[INET6_ADDRSTRLEN] = "-";
    const sockaddr *sa = info->client_addr;
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text, sizeof text);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, text, sizeof text);
    return text;
}

// True when the peer has closed its end. Only for a suspended connection: then the socket
// cannot be closed (and its number reused) under us.
bool peer_gone(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr)
        return false;
    pollfd p{info->connect_fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

} // namespace

void service_log(const std::string &line) {
    // A service's log outlives the terminal it started in: each line says when, in UTC.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char stamp[32];
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(stamp + n, sizeof stamp - n, ".%03ldZ", now.tv_nsec / 1000000);
    std::lock_guard<std::mutex> lock(log_mutex);
    std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
    std::fflush(stderr);
}

struct speech_service::impl {
    service_options options;
    std::vector<service_voice> voices;
    service_metrics metrics;
    std::unique_ptr<worker_pool> pool;
    MHD_Daemon *daemon = nullptr;
    int bound_port = 0;
    std::atomic<bool> stopping{false};

    std::mutex jobs_mutex;
    std::condition_variable jobs_idle;
    std::list<std::weak_ptr<speech_job>> jobs; // speech requests in flight
    size_t in_flight = 0;
    std::atomic<double> average_job_seconds{1.0};

    // --- Answers ----------------------------------------------------------------------

    void add_common_headers(MHD_Response *response) {
        MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
        if (!options.cors_origin.empty()) {
            MHD_add_response_header(response, "Access-Control-Allow-Origin",
                                    options.cors_origin.c_str());
            if (options.cors_origin != "*")
                MHD_add_response_header(response, "Vary", "Origin");
        }
    }

    MHD_Result answer(MHD_Connection *connection, request_context *ctx, int status,
                      const std::string &body, const char *content_type,
                      const std::vector<std::pair<const char *, std::string>> &headers = {}) {
        MHD_Response *response = MHD_create_response_from_buffer(
            body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
        if (response == nullptr)
            return MHD_NO;
        MHD_add_response_header(response, "Content-Type", content_type);
        add_common_headers(response);
        for (const auto &[name, value] : headers)
            MHD_add_response_header(response, name, value.c_str());
        ctx->status = status;
        ctx->bytes = body.size();
        const MHD_Result r = MHD_queue_response(connection, static_cast<unsigned>(status), response);
        MHD_destroy_response(response);
        return r;
    }

    MHD_Result answer_error(MHD_Connection *connection, request_context *ctx,
                            const api_error &error,
                            std::vector<std::pair<const char *, std::string>> headers = {}) {
        if (error.status == 401)
            headers.emplace_back("WWW-Authenticate", "Bearer");
        if (error.status == 503 || error.status == 429)
            headers.emplace_back("Retry-After", std::to_string(retry_after()));
        return answer(connection, ctx, error.status, api_error_json(error), "application/json",
                      headers);
    }

    int retry_after() const {
        const double waiting = static_cast<double>(pool ? pool->queued() + 1 : 1);
        const double s = average_job_seconds.load() * waiting /
                         static_cast<double>(std::max<size_t>(options.workers, 1));
        return std::clamp(static_cast<int>(std::ceil(s)), 1, kMaxRetryAfter);
    }

    // --- Routes without synthesis ------------------------------------------------------

    std::string voices_json() const {
        json list = json::array();
        for (const auto &v : voices) {
            json speakers = json::array();
            if (v.info.has_speaker_input)
                for (int32_t i = 0; i < v.info.num_speakers; ++i) {
                    const char *name = brimlark_voice_speaker_name(v.voice, i);
                    speakers.push_back({{"id", i}, {"name", name ? json(name) : json(nullptr)}});
                }
            json aliases = json::array();
            for (const auto &a : v.aliases)
                aliases.push_back(a.speaker.empty() ? json{{"name", a.name}}
                                                    : json{{"name", a.name}, {"speaker", a.speaker}});
            list.push_back({{"name", v.name},
                            {"language", v.info.language ? v.info.language : ""},
                            {"sample_rate", v.info.sample_rate},
                            {"speakers", speakers},
                            {"aliases", aliases}});
        }
        return json{{"voices", list}}.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    }

    std::string health_json() const {
        return json{{"status", stopping ? "stopping" : "ok"},
                    {"voices", voices.size()},
                    {"workers", pool ? pool->threads() : 0},
                    {"busy", pool ? pool->busy() : 0},
                    {"queued", pool ? pool->queued() : 0}}
                   .dump() +
               "\n";
    }

    // --- Speech --------------------------------------------------------------------------

    MHD_Result start_speech(MHD_Connection *connection, request_context *ctx) {
        if (ctx->body_too_large)
            return answer_error(connection, ctx,
                                make_api_error(413, "the body is larger than " +
                                                        std::to_string(max_body()) + " bytes",
                                               {}, "body_too_large"));
        if (stopping)
            return answer_error(connection, ctx,
                                make_api_error(503, "the server is stopping", {}, "stopping"),
                                {{"Connection", "close"}});
        speech_request req;
        api_error error;
        if (!parse_speech_request(ctx->body, options.limits, &req, &error))
            return answer_error(connection, ctx, error);
        if (!req.format_stated) // an SSML document needs no input_format: the command's rule
            req.ssml = looks_like_ssml(req.input);
        const service_voice *voice = nullptr;
        int speaker = BRIMLARK_SPEAKER_DEFAULT;
        if (!choose_voice(voices, req.voice, req.model, &voice, &speaker, &error))
            return answer_error(connection, ctx, error);
        int out_rate = req.sample_rate;
        if (out_rate == 0 && req.format == audio_format::raw)
            out_rate = kPcmDefaultRate;
        std::unique_ptr<job_framing> framing;
        if (req.json_answer)
            framing = std::make_unique<json_framing>(req, req.format == audio_format::raw ? out_rate : 0);
        else if (req.sse && req.timed())
            framing = std::make_unique<timed_sse_framing>(req);
        else if (req.sse)
            framing = std::make_unique<sse_framing>();
        else
            framing = std::make_unique<raw_framing>();
        auto job = speech_job::create(req, voice, speaker, out_rate, std::move(framing),
                                      job_limits_of(options), ctx->arrival, &error);
        if (!job)
            return answer_error(connection, ctx, error);
        job->set_reader([connection] { MHD_resume_connection(connection); },
                        [connection] { return peer_gone(connection); });
        {
            std::lock_guard<std::mutex> lock(jobs_mutex);
            jobs.push_back(job);
            ++in_flight;
            ctx->counted = true;
        }
        ctx->job = job;
        const bool queued = job->start([&] { return pool->submit([this, job] { run_job(*job); }); },
                                       [connection] { MHD_suspend_connection(connection); });
        if (!queued) {
            ctx->job.reset();
            finish_in_flight(ctx);
            return answer_error(connection, ctx,
                                make_api_error(503, "all " + std::to_string(options.workers) +
                                                        " workers are busy and " +
                                                        std::to_string(options.queue) +
                                                        " requests wait; try again later",
                                               {}, "queue_full"));
        }
        return MHD_YES;
    }

    void run_job(speech_job &job) {
        const double work = job.run(metrics);
        average_job_seconds = 0.8 * average_job_seconds.load() + 0.2 * work;
    }

    // Called again once the job resumed the connection: the answer can start.
    MHD_Result continue_speech(MHD_Connection *connection, request_context *ctx) {
        speech_job &job = *ctx->job;
        if (!job.ready_or_wait([connection] { MHD_suspend_connection(connection); }))
            return MHD_YES;
        if (const api_error error = job.answer_error(); error.status != 0)
            return answer_error(connection, ctx, error);
        auto *reader = new speech_reader{ctx->job, connection};
        MHD_Response *response = MHD_create_response_from_callback(
            MHD_SIZE_UNKNOWN, 32 * 1024, &read_audio, reader,
            [](void *cls) { delete static_cast<speech_reader *>(cls); });
        if (response == nullptr) {
            delete reader;
            return MHD_NO;
        }
        const speech_request &req = job.request();
        MHD_add_response_header(response, "Content-Type",
                                req.sse           ? "text/event-stream"
                                : req.json_answer ? "application/json"
                                                  : audio_format_mime(req.format));
        MHD_add_response_header(response, "Cache-Control", "no-store");
        if (req.format == audio_format::raw && !req.sse && !req.json_answer) {
            const int rate = req.sample_rate ? req.sample_rate : kPcmDefaultRate;
            MHD_add_response_header(response, "X-Sample-Rate", std::to_string(rate).c_str());
        }
        add_common_headers(response);
        ctx->status = 200;
        const MHD_Result r = MHD_queue_response(connection, 200, response);
        MHD_destroy_response(response);
        return r;
    }

    // What libmicrohttpd's reader callback holds: the job and the connection it suspends.
    struct speech_reader {
        std::shared_ptr<speech_job> job;
        MHD_Connection *connection;
    };

    static ssize_t read_audio(void *cls, uint64_t, char *buf, size_t max) {
        auto *reader = static_cast<speech_reader *>(cls);
        MHD_Connection *connection = reader->connection;
        const long n = reader->job->read(buf, max, [connection] { MHD_suspend_connection(connection); });
        if (n == speech_job::kEnd)
            return MHD_CONTENT_READER_END_OF_STREAM;
        if (n == speech_job::kCut)
            return MHD_CONTENT_READER_END_WITH_ERROR;
        return static_cast<ssize_t>(n);
    }

    static job_limits job_limits_of(const service_options &o) {
        job_limits l;
        l.deadline_seconds = o.deadline_seconds;
        l.max_audio_seconds = o.limits.max_audio_seconds;
        l.max_buffered = o.max_buffered;
        return l;
    }

    size_t max_body() const {
        return kBodySlack + kJsonBytesPerChar * options.limits.max_input_chars;
    }

    void finish_in_flight(request_context *ctx) {
        if (!ctx->counted)
            return;
        ctx->counted = false;
        std::lock_guard<std::mutex> lock(jobs_mutex);
        --in_flight;
        jobs.remove_if([](const std::weak_ptr<speech_job> &w) { return w.expired(); });
        if (in_flight == 0)
            jobs_idle.notify_all();
    }

    // --- libmicrohttpd's callbacks ------------------------------------------------------

    MHD_Result handle(MHD_Connection *connection, const char *url, const char *method,
                      const char *upload_data, size_t *upload_size, void **con_cls) {
        auto *ctx = static_cast<request_context *>(*con_cls);
        if (ctx == nullptr) {
            ctx = new request_context;
            *con_cls = ctx;
            ctx->route = route_of(url);
            ctx->method = method;
            ctx->url = url;
            ctx->client = client_address(connection);
            return first_look(connection, ctx);
        }
        if (ctx->job)
            return continue_speech(connection, ctx);
        if (*upload_size > 0) {
            if (ctx->body.size() + *upload_size > max_body())
                ctx->body_too_large = true;
            else
                ctx->body.append(upload_data, *upload_size);
            *upload_size = 0;
            return MHD_YES;
        }
        if (std::strcmp(ctx->route, "/v1/audio/speech") != 0)
            return answer_route(connection, ctx);
        return start_speech(connection, ctx);
    }

    // The headers are in: answer everything that needs no body.
    MHD_Result first_look(MHD_Connection *connection, request_context *ctx) {
        const std::string route = ctx->route;
        const std::string &method = ctx->method;
        const bool get = method == "GET" || method == "HEAD";
        if (route == "other")
            return answer_error(connection, ctx,
                                make_api_error(404, "no route " + ctx->url + "; see GET / for the page, "
                                                    "POST /v1/audio/speech for speech",
                                               {}, "not_found"));
        if (method == "OPTIONS" && !options.cors_origin.empty())
            return answer(connection, ctx, 204, "", "text/plain",
                          {{"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                           {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                           {"Access-Control-Max-Age", "600"}});
        const bool speech = route == "/v1/audio/speech";
        if (speech ? method != "POST" : !get)
            return answer_error(connection, ctx,
                                make_api_error(405, "method " + method + " is not allowed on " +
                                                        route, {}, "method_not_allowed"),
                                {{"Allow", speech ? "POST" : "GET, HEAD"}});
        if (route == "/health" || route == "/")
            return MHD_YES;
        if (!options.api_key.empty()) {
            const char *auth = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                           MHD_HTTP_HEADER_AUTHORIZATION);
            std::string_view given = auth ? auth : "";
            const bool bearer = starts_with_ci(given, "bearer ");
            if (!bearer || !same_secret(given.substr(7), options.api_key))
                return answer_error(connection, ctx,
                                    make_api_error(401, auth ? "the API key is not valid"
                                                             : "an API key is required: "
                                                               "Authorization: Bearer KEY",
                                                   {}, "invalid_api_key"));
        }
        if (!speech)
            return MHD_YES;

        const char *type = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                       MHD_HTTP_HEADER_CONTENT_TYPE);
        if (type == nullptr || !is_json_type(type))
            return answer_error(connection, ctx,
                                make_api_error(415, std::string("the body must be JSON with "
                                                                "Content-Type: application/json, not ") +
                                                        (type ? type : "none"),
                                               {}, "unsupported_media_type"));
        const char *length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                         MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length != nullptr && std::strtoull(length, nullptr, 10) > max_body())
            return answer_error(connection, ctx,
                                make_api_error(413, std::string("the body of ") + length +
                                                        " bytes is larger than " +
                                                        std::to_string(max_body()),
                                               {}, "body_too_large"),
                                {{"Connection", "close"}});
        return MHD_YES;
    }

    // The answer of a route without synthesis, once the request has been read whole: an
    // answer queued before that would cost the connection (libmicrohttpd closes it then).
    MHD_Result answer_route(MHD_Connection *connection, request_context *ctx) {
        const std::string route = ctx->route;
        if (route == "/health")
            return answer(connection, ctx, stopping ? 503 : 200, health_json(), "application/json");
        if (route == "/")
            return answer(connection, ctx, 200, std::string(service_page_html, service_page_size),
                          "text/html; charset=utf-8",
                          {{"Content-Security-Policy",
                            "default-src 'self'; script-src 'unsafe-inline'; style-src "
                            "'unsafe-inline'; media-src 'self' blob:"},
                           {"X-Frame-Options", "DENY"}});
        if (route == "/metrics")
            return answer(connection, ctx, 200,
                          metrics.render(pool->queued(), pool->busy(), pool->threads(), voices.size()),
                          "text/plain; version=0.0.4; charset=utf-8");
        return answer(connection, ctx, 200, voices_json(), "application/json");
    }

    void completed(MHD_Connection *, void **con_cls, MHD_RequestTerminationCode code) {
        auto *ctx = static_cast<request_context *>(*con_cls);
        if (ctx == nullptr)
            return;
        *con_cls = nullptr;
        uint64_t sent = ctx->bytes;
        bool left = code != MHD_REQUEST_TERMINATED_COMPLETED_OK;
        std::string cut;
        if (ctx->job) {
            const speech_job::ending e = ctx->job->detach();
            sent = e.sent;
            left = left || e.client_left;
            cut = e.cut;
        }
        const char *ending = !cut.empty() ? "" : left ? " (client left)" : "";
        if (!cut.empty())
            cut = " (cut: " + cut + ")";
        const double seconds = seconds_since(ctx->arrival);
        const int status = ctx->status;
        if (status != 0)
            metrics.request_done(ctx->route, status, seconds);
        if (!options.quiet) {
            char line[1024];
            std::snprintf(line, sizeof line, "%s \"%s %s\" %d %llu %.3fs%s%s", ctx->client.c_str(),
                          log_escape(ctx->method, 16).c_str(), log_escape(ctx->url, 200).c_str(), status,
                          static_cast<unsigned long long>(sent), seconds, ending, cut.c_str());
            service_log(line);
        }
        ctx->job.reset();
        finish_in_flight(ctx);
        delete ctx;
    }
};

namespace {

MHD_Result access_handler(void *cls, MHD_Connection *connection, const char *url,
                          const char *method, const char *, const char *upload_data,
                          size_t *upload_size, void **con_cls) {
    return static_cast<speech_service::impl *>(cls)->handle(connection, url, method, upload_data,
                                                            upload_size, con_cls);
}

void completed_handler(void *cls, MHD_Connection *connection, void **con_cls,
                       MHD_RequestTerminationCode code) {
    static_cast<speech_service::impl *>(cls)->completed(connection, con_cls, code);
}

void mhd_logger(void *, const char *format, va_list ap) {
    char line[1024];
    std::vsnprintf(line, sizeof line, format, ap);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    // A client that leaves mid-answer already says so in its access line.
    for (const char *gone : {"closed by remote peer", "no longer available for sending"})
        if (text.find(gone) != std::string::npos)
            return;
    service_log("brimlark serve: " + text);
}

} // namespace

speech_service::speech_service(service_options options, std::vector<service_voice> voices)
    : impl_(std::make_unique<impl>()) {
    impl_->options = std::move(options);
    impl_->voices = std::move(voices);
}

speech_service::~speech_service() { stop(); }

bool speech_service::start(std::string *error) {
    impl &s = *impl_;
    if (s.voices.empty()) {
        *error = "no voice to serve";
        return false;
    }
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (!listen_address(s.options.host, s.options.port, &addr, &len, error))
        return false;
    const bool ipv6 = addr.ss_family == AF_INET6;
    s.pool = std::make_unique<worker_pool>(s.options.workers, s.options.queue);
    // poll, not epoll: libmicrohttpd 0.9.75's edge-triggered epoll keeps connections whose
    // clients left at some points (closed right after part of a request; reset mid-answer
    // under load) until the idle timeout or for good, so that clients that give up fill the
    // per-address limit. poll scans every connection each round instead: /health answers
    // slower beside many idle connections (see the service benchmark), never wrongly.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_ALLOW_SUSPEND_RESUME |
                     MHD_USE_ERROR_LOG;
    if (ipv6)
        flags |= MHD_USE_IPv6;
    s.daemon = MHD_start_daemon(
        flags, static_cast<uint16_t>(s.options.port), nullptr, nullptr, &access_handler, &s,
        MHD_OPTION_EXTERNAL_LOGGER, &mhd_logger, &s, // first, so that it takes every message
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&addr),
        MHD_OPTION_CONNECTION_LIMIT, s.options.max_connections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, s.options.max_per_ip,
        MHD_OPTION_CONNECTION_TIMEOUT, s.options.idle_timeout,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_LISTEN_BACKLOG_SIZE, kListenBacklog,
        MHD_OPTION_NOTIFY_COMPLETED, &completed_handler, &s,
        MHD_OPTION_END);
    if (s.daemon == nullptr) {
        *error = "cannot listen on " + s.options.host + " port " + std::to_string(s.options.port);
        s.pool.reset();
        return false;
    }
    const MHD_DaemonInfo *info = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_BIND_PORT);
    s.bound_port = info != nullptr && info->port != 0 ? info->port : s.options.port;
    return true;
}

int speech_service::port() const { return impl_->bound_port; }

worker_pool *speech_service::pool() { return impl_->pool.get(); }

void speech_service::stop_accepting() {
    impl &s = *impl_;
    s.stopping = true;
    if (s.daemon != nullptr) {
        const MHD_socket fd = MHD_quiesce_daemon(s.daemon);
        if (fd != MHD_INVALID_SOCKET)
            ::close(fd);
    }
}

bool speech_service::wait_idle(std::chrono::steady_clock::time_point until) {
    impl &s = *impl_;
    std::unique_lock<std::mutex> lock(s.jobs_mutex);
    return s.jobs_idle.wait_until(lock, until, [&] { return s.in_flight == 0; });
}

void speech_service::stop() {
    impl &s = *impl_;
    if (s.daemon == nullptr && !s.pool)
        return;
    s.stopping = true;
    {
        std::lock_guard<std::mutex> lock(s.jobs_mutex);
        for (auto &w : s.jobs)
            if (auto job = w.lock())
                job->stop();
    }
    // Every job ends and resumes its connection before the workers are gone; only then may
    // the daemon stop, which it must not do with a connection suspended.
    s.pool.reset();
    if (s.daemon != nullptr) {
        MHD_stop_daemon(s.daemon);
        s.daemon = nullptr;
    }
}
