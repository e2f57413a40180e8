// SPDX-License-Identifier: GPL-3.0-or-later
// A speech job: one request's synthesis, its encoder, the bytes made and not yet read, the
// back-pressure on a slow reader, and the one way it ends, whatever ends it (finished, the
// client gone, the deadline, the audio limit, the service's stop). It knows nothing of the
// transport that carries it: the transport frames its audio (job_framing), reads its bytes,
// suspends its reader when told to wait, and is woken through its resume hook.
//
// Threads: one worker runs the job; one reader (the transport's event thread) reads it; the
// service may cancel it from any thread. Everything shared sits behind the job's lock; the
// resume hook is called outside it, and only for a reader that waits.
#ifndef BRIMLARK_CLI_SERVICE_SPEECH_JOB_H
#define BRIMLARK_CLI_SERVICE_SPEECH_JOB_H

#include "audio_out.h"
#include "metrics.h"
#include "request.h"
#include "voices.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A piece of speech as heard (a sentence, or a clause of one), for the clients that ask for
// timings. Times are seconds from the start of the stream, the same at any output rate;
// texts are the bytes of the input that the offsets name, as the caller wrote them.
struct spoken_word {
    std::string text;
    size_t text_offset = 0, text_length = 0;
    double start = 0, end = 0;
};
struct spoken_mark {
    std::string name;
    double time = 0;
};
struct spoken_piece {
    int index = 0;
    double start = 0, end = 0; // of its samples, leading silence included
    size_t text_offset = 0, text_length = 0;
    std::string text;
    std::vector<spoken_word> words; // when the request asked for them
    std::vector<spoken_mark> marks; // likewise
    bool estimated = false;         // word times estimated from the phonemes
};

// How a transport carries the job's audio: the bytes of each hand-over, of the end, and of
// a failure after audio was sent.
class job_framing {
  public:
    virtual ~job_framing() = default;
    virtual std::string audio(std::string &&encoded) = 0; // may take the bytes
    virtual std::string end() = 0;
    // The bytes that carry a piece's timings, handed over just before its audio (those of a
    // piece without sound, with the next bytes); called only for a request whose timings
    // are framed (speech_request::timed).
    virtual std::string timings(const spoken_piece &) { return {}; }
    // The bytes that end a stream cut by error in the transport's own form, or nullopt
    // when the stream is to be cut short instead (the reader then sees kCut).
    virtual std::optional<std::string> failure(const api_error &error) = 0;
};

// The plain form: the encoded bytes as they are; a failure cuts the stream.
class raw_framing final : public job_framing {
  public:
    std::string audio(std::string &&encoded) override { return std::move(encoded); }
    std::string end() override { return {}; }
    std::optional<std::string> failure(const api_error &) override { return std::nullopt; }
};

// What every job of a service shares.
struct job_limits {
    double deadline_seconds = 300;   // from arrival to the last audio
    double max_audio_seconds = 7200; // of audio one request may make
    size_t max_buffered = 4 << 20;   // bytes made and not yet read before synthesis waits
};

class speech_job {
  public:
    using clock = std::chrono::steady_clock;

    // Returned by read() besides a count of bytes.
    static constexpr long kEnd = -1; // the stream ended whole
    static constexpr long kCut = -2; // the stream was cut short

    // A job for the request with the chosen voice and speaker, its audio at output_rate
    // (0: the voice's). Null with *error (400) when the format cannot be made at that rate.
    static std::shared_ptr<speech_job> create(const speech_request &request,
                                              const service_voice *voice, int speaker,
                                              int output_rate, std::unique_ptr<job_framing> framing,
                                              const job_limits &limits, clock::time_point arrival,
                                              api_error *error);

    // --- The worker ----------------------------------------------------------------------

    // Synthesises the text and ends the job: its encoder finished and the last bytes handed
    // over, or discarded and the failure handed over instead. Returns the seconds it took.
    double run(service_metrics &metrics);

    // --- The reader ------------------------------------------------------------------------

    // Wakes a reader that waits (outside the job's lock); asks whether the reader's peer is
    // gone (while it waits, so that its socket cannot be reused). Set before start().
    void set_reader(std::function<void()> resume, std::function<bool()> peer_gone);

    // Marks the reader as waiting and hands the job to submit (a worker queue); when it is
    // taken, calls suspend under the job's lock, so that no worker wakes the reader before
    // it waits. False, with nothing else done, when submit refuses the job.
    bool start(const std::function<bool()> &submit, const std::function<void()> &suspend);

    // Whether an answer can start (audio came, or the job ended); if not, marks the reader
    // as waiting and calls suspend under the job's lock.
    bool ready_or_wait(const std::function<void()> &suspend);

    // The failure that is the whole answer (nothing was made), or status 0.
    api_error answer_error();

    // Copies at most max of the bytes made into buf: their count; kEnd or kCut at the end;
    // 0 after calling suspend under the job's lock, when nothing has come yet.
    long read(char *buf, size_t max, const std::function<void()> &suspend);

    // The reader is done (the answer ended, or the client left): a job not done is
    // cancelled. What the access line says of it.
    struct ending {
        uint64_t sent = 0;
        bool client_left = false; // before the job was done
        std::string cut;          // the code of the service's own cut ("timeout", ...), or ""
    };
    ending detach();

    // Cancels the job as the service stops: it ends at its next sentence.
    void stop();

    const speech_request &request() const { return request_; }

    ~speech_job();

  private:
    speech_job() = default;

    api_error synthesize(service_metrics &metrics);
    static int on_chunk(const brimlark_chunk *chunk, void *user);
    bool should_stop();
    bool hand_over(bool last);
    void fail(const api_error &error);
    template <typename Change> void update_and_wake(Change &&change);

    // What to make; read-only once created.
    speech_request request_;
    const service_voice *voice_ = nullptr;
    int speaker_ = -1;
    job_limits limits_;
    clock::time_point arrival_;
    clock::time_point deadline_;
    std::unique_ptr<job_framing> framing_;
    // Declared before the encoder that writes into it, so that it outlives the encoder
    // (members are destroyed in reverse order); run() also ends the encoder itself.
    std::string encoded_; // the encoder's output since the last hand-over (worker only)
    std::string timed_;   // the framed timings of the piece being handed over (worker only)
    std::unique_ptr<audio_encoder> encoder_;

    // Shared with the reader, under mutex_.
    std::mutex mutex_;
    std::condition_variable drained_; // pending_ was read, or the job was cancelled
    std::function<void()> resume_;
    std::function<bool()> peer_gone_;
    bool waiting_ = false;     // the reader waits to be resumed
    bool detached_ = false;    // the reader is gone
    bool ready_ = false;       // an answer can start: audio came, or the job ended
    bool done_ = false;        // no more bytes will come
    bool cancelled_ = false;   // the client left, or the service stops
    bool server_stop_ = false; // cancelled by the service, not by the client
    bool truncated_ = false;   // ended by a failure after audio was sent, to be cut
    std::string cut_;          // why a stream that had begun was ended early
    api_error error_;          // a failure before any audio: the answer instead
    std::string pending_;      // framed bytes not yet read
    size_t pending_at_ = 0;    // of them, how many were
    uint64_t sent_ = 0;
};

#endif
