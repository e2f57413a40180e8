// SPDX-License-Identifier: GPL-3.0-or-later
#include "module.h"

#include "log.h"
#include "text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

// One message from SPEAK (or CHAR, KEY, SOUND_ICON) to its END, STOP or PAUSE. It ends
// through one path: whoever first sets `ended` (under the output lock) writes its final
// event; after that nothing of it is written.
struct speech_job {
    std::atomic<bool> cancelled{false}; // the synthesis stops at its next chunk
    bool ended = false;                 // guarded by the output lock

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<speech_piece> pieces;
    size_t queued_samples = 0; // in pieces
    bool synthesis_done = false;

    // What to speak.
    brimlark_voice *voice = nullptr;
    std::string text; // SSML
    brimlark_synth_params params{};
    std::vector<int16_t> lead; // a tone before the speech (SOUND_ICON)
    // Where its speech is kept when it is short (empty key: not kept), and what was made.
    speech_cache *cache = nullptr;
    std::string cache_key;
    speech_pieces made;
    size_t made_samples = 0;
    int rate = 22050;
    float tone_level = 0.0f; // dBFS of the capital tones, from the volume when it began

    // The audio route when it began: to the daemon, written by the synthesis thread as each
    // chunk comes (no hand-over on the way to the first audio), or played by the speech
    // thread on an ALSA device.
    bool server_audio = true;
    std::string alsa_device;
    bool any_chunk = false; // the synthesis thread's

    speech_module *module = nullptr;
    std::thread synthesis;
};

namespace {

constexpr float kToneSeconds = 0.06f;
// Speech made ahead of what was sent or played: a long text is not made whole in memory
// while the module plays it in real time, nor made on after a stop in vain.
constexpr double kMaxAheadSeconds = 20.0;
constexpr float kIconSeconds = 0.1f;

// Stops the job's synthesis and wakes whoever waits for it. The flag is set before the
// lock is taken, so that a waiter that checked it just before cannot miss the wake-up.
void cancel(speech_job &job) {
    job.cancelled = true;
    { std::lock_guard<std::mutex> hold(job.mutex); }
    job.changed.notify_all();
}

std::vector<std::string> default_voice_dirs() {
    std::vector<std::string> dirs;
    if (const char *env = std::getenv("BRIMLARK_VOICES")) {
        std::string list = env;
        size_t start = 0;
        while (start <= list.size()) {
            const size_t end = std::min(list.find(':', start), list.size());
            if (end > start)
                dirs.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    }
    if (const char *home = std::getenv("HOME"))
        dirs.push_back(std::string(home) + "/.local/share/brimlark/voices");
    dirs.push_back(BRIMLARK_SPEECHD_VOICE_DIR);
    return dirs;
}

} // namespace

speech_module::speech_module(std::string config_path, int in_fd, int out_fd)
    : config_path_(std::move(config_path)), in_(in_fd), out_(out_fd) {
    speech_thread_ = std::thread([this] { speech_loop(); });
}

speech_module::~speech_module() {
    stop_current(false);
    {
        std::lock_guard<std::mutex> hold(state_mutex_);
        quitting_ = true;
    }
    state_changed_.notify_all();
    speech_thread_.join();
    for (auto &job : jobs_)
        if (job->synthesis.joinable())
            job->synthesis.join();
}

int speech_module::run() {
    std::string line;
    bool too_long = false;
    while (in_.next(&line, &too_long)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        reap_finished();
        log_debug("command: " + line);
        if (too_long) {
            out_.write("300 ERR UNKNOWN COMMAND\n");
        } else if (line == "INIT") {
            do_init();
        } else if (line == "AUDIO") {
            do_audio();
        } else if (line == "LOGLEVEL") {
            do_loglevel();
        } else if (line == "SET") {
            do_set();
        } else if (line == "LIST VOICES") {
            out_.write(initialized_ ? voices_.list_reply() : "200 OK VOICE LIST SENT\n");
        } else if (line == "SPEAK") {
            do_speak(message_kind::text);
        } else if (line == "CHAR") {
            do_speak(message_kind::character);
        } else if (line == "KEY") {
            do_speak(message_kind::key);
        } else if (line == "SOUND_ICON") {
            do_speak(message_kind::sound_icon);
        } else if (line == "STOP") {
            do_stop();
        } else if (line == "PAUSE") {
            do_pause();
        } else if (line == "QUIT") {
            stop_current(false);
            out_.write("210 OK QUIT\n");
            return 0;
        } else {
            out_.write("300 ERR UNKNOWN COMMAND\n");
        }
    }
    return 0;
}

void speech_module::do_init() {
    if (initialized_) {
        out_.write("299-Brimlark already initialized\n299 OK LOADED SUCCESSFULLY\n");
        return;
    }
    std::string error;
    std::vector<std::string> warnings;
    module_config config;
    bool ok = config_path_.empty() || read_module_config(config_path_, &config, &error, &warnings);
    if (ok && config.voice_dirs.empty())
        config.voice_dirs = default_voice_dirs();
    if (ok)
        ok = voices_.load(config, &error, &warnings);
    for (const std::string &w : warnings)
        log_error(w);
    if (!ok) {
        log_error(error);
        // Each line longer than four bytes: the daemon refuses shorter INIT lines.
        out_.write("399-Brimlark: " + error + "\n399 ERR CANT INIT MODULE\n");
        return;
    }
    config_ = config;
    cache_.set_capacity(static_cast<size_t>(config.cache_entries));
    initialized_ = true;
    out_.write(std::string("299-Brimlark ") + brimlark_version() + " (" + brimlark_dependency_versions() +
               ")\n299 OK LOADED SUCCESSFULLY\n");
}

template <typename Take> bool speech_module::read_settings(Take take) {
    std::string line;
    bool too_long = false;
    while (in_.next(&line, &too_long)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line == ".")
            return true;
        take(line, too_long);
    }
    return false;
}

void speech_module::do_audio() {
    out_.write("207 OK RECEIVING AUDIO SETTINGS\n");
    std::string method, device;
    bool bad = false;
    if (!read_settings([&](const std::string &line, bool too_long) {
            const size_t eq = line.find('=');
            if (too_long || eq == std::string::npos || eq == 0) {
                bad = true;
                return;
            }
            const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            if (key == "audio_output_method")
                method = value;
            else if (key == "audio_alsa_device" && !value.empty() && value != "NULL")
                device = value;
            // Devices of other sound systems: their servers are ALSA's default device here.
        }))
        return;
    if (bad) {
        out_.write("302 ERR NOT A KEY=VALUE LINE\n");
        return;
    }
    if (method.empty())
        method = audio_method_;
    std::string play_device = device.empty() ? alsa_device_ : device;
    if (method != "alsa" && method != "server")
        play_device = "default"; // pulse, libao, oss, nas: the desktop's sound server
    std::string error;
    if (method != "server" && !alsa_output::probe(play_device, &error)) {
        log_error(error);
        out_.write("300 ERR CANT INIT AUDIO\n");
        return;
    }
    {
        std::lock_guard<std::mutex> hold(state_mutex_);
        audio_method_ = method;
        alsa_device_ = play_device;
    }
    log_info("audio: " + method + (method == "server" ? "" : " on ALSA device " + play_device));
    out_.write("203 OK AUDIO INITIALIZED\n");
}

void speech_module::do_loglevel() {
    out_.write("207 OK RECEIVING LOGLEVEL SETTINGS\n");
    int level = -1;
    if (!read_settings([&](const std::string &line, bool) {
            if (line.compare(0, 10, "log_level=") == 0)
                level = std::atoi(line.c_str() + 10);
        }))
        return;
    if (level >= 0)
        log_set_level(level);
    out_.write("203 OK LOGLEVEL SET\n");
}

void speech_module::do_set() {
    out_.write("203 OK RECEIVING SETTINGS\n");
    std::string reply;
    if (!read_settings([&](const std::string &line, bool too_long) {
            std::string message;
            const set_result r = too_long ? set_result::bad_syntax : apply_setting(line, &settings_, &message);
            if (r == set_result::ok || !reply.empty())
                return;
            log_error("SET: " + message);
            reply = r == set_result::unknown_key ? "303 ERR UNKNOWN PARAMETER\n"
                    : r == set_result::bad_value ? "304 ERR BAD VALUE\n"
                                                 : "302 ERR NOT A KEY=VALUE LINE\n";
        }))
        return;
    // The valid lines are applied either way; the reply names the first fault.
    out_.write(reply.empty() ? "203 OK SETTINGS RECEIVED\n" : reply);
}

void speech_module::do_speak(message_kind kind) {
    if (!initialized_) {
        out_.write("301 ERR NOT INITIALIZED\n");
        return;
    }
    // A new message replaces the one being spoken, whose audio is dropped now.
    stop_current(false);
    out_.write("202 OK RECEIVING MESSAGE\n");
    std::string message, line;
    bool too_long = false, over = false, ended = false;
    while (in_.next(&line, &too_long)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!over && line != "." && message.size() + line.size() > kMaxMessageBytes)
            over = true;
        if (over ? line == "." : append_data_line(line, &message)) {
            ended = true;
            break;
        }
        over = over || too_long;
    }
    if (!ended)
        return;
    if (over) {
        log_error("a message of more than " + std::to_string(kMaxMessageBytes) + " bytes is refused");
        out_.write("301 ERR MESSAGE TOO LONG\n");
        return;
    }

    auto job = std::make_shared<speech_job>();
    const voice_choice choice = voices_.choose(settings_);
    job->voice = choice.voice->voice.get();
    job->rate = choice.voice->info.sample_rate;
    job->params = brimlark_synth_default_params();
    job->params.speaker = choice.speaker;
    job->params.length_scale = choice.voice->info.length_scale / speed_of_rate(settings_.rate);
    job->params.peak_level = peak_level_of_volume(settings_.volume);
    job->params.sentence_silence = config_.sentence_silence;
    job->params.text_format = BRIMLARK_TEXT_SSML;
    job->tone_level = job->params.peak_level;
    job->module = this;
    {
        std::lock_guard<std::mutex> hold(state_mutex_);
        job->server_audio = audio_method_ == "server";
        job->alsa_device = alsa_device_;
    }
    text_options options;
    options.language = choice.voice->language;
    options.punctuation = settings_.punctuation;
    options.spelling = settings_.spelling;
    options.cap_let = settings_.cap_let;
    message = valid_utf8(message);
    switch (kind) {
    case message_kind::text: job->text = prepare_message(message, options); break;
    case message_kind::character: job->text = char_message(message, options); break;
    case message_kind::key: job->text = key_message(message, options); break;
    case message_kind::sound_icon: job->lead = tone(job->rate, kIconSeconds, job->params.peak_level); break;
    }
    log_info("speaking with " + choice.voice->name + ": " + job->text);
    pause_requested_ = false;
    {
        std::lock_guard<std::mutex> hold(out_.lock());
        out_.write_locked("200 OK SPEAKING\n701 BEGIN\n");
    }
    // A short message said before, with the same voice and settings, is not made again.
    if (!job->text.empty() && job->text.size() <= kCachedTextBytes) {
        char scales[96];
        std::snprintf(scales, sizeof scales, "%d %a %a %a|", job->params.speaker,
                      static_cast<double>(job->params.length_scale),
                      static_cast<double>(job->params.peak_level),
                      static_cast<double>(job->params.sentence_silence));
        job->cache_key = choice.voice->name + "|" + scales + job->text;
        job->cache = &cache_;
    }
    std::shared_ptr<const speech_pieces> kept = job->cache ? cache_.find(job->cache_key) : nullptr;
    if (kept) {
        log_debug("speech of the message kept from before");
        job->pieces.assign(kept->begin(), kept->end());
        for (const speech_piece &p : *kept)
            job->queued_samples += p.samples.size();
        job->synthesis_done = true;
        job->cache_key.clear();
    }
    if (!kept)
        job->synthesis = std::thread(&speech_module::synthesize, this, job.get());
    current_ = job;
    jobs_.push_back(job);
    if (kept || !job->server_audio) {
        {
            std::lock_guard<std::mutex> hold(state_mutex_);
            next_job_ = job;
        }
        state_changed_.notify_all();
    }
}

void speech_module::stop_current(bool report) {
    if (!current_)
        return;
    {
        std::lock_guard<std::mutex> hold(out_.lock());
        if (!current_->ended) {
            current_->ended = true;
            current_->cancelled = true;
            if (report)
                out_.write_locked("703 STOP\n");
        }
    }
    cancel(*current_);
    current_.reset();
}

void speech_module::do_stop() { stop_current(true); }

void speech_module::do_pause() {
    if (current_)
        pause_requested_ = true;
}

void speech_module::reap_finished() {
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        bool done;
        {
            std::lock_guard<std::mutex> hold((*it)->mutex);
            done = (*it)->synthesis_done;
        }
        if (done && *it != current_) {
            if ((*it)->synthesis.joinable())
                (*it)->synthesis.join();
            it = jobs_.erase(it);
        } else {
            ++it;
        }
    }
}

int speech_module::on_chunk(const brimlark_chunk *chunk, void *user) {
    auto *job = static_cast<speech_job *>(user);
    if (job->cancelled)
        return 1;
    job->any_chunk = true;
    speech_piece piece;
    piece.samples.assign(chunk->samples, chunk->samples + chunk->sample_count);
    piece.rate = chunk->sample_rate;
    for (size_t i = 0; i < chunk->mark_count; ++i)
        piece.marks.emplace_back(std::min(chunk->marks[i].sample_offset, chunk->sample_count),
                                 chunk->marks[i].name ? chunk->marks[i].name : "");
    if (!job->cache_key.empty()) {
        job->made_samples += piece.samples.size();
        if (job->made_samples <= kCachedSamples)
            job->made.push_back(piece);
        else
            job->cache_key.clear(); // too long to keep
    }
    if (job->server_audio)
        return job->module->speak_piece(*job, piece) ? 0 : 1;
    {
        std::unique_lock<std::mutex> hold(job->mutex);
        const size_t limit = static_cast<size_t>(kMaxAheadSeconds * chunk->sample_rate);
        job->changed.wait(hold, [&] { return job->cancelled || job->queued_samples < limit; });
        job->queued_samples += piece.samples.size();
        job->pieces.push_back(std::move(piece));
    }
    job->changed.notify_all();
    return job->cancelled ? 1 : 0;
}

void speech_module::synthesize(speech_job *job) {
    if (job->server_audio && !job->lead.empty())
        play(*job, job->lead.data(), job->lead.size(), job->rate);
    int status = BRIMLARK_OK;
    if (!job->text.empty() && !job->cancelled) {
        status = brimlark_synthesize(job->voice, job->text.c_str(), &job->params, on_chunk, job);
        if (status == BRIMLARK_ERR_ARGUMENT && !job->any_chunk && !job->cancelled) {
            // Markup the library cannot read: its text is spoken, the tags never.
            log_error(std::string("the message's markup is refused (") + brimlark_last_error() +
                      "): speaking its text");
            brimlark_synth_params plain = job->params;
            plain.text_format = BRIMLARK_TEXT_PLAIN;
            const std::string text = strip_markup(job->text);
            status = brimlark_synthesize(job->voice, text.c_str(), &plain, on_chunk, job);
        }
    }
    if (status != BRIMLARK_OK && status != BRIMLARK_CANCELLED)
        log_error(std::string("cannot speak the message: ") + brimlark_last_error());
    // Only speech made whole is kept.
    if (status == BRIMLARK_OK && !job->cancelled && !job->cache_key.empty())
        job->cache->insert(job->cache_key, std::move(job->made));
    {
        std::lock_guard<std::mutex> hold(job->mutex);
        job->synthesis_done = true;
    }
    job->changed.notify_all();
    if (job->server_audio)
        finish_job(*job);
}

bool speech_module::emit(speech_job &job, const std::string &lines) {
    std::lock_guard<std::mutex> hold(out_.lock());
    if (job.ended)
        return false;
    return out_.write_locked(lines);
}

std::vector<int16_t> speech_module::tone(int rate, float seconds, float level) const {
    const size_t n = static_cast<size_t>(seconds * static_cast<float>(rate));
    const size_t fade = static_cast<size_t>(0.005f * static_cast<float>(rate));
    // A third of the speech's peak: heard, not startling.
    const float amplitude = 0.3f * 32767.0f * std::pow(10.0f, level / 20.0f);
    std::vector<int16_t> samples(n);
    for (size_t i = 0; i < n; ++i) {
        float gain = 1.0f;
        if (i < fade)
            gain = static_cast<float>(i) / static_cast<float>(fade);
        else if (n - i < fade)
            gain = static_cast<float>(n - i) / static_cast<float>(fade);
        samples[i] = static_cast<int16_t>(amplitude * gain *
                                          std::sin(2.0f * static_cast<float>(M_PI) * config_.capital_tone_hz *
                                                   static_cast<float>(i) / static_cast<float>(rate)));
    }
    return samples;
}

// Sends samples to the daemon in 705 blocks, or plays them; false once the job is over.
bool speech_module::play(speech_job &job, const int16_t *samples, size_t count, int rate) {
    if (job.server_audio) {
        for (size_t at = 0; at < count; at += kSamplesPerAudioBlock) {
            const std::string block =
                audio_reply(samples + at, std::min(kSamplesPerAudioBlock, count - at), rate);
            std::lock_guard<std::mutex> hold(out_.lock());
            if (job.ended)
                return false;
            if (!out_.write_locked(block))
                return false;
        }
        return !job.cancelled;
    }
    std::string error;
    if (!alsa_.open(job.alsa_device, rate, &error) || !alsa_.write(samples, count, job.cancelled, &error)) {
        if (!job.cancelled)
            log_error(error);
        return false;
    }
    return true;
}

bool speech_module::speak_piece(speech_job &job, const speech_piece &piece) {
    size_t at = 0;
    for (const auto &[offset, name] : piece.marks) {
        if (offset > at && !play(job, piece.samples.data() + at, offset - at, piece.rate))
            return false;
        at = std::max(at, offset);
        if (name == kToneMark) {
            const std::vector<int16_t> t = tone(piece.rate, kToneSeconds, job.tone_level);
            if (!play(job, t.data(), t.size(), piece.rate))
                return false;
            continue;
        }
        if (!emit(job, "700-" + name + "\n700 INDEX MARK\n"))
            return false;
        if (pause_requested_) {
            // The speech up to the mark is heard; the daemon resumes from the mark.
            if (!job.server_audio)
                alsa_.finish(job.cancelled);
            {
                std::lock_guard<std::mutex> hold(out_.lock());
                if (!job.ended) {
                    job.ended = true;
                    out_.write_locked("704 PAUSE\n");
                }
            }
            cancel(job);
            return false;
        }
    }
    if (at < piece.samples.size() && !play(job, piece.samples.data() + at, piece.samples.size() - at, piece.rate))
        return false;
    return !job.cancelled;
}

void speech_module::finish_job(speech_job &job) {
    if (!job.server_audio) {
        if (job.cancelled) {
            alsa_.drop();
            return;
        }
        alsa_.finish(job.cancelled);
    }
    std::lock_guard<std::mutex> hold(out_.lock());
    if (!job.ended && !job.cancelled) {
        job.ended = true;
        out_.write_locked("702 END\n");
    }
}

void speech_module::speak_job(speech_job &job) {
    if (!job.lead.empty() && !play(job, job.lead.data(), job.lead.size(), job.rate)) {
        finish_job(job);
        return;
    }
    for (;;) {
        speech_piece piece;
        {
            std::unique_lock<std::mutex> hold(job.mutex);
            job.changed.wait(hold, [&] { return job.cancelled || !job.pieces.empty() || job.synthesis_done; });
            if (job.cancelled || job.pieces.empty())
                break; // stopped, or all spoken
            piece = std::move(job.pieces.front());
            job.pieces.pop_front();
            job.queued_samples -= piece.samples.size();
        }
        job.changed.notify_all(); // the synthesis may go on
        if (!speak_piece(job, piece))
            break;
    }
    finish_job(job);
}

void speech_module::speech_loop() {
    for (;;) {
        std::shared_ptr<speech_job> job;
        {
            std::unique_lock<std::mutex> hold(state_mutex_);
            state_changed_.wait(hold, [&] { return quitting_ || next_job_; });
            if (quitting_)
                return;
            job = std::move(next_job_);
        }
        speak_job(*job);
    }
}
