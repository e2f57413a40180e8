// SPDX-License-Identifier: GPL-3.0-or-later
// The output module: the command loop on the calling thread, one speech thread that sends
// (or plays) the audio and the events of the message being spoken, and one synthesis
// thread per message, so that a STOP is answered while an inference still runs.
#ifndef BRIMLARK_SPEECHD_MODULE_H
#define BRIMLARK_SPEECHD_MODULE_H

#include "alsa_out.h"
#include "protocol.h"
#include "settings.h"
#include "speech_cache.h"
#include "voices.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct speech_job;

class speech_module {
  public:
    // config_path: the file the daemon named ("" for none: the default settings).
    speech_module(std::string config_path, int in_fd, int out_fd);
    ~speech_module();
    speech_module(const speech_module &) = delete;
    speech_module &operator=(const speech_module &) = delete;

    // Reads and answers commands until QUIT or the end of input. Returns the exit status.
    int run();

  private:
    enum class message_kind { text, character, key, sound_icon };

    void do_init();
    void do_audio();
    void do_loglevel();
    void do_set();
    void do_speak(message_kind kind);
    void do_stop();
    void do_pause();

    // Reads "name=value" lines up to ".", giving each to take.
    template <typename Take> bool read_settings(Take take);
    void stop_current(bool report);
    void reap_finished();
    void speech_loop();
    // The synthesis thread of one message; with the daemon taking the audio, it sends each
    // chunk itself as it comes.
    void synthesize(speech_job *job);
    static int on_chunk(const brimlark_chunk *chunk, void *user);
    // Sends or plays a piece with its marks; false once the message is over (stopped,
    // replaced, paused at a mark).
    bool speak_piece(speech_job &job, const speech_piece &piece);
    // The speech thread's part: a message played here, or one kept from before.
    void speak_job(speech_job &job);
    // The message's END, unless it was stopped or paused; ALSA's sound heard out first.
    void finish_job(speech_job &job);
    bool play(speech_job &job, const int16_t *samples, size_t count, int rate);
    bool emit(speech_job &job, const std::string &lines);
    std::vector<int16_t> tone(int rate, float seconds, float level) const;

    std::string config_path_;
    line_reader in_;
    output_channel out_;
    module_config config_;
    voice_set voices_;
    bool initialized_ = false;
    speech_settings settings_;

    // The audio route, set by AUDIO; each message takes it when it begins.
    std::string audio_method_ = "server";
    std::string alsa_device_ = "default";
    alsa_output alsa_; // the speech thread's only (messages played here)
    speech_cache cache_;

    std::shared_ptr<speech_job> current_;            // the command thread's
    std::vector<std::shared_ptr<speech_job>> jobs_;  // every job whose synthesis may run
    std::atomic<bool> pause_requested_{false};

    std::mutex state_mutex_;
    std::condition_variable state_changed_;
    std::shared_ptr<speech_job> next_job_; // handed to the speech thread
    bool quitting_ = false;
    std::thread speech_thread_;
};

#endif
