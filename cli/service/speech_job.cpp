// SPDX-License-Identifier: GPL-3.0-or-later
#include "speech_job.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr size_t kCompactAt = 256 * 1024; // read bytes dropped from the front of the buffer
constexpr size_t kFirstBlock = 4096;      // samples of the first chunk handed over at once

double seconds_since(speech_job::clock::time_point t) {
    return std::chrono::duration<double>(speech_job::clock::now() - t).count();
}

std::string format_seconds(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", seconds);
    return buf;
}

// How one run of the synthesis is going, for the chunk callback.
struct synthesis_state {
    speech_job *job;
    service_metrics *metrics;
    bool first = true;
    bool encode_failed = false;
    bool too_long = false; // the next chunk would pass the audio limit
    uint64_t samples = 0;  // made so far, at the voice's rate
};

// Seconds, to the millisecond: finer than any word, and what captions use.
double seconds_at(uint64_t sample, int32_t rate) {
    return std::round(static_cast<double>(sample) / rate * 1000.0) / 1000.0;
}

// The bytes of input that a library offset and length name, kept within it.
std::string input_span(const std::string &input, size_t offset, size_t length) {
    if (offset >= input.size())
        return {};
    return input.substr(offset, std::min(length, input.size() - offset));
}

spoken_piece piece_of(const brimlark_chunk &chunk, const speech_request &request) {
    spoken_piece p;
    const int32_t rate = chunk.sample_rate;
    const uint64_t at = chunk.stream_offset;
    p.index = chunk.index;
    p.start = seconds_at(at, rate);
    p.end = seconds_at(at + chunk.sample_count, rate);
    p.text_offset = chunk.text_offset;
    p.text_length = chunk.text_length;
    p.text = input_span(request.input, chunk.text_offset, chunk.text_length);
    p.estimated = chunk.timings_estimated != 0 && chunk.word_count > 0; // no words, no estimate
    if (request.word_times)
        for (size_t i = 0; i < chunk.word_count; ++i) {
            const brimlark_word &w = chunk.words[i];
            p.words.push_back({input_span(request.input, w.text_offset, w.text_length),
                               w.text_offset, w.text_length, seconds_at(at + w.sample_offset, rate),
                               seconds_at(at + w.sample_offset + w.sample_count, rate)});
        }
    if (request.mark_times)
        for (size_t i = 0; i < chunk.mark_count; ++i)
            p.marks.push_back({chunk.marks[i].name ? chunk.marks[i].name : "",
                               seconds_at(at + chunk.marks[i].sample_offset, rate)});
    return p;
}

} // namespace

std::shared_ptr<speech_job> speech_job::create(const speech_request &request,
                                               const service_voice *voice, int speaker,
                                               int output_rate, std::unique_ptr<job_framing> framing,
                                               const job_limits &limits, clock::time_point arrival,
                                               api_error *error) {
    std::shared_ptr<speech_job> job(new speech_job);
    job->request_ = request;
    job->voice_ = voice;
    job->speaker_ = speaker;
    job->limits_ = limits;
    job->arrival_ = arrival;
    job->deadline_ = arrival + std::chrono::duration_cast<clock::duration>(
                                   std::chrono::duration<double>(limits.deadline_seconds));
    job->framing_ = std::move(framing);
    speech_job *raw = job.get();
    std::string why;
    job->encoder_ = audio_encoder_to_sink(
        request.format, voice->info.sample_rate, output_rate,
        [raw](const void *data, size_t size) {
            raw->encoded_.append(static_cast<const char *>(data), size);
            return true;
        },
        &why);
    if (!job->encoder_) {
        *error = make_api_error(400, why, "sample_rate", "invalid_value");
        return nullptr;
    }
    return job;
}

speech_job::~speech_job() = default;

// --- The worker --------------------------------------------------------------------------

double speech_job::run(service_metrics &metrics) {
    const auto started = clock::now();
    const api_error failure = synthesize(metrics);
    if (failure.status == 0) {
        hand_over(true);
    } else {
        encoder_->discard();
        fail(failure);
    }
    return seconds_since(started);
}

// Makes the audio and finishes the encoder; what went wrong otherwise.
api_error speech_job::synthesize(service_metrics &metrics) {
    const auto started = clock::now();
    const auto deadline_error = [this] {
        return make_api_error(504, "the request took longer than its deadline of " +
                                       format_seconds(limits_.deadline_seconds),
                              {}, "timeout");
    };
    const auto cancel_error = [this, &deadline_error] {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cancelled_ && !server_stop_)
            return make_api_error(499, "the client left", {}, "client_left"); // nobody reads it
        return cancelled_ ? make_api_error(503, "the server is stopping", {}, "stopping")
                          : deadline_error();
    };
    if (should_stop())
        return cancel_error();
    brimlark_synth_params params = brimlark_synth_default_params();
    params.speaker = speaker_;
    params.text_format = request_.ssml ? BRIMLARK_TEXT_SSML : BRIMLARK_TEXT_PLAIN;
    if (request_.speed != 1.0)
        params.length_scale = static_cast<float>(voice_->info.length_scale / request_.speed);
    synthesis_state state{this, &metrics};
    const int status = brimlark_synthesize(voice_->voice, request_.input.c_str(), &params,
                                           &speech_job::on_chunk, &state);
    const std::string library_error = brimlark_last_error();
    metrics.synthesis_done(encoder_->seconds(), seconds_since(started));

    if (state.too_long) {
        // What was made is a whole stream; the cut is still an error, as any cut is.
        if (encoder_->finish())
            hand_over(false);
        return make_api_error(413, "the audio would be longer than the limit of " +
                                       format_seconds(limits_.max_audio_seconds),
                              "input", "audio_too_long");
    }
    if (status == BRIMLARK_OK && state.samples == 0)
        return make_api_error(400, "'input' has nothing to speak: no word in it gives a sound",
                              "input", "nothing_to_speak");
    if (status == BRIMLARK_OK && encoder_->finish())
        return {};
    if (status == BRIMLARK_OK || state.encode_failed)
        return make_api_error(500, "cannot encode the audio: " + encoder_->error(), {},
                              "encoder_error");
    if (status == BRIMLARK_CANCELLED)
        return cancel_error();
    if (status == BRIMLARK_ERR_ARGUMENT && state.samples == 0 && request_.ssml) {
        std::string_view why = library_error; // "SSML: mismatched tag at line 1, ..."
        if (why.rfind("SSML: ", 0) == 0)
            why.remove_prefix(6);
        return make_api_error(400, "'input' is not valid SSML: " + std::string(why), "input",
                              "invalid_ssml");
    }
    if (status == BRIMLARK_ERR_ARGUMENT && state.samples == 0)
        return make_api_error(400, "'input' cannot be spoken: " + library_error, "input",
                              "invalid_value");
    return make_api_error(500, "synthesis failed: " + library_error, {}, "synthesis_failed");
}

int speech_job::on_chunk(const brimlark_chunk *chunk, void *user) {
    auto *s = static_cast<synthesis_state *>(user);
    speech_job &job = *s->job;
    if (job.should_stop())
        return 1;
    if (static_cast<double>(s->samples + chunk->sample_count) >
        job.limits_.max_audio_seconds * chunk->sample_rate) {
        s->too_long = true;
        return 1;
    }
    if (job.request_.timed())
        job.timed_ += job.framing_->timings(piece_of(*chunk, job.request_));
    // A chunk of no sound (the marks after the last word, or of a text with none) hands
    // nothing over by itself: its timings go with the next bytes, and a text that never
    // makes a sound is still refused before any answer starts.
    if (chunk->sample_count == 0)
        return 0;
    s->samples += chunk->sample_count;
    size_t at = 0;
    if (s->first) {
        s->first = false;
        s->metrics->first_audio(seconds_since(job.arrival_));
        // The first bytes go out once their own samples are encoded, not after the whole
        // sentence's: resampling or compressing a sentence costs a millisecond or more.
        at = std::min(chunk->sample_count, kFirstBlock);
        if (at < chunk->sample_count) {
            if (!job.encoder_->write(chunk->samples, at)) {
                s->encode_failed = true;
                return 1;
            }
            if (!job.hand_over(false))
                return 1;
        } else {
            at = 0;
        }
    }
    if (!job.encoder_->write(chunk->samples + at, chunk->sample_count - at)) {
        s->encode_failed = true;
        return 1;
    }
    return job.hand_over(false) ? 0 : 1;
}

// True when the job should stop: cancelled, past its deadline, or its reader's peer gone.
bool speech_job::should_stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cancelled_ && waiting_ && !detached_ && peer_gone_ && peer_gone_())
        cancelled_ = true;
    return cancelled_ || clock::now() > deadline_;
}

// Changes the job under its lock, then wakes the reader if it waits for bytes (outside the
// lock, which the reader takes).
template <typename Change> void speech_job::update_and_wake(Change &&change) {
    std::function<void()> wake;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        change(lock);
        if (waiting_ && !detached_) {
            waiting_ = false;
            wake = resume_;
        }
    }
    if (wake)
        wake();
}

// Hands the encoder's new bytes to the reader; waits while a slow reader has more than
// max_buffered unread. False when the job should stop.
bool speech_job::hand_over(bool last) {
    std::string bytes = std::move(timed_);
    timed_.clear();
    if (!encoded_.empty())
        bytes += framing_->audio(std::move(encoded_));
    if (last)
        bytes += framing_->end();
    encoded_.clear();
    bool go_on = true;
    update_and_wake([&](std::unique_lock<std::mutex> &lock) {
        pending_ += bytes;
        ready_ = true;
        if (last)
            done_ = true;
        if (!last && pending_.size() - pending_at_ > limits_.max_buffered && !waiting_)
            drained_.wait_until(lock, deadline_, [&] {
                return cancelled_ || waiting_ || pending_.size() - pending_at_ <= limits_.max_buffered;
            });
        go_on = !cancelled_;
    });
    return go_on;
}

// Ends a job that made no audio (the failure is the answer), or one cut after some (in the
// framing's own form, or cut short).
void speech_job::fail(const api_error &error) {
    encoded_.clear();
    timed_.clear();
    update_and_wake([&](std::unique_lock<std::mutex> &) {
        done_ = true;
        if (!ready_) {
            error_ = error; // the whole answer
            ready_ = true;
            return;
        }
        cut_ = error.code;
        if (auto bytes = framing_->failure(error)) {
            pending_ += *bytes;
        } else {
            truncated_ = true;
        }
    });
}

void speech_job::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    server_stop_ = true;
    drained_.notify_all();
}

// --- The reader ----------------------------------------------------------------------------

void speech_job::set_reader(std::function<void()> resume, std::function<bool()> peer_gone) {
    std::lock_guard<std::mutex> lock(mutex_);
    resume_ = std::move(resume);
    peer_gone_ = std::move(peer_gone);
}

bool speech_job::start(const std::function<bool()> &submit, const std::function<void()> &suspend) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_ = true;
    if (!submit()) {
        waiting_ = false;
        return false;
    }
    suspend();
    return true;
}

bool speech_job::ready_or_wait(const std::function<void()> &suspend) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ready_)
        return true;
    waiting_ = true;
    suspend();
    return false;
}

api_error speech_job::answer_error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.empty() ? error_ : api_error{};
}

long speech_job::read(char *buf, size_t max, const std::function<void()> &suspend) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t left = pending_.size() - pending_at_;
    if (left > 0) {
        const size_t n = std::min(left, max);
        std::memcpy(buf, pending_.data() + pending_at_, n);
        pending_at_ += n;
        sent_ += n;
        if (pending_at_ == pending_.size()) {
            pending_.clear();
            pending_at_ = 0;
        } else if (pending_at_ >= kCompactAt) {
            pending_.erase(0, pending_at_);
            pending_at_ = 0;
        }
        drained_.notify_all();
        return static_cast<long>(n);
    }
    if (done_)
        return truncated_ ? kCut : kEnd;
    waiting_ = true;
    suspend();
    return 0;
}

speech_job::ending speech_job::detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    detached_ = true;
    ending e;
    e.sent = sent_;
    if (!done_) {
        cancelled_ = true;
        e.client_left = true;
    } else if (!cut_.empty() && cut_ != "client_left") {
        e.cut = cut_; // the service ended it: deadline, audio limit, shutdown, failure
    }
    drained_.notify_all();
    return e;
}
