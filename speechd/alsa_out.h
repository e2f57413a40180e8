// SPDX-License-Identifier: GPL-3.0-or-later
// The module's own playback, for a daemon that does not take the audio itself: alsa-lib,
// as the brimlark command plays. Every Linux desktop has it, PulseAudio and PipeWire serve
// its "default" device, and its snd_pcm_drop stops a sound at once, which a screen
// reader's stop needs.
#ifndef BRIMLARK_SPEECHD_ALSA_OUT_H
#define BRIMLARK_SPEECHD_ALSA_OUT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct _snd_pcm;

class alsa_output {
  public:
    alsa_output() = default;
    ~alsa_output();
    alsa_output(const alsa_output &) = delete;
    alsa_output &operator=(const alsa_output &) = delete;

    // Opens (or keeps) device at rate. False, with *error, when it cannot.
    bool open(const std::string &device, int rate, std::string *error);
    // Writes samples in slices of at most 20 ms, returning false as soon as *stop is set
    // (what was written is dropped) or the device fails.
    bool write(const int16_t *samples, size_t count, const std::atomic<bool> &stop,
               std::string *error);
    // Waits until what was written is heard, or *stop is set (then drops it).
    void finish(const std::atomic<bool> &stop);
    // Drops what is queued, at once.
    void drop();

    // Checks that device opens, without keeping it.
    static bool probe(const std::string &device, std::string *error);

  private:
    struct closer {
        void operator()(_snd_pcm *pcm) const;
    };
    std::unique_ptr<_snd_pcm, closer> pcm_;
    std::string device_;
    int rate_ = 0;
};

#endif
