// SPDX-License-Identifier: GPL-3.0-or-later
// The Wyoming transport. One event thread polls the listener, a wake descriptor and every
// connection; it reads events, answers them in the order they came, and moves each speech
// job's framed events to the socket. A connection's texts are spoken one job at a time, so
// that their audio keeps its order; the job's worker wakes the event thread through the
// job's resume hook when it has made audio. The event thread always takes everything a job
// has made at once, so that the bytes waiting for a socket end at an event's end and the
// server's own events can follow them at any time. Its socket is only ever closed by the
// event thread, after the job was detached: no worker looks at it.
#include "wyoming.h"

#include "address.h"
#include "http.h"
#include "metrics.h"
#include "sentences.h"
#include "speech_job.h"
#include "wyoming_event.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr int kChunkMilliseconds = 100;     // of audio in one audio-chunk event, at most
constexpr size_t kReadSize = 64 * 1024;     // bytes taken from a socket or a job at once
constexpr size_t kOutHighWater = 256 * 1024; // unsent bytes past which a job is not read
constexpr size_t kMaxQueued = 64;           // answers owed to one connection before it is not read
constexpr size_t kJsonBytesPerChar = 6;     // "\u1234" is the longest spelling of one
constexpr size_t kDataSlack = 64 * 1024;    // the data's JSON around its text
constexpr size_t kMaxPayload = 256 * 1024;  // no event of a speech server carries more
constexpr int kPollMilliseconds = 1000;     // the idle check's period
constexpr int kListenBacklog = 1024;

const char *const kEventTypes = "describe, ping, synthesize, synthesize-start, synthesize-chunk, "
                                "synthesize-stop";

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

std::string error_event(const std::string &text, const std::string &code) {
    return wyoming_event_bytes("error", {{"text", text}, {"code", code}});
}

json audio_format_data(int rate) { return {{"rate", rate}, {"width", 2}, {"channels", 1}}; }

// Audio as one group: audio-start before the first samples, audio-chunk events of at most
// kChunkMilliseconds each, audio-stop at the end (or before an error that cuts it).
class wyoming_framing final : public job_framing {
  public:
    explicit wyoming_framing(int rate)
        : format_(audio_format_data(rate)),
          chunk_bytes_(std::max<size_t>(2, static_cast<size_t>(rate) * 2 * kChunkMilliseconds / 1000 & ~size_t{1})) {}

    std::string audio(std::string &&encoded) override {
        std::string out = start();
        for (size_t at = 0; at < encoded.size(); at += chunk_bytes_)
            out += wyoming_event_bytes("audio-chunk", format_,
                                       std::string_view(encoded).substr(at, chunk_bytes_));
        return out;
    }
    std::string end() override { return start() + wyoming_event_bytes("audio-stop"); }
    std::optional<std::string> failure(const api_error &error) override {
        return wyoming_event_bytes("audio-stop") + error_event(error.message, error.code);
    }

  private:
    std::string start() {
        if (started_)
            return {};
        started_ = true;
        return wyoming_event_bytes("audio-start", format_);
    }

    json format_;
    size_t chunk_bytes_;
    bool started_ = false;
};

// Code points of valid UTF-8 (the JSON parser has checked it).
size_t utf8_chars(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::string trimmed(std::string_view s) {
    const size_t first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const size_t last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

// "en-us", "en_US", "EN-us" all as "en_us": languages compared without case or separator.
std::string language_key(std::string_view language) {
    std::string key;
    for (char c : language)
        key += c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

// A voice's language as clients expect it: "en_US".
std::string language_tag(const service_voice &v) {
    std::string tag = v.info.language ? v.info.language : "";
    const size_t sep = tag.find_first_of("-_");
    if (sep == std::string::npos)
        return tag;
    tag[sep] = '_';
    for (size_t i = 0; i < tag.size(); ++i)
        tag[i] = static_cast<char>(i < sep ? std::tolower(static_cast<unsigned char>(tag[i]))
                                           : std::toupper(static_cast<unsigned char>(tag[i])));
    return tag;
}

std::vector<std::string> speaker_names(const service_voice &v) {
    std::vector<std::string> names;
    if (!v.info.has_speaker_input)
        return names;
    for (int32_t i = 0; i < v.info.num_speakers; ++i) {
        const char *name = brimlark_voice_speaker_name(v.voice, i);
        names.push_back(name ? name : std::to_string(i));
    }
    return names;
}

// The speaker of v that `speaker` names (a number or a name), or -1.
int32_t find_speaker(const service_voice &v, const std::string &speaker) {
    if (!speaker.empty() && speaker.find_first_not_of("0123456789") == std::string::npos &&
        speaker.size() < 10) {
        const long n = std::stol(speaker);
        if (v.info.has_speaker_input && n < v.info.num_speakers)
            return static_cast<int32_t>(n);
    }
    if (!v.info.has_speaker_input)
        return -1;
    return brimlark_voice_speaker_id(v.voice, speaker.c_str());
}

// What a request's "voice" object asks for; false with the error event's text and code.
struct voice_choice {
    const service_voice *voice = nullptr;
    int speaker = BRIMLARK_SPEAKER_DEFAULT;
};

bool string_field(const json &object, const char *field, std::string *out, std::string *why) {
    const auto it = object.find(field);
    if (it == object.end() || it->is_null())
        return true;
    if (it->is_string())
        *out = it->get<std::string>();
    else if (it->is_number_unsigned())
        *out = std::to_string(it->get<unsigned long long>());
    else {
        *why = std::string("'voice.") + field + "' must be a string, not " + it->type_name();
        return false;
    }
    return true;
}

bool choose(const std::vector<service_voice> &voices, const json &data, voice_choice *choice,
            std::string *why, std::string *code) {
    *code = "invalid_voice";
    const auto it = data.find("voice");
    std::string name, language, speaker;
    if (it != data.end() && !it->is_null()) {
        if (!it->is_object()) {
            *why = std::string("'voice' must be an object with a name, language or speaker, not ") +
                   it->type_name();
            return false;
        }
        if (!string_field(*it, "name", &name, why) || !string_field(*it, "language", &language, why) ||
            !string_field(*it, "speaker", &speaker, why))
            return false;
    }
    std::string known;
    for (const auto &v : voices)
        known += (known.empty() ? "" : ", ") + v.name;
    const service_voice *chosen = nullptr;
    if (!name.empty()) {
        chosen = find_voice(voices, name);
        if (chosen == nullptr) {
            *why = "unknown voice '" + name + "'; the voices are: " + known;
            *code = "voice_not_found";
            return false;
        }
    } else if (!language.empty()) {
        const std::string key = language_key(language);
        const std::string primary = key.substr(0, key.find('_'));
        for (const auto &v : voices) // the language exactly first, then one of its regions
            if (language_key(v.info.language ? v.info.language : "") == key) {
                chosen = &v;
                break;
            }
        for (size_t i = 0; chosen == nullptr && i < voices.size(); ++i) {
            const std::string vk = language_key(voices[i].info.language ? voices[i].info.language : "");
            if (vk.substr(0, vk.find('_')) == primary)
                chosen = &voices[i];
        }
        if (chosen == nullptr) {
            *why = "no voice speaks '" + language + "'; the voices are: " + known;
            *code = "voice_not_found";
            return false;
        }
    } else if (!speaker.empty()) {
        for (const auto &v : voices)
            if (find_speaker(v, speaker) >= 0) {
                chosen = &v;
                break;
            }
        if (chosen == nullptr) {
            *why = "no voice has a speaker '" + speaker + "'";
            *code = "speaker_not_found";
            return false;
        }
    } else {
        chosen = &voices.front();
    }
    choice->voice = chosen;
    choice->speaker = BRIMLARK_SPEAKER_DEFAULT;
    if (!speaker.empty()) {
        choice->speaker = find_speaker(*chosen, speaker);
        if (choice->speaker < 0) {
            *why = "voice '" + chosen->name + "' has no speaker '" + speaker + "'";
            *code = "speaker_not_found";
            return false;
        }
    }
    return true;
}

// What one connection owes its client, in order: an event's bytes, or a text to speak.
struct work {
    bool speak = false;
    std::string bytes; // of the event, or the text
    voice_choice voice;
    uint64_t stream = 0; // the stream the text belongs to, 0 for a plain synthesize
    clock_type::time_point arrival;
};

struct connection {
    uint64_t id = 0;
    int fd = -1;
    std::string client;
    wyoming_reader reader;
    std::string out;
    size_t out_at = 0;
    clock_type::time_point last_activity = clock_type::now();
    bool closing = false; // closed once out is sent
    bool dead = false;    // closed; removed by the loop
    bool busy = false;    // counted among the connections with speech in flight
    std::deque<work> queue;
    std::shared_ptr<speech_job> job;
    work current;
    // The stream being received, if any.
    bool streaming = false;
    bool stream_failed = false; // an error was sent: the rest of it is not spoken
    bool stream_had_chunk = false;
    uint64_t stream = 0;
    voice_choice stream_voice;
    std::string stream_text; // not yet a complete sentence
    size_t stream_chars = 0;
    std::string compat_text; // the plain synthesize inside the stream, not spoken again
    clock_type::time_point stream_arrival;

    explicit connection(wyoming_event_limits limits) : reader(limits) {}
    size_t unsent() const { return out.size() - out_at; }
};

std::string address_text(const sockaddr_storage &addr) {
    char text[INET6_ADDRSTRLEN] = "-";
    if (addr.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&addr)->sin_addr, text, sizeof text);
    else if (addr.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&addr)->sin6_addr, text, sizeof text);
    return text;
}

} // namespace

struct wyoming_server::impl {
    wyoming_options options;
    std::vector<service_voice> voices;
    worker_pool &pool;
    service_metrics metrics;
    wyoming_event_limits event_limits;
    std::string info_bytes;
    uint64_t next_id = 1;
    uint64_t next_stream = 1;

    int listen_fd = -1;
    int wake_fd = -1;
    int bound_port = 0;
    std::thread loop;
    std::atomic<bool> accepting{true};
    std::atomic<bool> stopping{false}; // new texts are refused
    std::atomic<bool> halted{false};   // no job may start
    std::atomic<bool> quit{false};
    std::map<uint64_t, std::unique_ptr<connection>> connections; // event thread only

    std::mutex wake_mutex;
    std::vector<uint64_t> woken;

    std::mutex jobs_mutex;
    std::condition_variable jobs_changed;
    std::list<std::weak_ptr<speech_job>> jobs;
    size_t tasks = 0; // jobs handed to the pool and not yet run to their end
    size_t busy = 0;  // connections with speech in flight

    impl(wyoming_options o, std::vector<service_voice> v, worker_pool &p)
        : options(std::move(o)), voices(std::move(v)), pool(p) {
        event_limits.max_data = kDataSlack + kJsonBytesPerChar * options.limits.max_input_chars;
        event_limits.max_payload = kMaxPayload;
    }

    // --- Answers without synthesis -------------------------------------------------------

    std::string make_info() const {
        const json attribution = {{"name", "Brimlark"}, {"url", ""}};
        json list = json::array();
        for (const auto &v : voices) {
            json voice = {{"name", v.name},
                          {"attribution", attribution},
                          {"installed", true},
                          {"description", v.name + " (" + language_tag(v) + ", " +
                                              std::to_string(v.info.sample_rate) + " Hz)"},
                          {"version", nullptr},
                          {"languages", json::array({language_tag(v)})}};
            const auto speakers = speaker_names(v);
            if (!speakers.empty()) {
                voice["speakers"] = json::array();
                for (const auto &s : speakers)
                    voice["speakers"].push_back({{"name", s}});
            }
            list.push_back(voice);
        }
        const json program = {{"name", "brimlark"},
                              {"attribution", attribution},
                              {"installed", true},
                              {"description", "Brimlark: offline neural text to speech"},
                              {"version", brimlark_version()},
                              {"voices", list},
                              {"supports_synthesize_streaming", true}};
        return wyoming_event_bytes("info", {{"tts", json::array({program})},
                                            {"asr", json::array()},
                                            {"handle", json::array()},
                                            {"intent", json::array()},
                                            {"wake", json::array()},
                                            {"mic", json::array()},
                                            {"snd", json::array()}});
    }

    void log_line(const connection &c, const std::string &what) {
        if (!options.quiet)
            service_log(c.client + " wyoming " + what);
    }

    void owe_event(connection &c, std::string bytes) {
        work w;
        w.bytes = std::move(bytes);
        c.queue.push_back(std::move(w));
    }

    void owe_error(connection &c, const std::string &text, const std::string &code) {
        log_line(c, "error " + code);
        owe_event(c, error_event(text, code));
    }

    // An error that ends the stream it belongs to: its text not yet spoken is dropped.
    void fail_stream(connection &c, uint64_t stream) {
        if (stream == 0 || stream != c.stream)
            return;
        c.stream_failed = true;
        c.stream_text.clear();
        c.queue.erase(std::remove_if(c.queue.begin(), c.queue.end(),
                                     [&](const work &w) { return w.speak && w.stream == stream; }),
                      c.queue.end());
    }

    void owe_speech(connection &c, std::string text, const voice_choice &voice, uint64_t stream,
                    clock_type::time_point arrival) {
        work w;
        w.speak = true;
        w.bytes = std::move(text);
        w.voice = voice;
        w.stream = stream;
        w.arrival = arrival;
        c.queue.push_back(std::move(w));
    }

    // The text of a synthesize or synthesize-chunk; false with an error owed.
    bool take_text(connection &c, const wyoming_event &e, std::string *text) {
        const auto it = e.data.find("text");
        if (it == e.data.end() || !it->is_string()) {
            owe_error(c, "'" + e.type + "' needs a 'text' string" +
                             (it == e.data.end() ? std::string() : std::string(", not ") + it->type_name()),
                      "invalid_text");
            return false;
        }
        *text = it->get<std::string>();
        if (text->find('\0') != std::string::npos) {
            owe_error(c, "the text contains a NUL character", "invalid_text");
            return false;
        }
        return true;
    }

    bool over_limit(connection &c, size_t chars) {
        if (chars <= options.limits.max_input_chars)
            return false;
        owe_error(c, "the text has " + std::to_string(chars) + " characters; the limit is " +
                         std::to_string(options.limits.max_input_chars),
                  "text_too_long");
        return true;
    }

    bool refuse_when_stopping(connection &c) {
        if (!stopping)
            return false;
        owe_error(c, "the server is stopping", "stopping");
        return true;
    }

    // --- Events ----------------------------------------------------------------------------

    void handle(connection &c, wyoming_event &e) {
        const auto now = clock_type::now();
        if (e.type == "describe") {
            owe_event(c, info_bytes);
        } else if (e.type == "ping") {
            json data = json::object();
            if (const auto t = e.data.find("text"); t != e.data.end() && t->is_string())
                data["text"] = *t;
            owe_event(c, wyoming_event_bytes("pong", data));
        } else if (e.type == "synthesize") {
            std::string text;
            if (c.streaming) { // the whole text again, for servers that do not stream
                if (take_text(c, e, &text))
                    c.compat_text = std::move(text);
                return;
            }
            voice_choice voice;
            std::string why, code;
            if (refuse_when_stopping(c) || !take_text(c, e, &text) || over_limit(c, utf8_chars(text)))
                return;
            if (!choose(voices, e.data, &voice, &why, &code))
                return owe_error(c, why, code);
            if (blank(text))
                return owe_error(c, "the text is empty: give the text to speak", "invalid_text");
            owe_speech(c, std::move(text), voice, 0, now);
        } else if (e.type == "synthesize-start") {
            if (c.streaming)
                end_stream(c); // a client that starts anew ends the one before
            if (refuse_when_stopping(c))
                return;
            c.streaming = true;
            c.stream = next_stream++;
            c.stream_failed = false;
            c.stream_had_chunk = false;
            c.stream_text.clear();
            c.stream_chars = 0;
            c.compat_text.clear();
            c.stream_arrival = now;
            std::string why, code;
            if (!choose(voices, e.data, &c.stream_voice, &why, &code)) {
                owe_error(c, why, code);
                fail_stream(c, c.stream);
            }
        } else if (e.type == "synthesize-chunk") {
            if (!c.streaming)
                return owe_error(c, "synthesize-chunk comes only after synthesize-start", "not_streaming");
            std::string text;
            if (c.stream_failed)
                return;
            if (!take_text(c, e, &text) || over_limit(c, c.stream_chars + utf8_chars(text)))
                return fail_stream(c, c.stream);
            c.stream_chars += utf8_chars(text);
            c.stream_had_chunk = true;
            c.stream_text += text;
            const size_t complete = complete_sentences(c.stream_text);
            if (complete > 0) {
                std::string sentences = trimmed(std::string_view(c.stream_text).substr(0, complete));
                c.stream_text.erase(0, complete);
                if (!sentences.empty())
                    owe_speech(c, std::move(sentences), c.stream_voice, c.stream, now);
            }
        } else if (e.type == "synthesize-stop") {
            if (!c.streaming)
                return owe_error(c, "synthesize-stop comes only after synthesize-start", "not_streaming");
            end_stream(c);
        } else {
            owe_error(c, "unknown event type '" + e.type + "'; this server takes " + kEventTypes,
                      "unknown_event");
        }
    }

    // The stream's last fragment is spoken (or, of a stream that sent no chunk, its plain
    // synthesize), then synthesize-stopped.
    void end_stream(connection &c) {
        if (!c.stream_failed) {
            std::string rest = trimmed(c.stream_had_chunk ? c.stream_text : c.compat_text);
            if (!c.stream_had_chunk && over_limit(c, utf8_chars(rest)))
                rest.clear();
            if (!rest.empty())
                owe_speech(c, std::move(rest), c.stream_voice, c.stream, clock_type::now());
        }
        owe_event(c, wyoming_event_bytes("synthesize-stopped"));
        c.streaming = false;
        c.stream_text.clear();
        c.compat_text.clear();
    }

    // --- Jobs ------------------------------------------------------------------------------

    job_limits limits_of_jobs() const {
        job_limits l;
        l.deadline_seconds = options.deadline_seconds;
        l.max_audio_seconds = options.limits.max_audio_seconds;
        l.max_buffered = options.max_buffered;
        return l;
    }

    void start_job(connection &c, work w) {
        speech_request req;
        req.input = w.bytes;
        req.input_chars = utf8_chars(w.bytes);
        req.format = audio_format::raw;
        api_error error;
        auto job = speech_job::create(req, w.voice.voice, w.voice.speaker, 0,
                                      std::make_unique<wyoming_framing>(w.voice.voice->info.sample_rate),
                                      limits_of_jobs(), w.arrival, &error);
        if (!job) {
            owe_error(c, error.message, error.code);
            return fail_stream(c, w.stream);
        }
        const uint64_t id = c.id;
        job->set_reader([this, id] { wake(id); }, nullptr);
        bool queued = false;
        {
            std::lock_guard<std::mutex> lock(jobs_mutex);
            if (!halted) {
                queued = job->start(
                    [&] {
                        if (!pool.submit([this, job] {
                                job->run(metrics);
                                task_done();
                            }))
                            return false;
                        ++tasks;
                        return true;
                    },
                    [] {});
                if (queued) {
                    jobs.remove_if([](const std::weak_ptr<speech_job> &j) { return j.expired(); });
                    jobs.push_back(job);
                }
            }
        }
        if (!queued) {
            if (halted)
                owe_error(c, "the server is stopping", "stopping");
            else
                owe_error(c, "all " + std::to_string(pool.threads()) + " workers are busy and " +
                                 std::to_string(options.queue) + " texts wait; try again later",
                          "busy");
            return fail_stream(c, w.stream);
        }
        c.job = std::move(job);
        c.current = std::move(w);
    }

    void task_done() {
        std::lock_guard<std::mutex> lock(jobs_mutex);
        --tasks;
        jobs_changed.notify_all();
    }

    // The job has ended and all it made was taken.
    void end_job(connection &c) {
        const api_error error = c.job->answer_error();
        const speech_job::ending e = c.job->detach();
        const work &w = c.current;
        if (error.status != 0) {
            if (error.code == "nothing_to_speak") {
                if (w.stream == 0) // a plain synthesize gets its (empty) group all the same
                    c.out += wyoming_event_bytes("audio-start", audio_format_data(w.voice.voice->info.sample_rate)) +
                             wyoming_event_bytes("audio-stop");
            } else {
                c.out += error_event(error.message, error.code);
                fail_stream(c, w.stream);
            }
        } else if (!e.cut.empty()) {
            fail_stream(c, w.stream);
        }
        char line[256];
        std::snprintf(line, sizeof line, "%s voice=%s %llu bytes %.3fs%s%s",
                      w.stream ? "stream" : "synthesize", w.voice.voice->name.c_str(),
                      static_cast<unsigned long long>(e.sent), seconds_since(w.arrival),
                      error.status ? (" (" + error.code + ")").c_str() : "",
                      e.cut.empty() ? "" : (" (cut: " + e.cut + ")").c_str());
        log_line(c, line);
        c.job.reset();
        c.current = work{};
    }

    // Moves what is owed to the socket: the job's events as they come, then the next answers.
    void pump(connection &c) {
        char buf[kReadSize];
        while (!c.dead) {
            flush(c);
            if (c.dead || c.unsent() >= kOutHighWater)
                break; // a client that does not read gets nothing more made for it
            read_events(c);
            if (c.job) {
                long n;
                while ((n = c.job->read(buf, sizeof buf, [] {})) > 0)
                    c.out.append(buf, static_cast<size_t>(n));
                if (n == 0)
                    break; // the worker wakes us when it has made more
                end_job(c);
                continue;
            }
            if (c.queue.empty() || c.closing)
                break;
            work w = std::move(c.queue.front());
            c.queue.pop_front();
            if (w.speak)
                start_job(c, std::move(w));
            else
                c.out += w.bytes;
        }
        flush(c);
        count_busy(c);
    }

    void count_busy(connection &c) {
        const bool now_busy =
            !c.dead && (c.job || c.streaming ||
                        std::any_of(c.queue.begin(), c.queue.end(), [](const work &w) { return w.speak; }));
        if (now_busy == c.busy)
            return;
        c.busy = now_busy;
        std::lock_guard<std::mutex> lock(jobs_mutex);
        busy += now_busy ? 1 : static_cast<size_t>(-1);
        jobs_changed.notify_all();
    }

    void flush(connection &c) {
        while (!c.dead && c.unsent() > 0) {
            const ssize_t n = ::send(c.fd, c.out.data() + c.out_at, c.unsent(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (n <= 0)
                return close_now(c, "client left");
            c.out_at += static_cast<size_t>(n);
            c.last_activity = clock_type::now();
        }
        if (c.dead)
            return;
        if (c.unsent() == 0) {
            c.out.clear();
            c.out_at = 0;
            if (c.closing)
                close_now(c, "");
        } else if (c.out_at >= kOutHighWater) {
            c.out.erase(0, c.out_at);
            c.out_at = 0;
        }
    }

    // Closes the connection now; a job not done is cancelled.
    void close_now(connection &c, const std::string &why) {
        if (c.dead)
            return;
        if (c.job) {
            const speech_job::ending e = c.job->detach();
            if (e.client_left && !why.empty())
                log_line(c, std::string(c.current.stream ? "stream" : "synthesize") + " voice=" +
                                c.current.voice.voice->name + " " + std::to_string(e.sent) +
                                " bytes (" + why + ")");
            c.job.reset();
        }
        c.queue.clear();
        c.streaming = false;
        ::close(c.fd);
        c.fd = -1;
        c.dead = true;
        count_busy(c);
    }

    // A stream out of step: the error is the last thing sent.
    void fatal(connection &c, const std::string &why) {
        log_line(c, "error bad_event");
        if (c.job) {
            c.job->detach();
            c.job.reset();
        }
        c.queue.clear();
        c.streaming = false;
        c.out += error_event(why, "bad_event");
        c.closing = true;
        flush(c);
        count_busy(c);
    }

    void on_readable(connection &c) {
        char buf[kReadSize];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (n <= 0)
            return close_now(c, "client left");
        c.last_activity = clock_type::now();
        c.reader.feed(buf, static_cast<size_t>(n));
        pump(c);
    }

    size_t queued_bytes(const connection &c) const {
        size_t n = 0;
        for (const auto &w : c.queue)
            n += w.bytes.size();
        return n;
    }

    // Takes the events read while fewer than kMaxQueued answers (and fewer bytes than one
    // event's data) are owed: a client that sends faster than it reads is read no more
    // until it catches up.
    void read_events(connection &c) {
        wyoming_event e;
        std::string why;
        while (!c.dead && !c.closing && c.queue.size() < kMaxQueued &&
               queued_bytes(c) < event_limits.max_data) {
            const auto s = c.reader.next(&e, &why);
            if (s == wyoming_reader::status::more)
                break;
            if (s == wyoming_reader::status::error)
                return fatal(c, why);
            handle(c, e);
        }
    }

    // --- The loop ------------------------------------------------------------------------

    void wake(uint64_t id) {
        {
            std::lock_guard<std::mutex> lock(wake_mutex);
            woken.push_back(id);
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
    }

    void accept_all() {
        for (;;) {
            sockaddr_storage addr{};
            socklen_t len = sizeof addr;
            const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr *>(&addr), &len,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return; // EAGAIN, or out of descriptors: the next round tries again
            if (connections.size() >= options.max_connections) {
                const std::string bytes = error_event(
                    "the server has its limit of " + std::to_string(options.max_connections) +
                        " connections open; try again later",
                    "busy");
                [[maybe_unused]] const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                ::close(fd);
                continue;
            }
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto c = std::make_unique<connection>(event_limits);
            c->id = next_id++;
            c->fd = fd;
            c->client = address_text(addr);
            connections.emplace(c->id, std::move(c));
        }
    }

    void run() {
        std::vector<pollfd> fds;
        std::vector<connection *> owners;
        while (!quit) {
            fds.clear();
            owners.clear();
            fds.push_back({wake_fd, POLLIN, 0});
            owners.push_back(nullptr);
            if (!accepting && listen_fd >= 0) {
                ::close(listen_fd);
                listen_fd = -1;
            }
            if (listen_fd >= 0) {
                fds.push_back({listen_fd, POLLIN, 0});
                owners.push_back(nullptr);
            }
            for (auto &[id, c] : connections) {
                short events = POLLRDHUP; // a client that leaves is seen even while it is not read
                if (!c->closing && c->queue.size() < kMaxQueued && c->unsent() < kOutHighWater &&
                    queued_bytes(*c) < event_limits.max_data)
                    events |= POLLIN;
                if (c->unsent() > 0)
                    events |= POLLOUT;
                fds.push_back({c->fd, events, 0});
                owners.push_back(c.get());
            }
            const int ready = ::poll(fds.data(), fds.size(), kPollMilliseconds);
            if (ready < 0 && errno != EINTR)
                break;
            if (ready > 0) {
                if (fds[0].revents & POLLIN) {
                    uint64_t count;
                    [[maybe_unused]] const ssize_t n = ::read(wake_fd, &count, sizeof count);
                    std::vector<uint64_t> ids;
                    {
                        std::lock_guard<std::mutex> lock(wake_mutex);
                        ids.swap(woken);
                    }
                    for (uint64_t id : ids)
                        if (const auto it = connections.find(id); it != connections.end())
                            pump(*it->second);
                }
                for (size_t i = 1; i < fds.size(); ++i) {
                    if (fds[i].revents == 0)
                        continue;
                    connection *c = owners[i];
                    if (c == nullptr) {
                        accept_all();
                        continue;
                    }
                    if (c->dead)
                        continue;
                    if (fds[i].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))
                        on_readable(*c);
                    else if (fds[i].revents & POLLOUT)
                        pump(*c);
                }
            }
            const auto now = clock_type::now();
            const auto idle = std::chrono::seconds(options.idle_timeout);
            for (auto it = connections.begin(); it != connections.end();) {
                connection &c = *it->second;
                if (!c.dead && now - c.last_activity > idle && (!c.job || c.unsent() > 0))
                    close_now(c, "idle");
                it = c.dead ? connections.erase(it) : std::next(it);
            }
        }
        for (auto &[id, c] : connections)
            close_now(*c, "");
        connections.clear();
    }
};

wyoming_server::wyoming_server(wyoming_options options, std::vector<service_voice> voices,
                               worker_pool &pool)
    : impl_(std::make_unique<impl>(std::move(options), std::move(voices), pool)) {}

wyoming_server::~wyoming_server() { stop(); }

bool wyoming_server::start(std::string *error) {
    impl &s = *impl_;
    if (s.voices.empty()) {
        *error = "no voice to serve";
        return false;
    }
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (!listen_address(s.options.host, s.options.port, &addr, &len, error))
        return false;
    const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd >= 0)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        ::listen(fd, kListenBacklog) != 0) {
        *error = "cannot listen on " + s.options.host + " port " + std::to_string(s.options.port) +
                 ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &bound_len);
    s.bound_port = ntohs(bound.ss_family == AF_INET
                             ? reinterpret_cast<sockaddr_in *>(&bound)->sin_port
                             : reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port);
    s.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s.wake_fd < 0) {
        *error = std::string("cannot make the wake descriptor: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    s.listen_fd = fd;
    s.info_bytes = s.make_info();
    s.loop = std::thread([&s] { s.run(); });
    return true;
}

int wyoming_server::port() const { return impl_->bound_port; }

void wyoming_server::stop_accepting() {
    impl &s = *impl_;
    s.stopping = true;
    s.accepting = false;
    if (s.wake_fd >= 0)
        s.wake(0);
}

bool wyoming_server::wait_idle(std::chrono::steady_clock::time_point until) {
    impl &s = *impl_;
    std::unique_lock<std::mutex> lock(s.jobs_mutex);
    return s.jobs_changed.wait_until(lock, until, [&] { return s.busy == 0; });
}

void wyoming_server::stop() {
    impl &s = *impl_;
    if (!s.loop.joinable())
        return;
    s.stopping = true;
    s.accepting = false;
    {
        std::unique_lock<std::mutex> lock(s.jobs_mutex);
        s.halted = true;
        for (auto &w : s.jobs)
            if (auto job = w.lock())
                job->stop();
        // Every job handed to the pool ends before its hooks (this server) go away.
        s.jobs_changed.wait(lock, [&] { return s.tasks == 0; });
    }
    s.quit = true;
    s.wake(0);
    s.loop.join();
    if (s.listen_fd >= 0)
        ::close(s.listen_fd);
    ::close(s.wake_fd);
    s.listen_fd = s.wake_fd = -1;
}
