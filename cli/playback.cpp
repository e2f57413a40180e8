// SPDX-License-Identifier: GPL-3.0-or-later
// Playback through alsa-lib, which every Linux desktop has and which PulseAudio and
// PipeWire serve as the "default" device.
#include "playback.h"

#include <alsa/asoundlib.h>

#include <cstdarg>

namespace {

constexpr unsigned kLatencyMicroseconds = 200000; // ALSA's buffer: survives a busy moment

// alsa-lib prints its own lines on standard error for every failed open; the caller's
// message already says what failed, once.
void quiet_alsa(const char *, int, const char *, int, const char *, ...) {}

struct pcm_closer {
    void operator()(snd_pcm_t *pcm) const { snd_pcm_close(pcm); }
};

class player final : public audio_encoder {
  public:
    player(snd_pcm_t *pcm, std::string device, int rate)
        : pcm_(pcm), device_(std::move(device)), rate_(rate) {}

    ~player() override { discard(); }

    bool write(const int16_t *samples, size_t count) override {
        if (!usable())
            return false;
        while (count > 0) {
            const snd_pcm_sframes_t n = snd_pcm_writei(pcm_.get(), samples, count);
            if (n < 0) {
                // An underrun (synthesis slower than the device for a moment) or a
                // suspend: recover and go on.
                if (const int err = snd_pcm_recover(pcm_.get(), static_cast<int>(n), 1); err < 0)
                    return fail(err);
                continue;
            }
            samples += n;
            count -= static_cast<size_t>(n);
            frames_ += static_cast<uint64_t>(n);
        }
        return true;
    }

    bool finish() override {
        if (!usable())
            return false;
        finished_ = true;
        const int err = snd_pcm_drain(pcm_.get());
        pcm_.reset();
        return err >= 0 || fail(err);
    }

    void discard() override {
        finished_ = true;
        if (pcm_)
            snd_pcm_drop(pcm_.get());
        pcm_.reset();
    }

    const std::string &error() const override { return error_; }
    bool reader_left() const override { return false; }
    double seconds() const override { return static_cast<double>(frames_) / rate_; }

  private:
    bool usable() {
        if (!error_.empty())
            return false;
        if (finished_ || !pcm_) {
            error_ = "the playback is already over";
            return false;
        }
        return true;
    }

    bool fail(int err) {
        error_ = "cannot play on '" + device_ + "': " + snd_strerror(err);
        return false;
    }

    std::unique_ptr<snd_pcm_t, pcm_closer> pcm_;
    std::string device_;
    int rate_;
    uint64_t frames_ = 0;
    bool finished_ = false;
    std::string error_;
};

} // namespace

std::unique_ptr<audio_encoder> audio_player(const std::string &device, int rate,
                                            std::string *error) {
    snd_lib_error_set_handler(quiet_alsa);
    snd_pcm_t *pcm = nullptr;
    int err = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) {
        *error = "cannot open the audio device '" + device + "': " + snd_strerror(err) +
                 " (give -o FILE to write a file, or --device NAME)";
        return nullptr;
    }
    std::unique_ptr<snd_pcm_t, pcm_closer> owned(pcm);
    // ALSA resamples where the device takes other rates.
    err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                             static_cast<unsigned>(rate), 1, kLatencyMicroseconds);
    if (err < 0) {
        *error = "cannot play 16-bit mono at " + std::to_string(rate) + " Hz on '" + device +
                 "': " + snd_strerror(err);
        return nullptr;
    }
    return std::make_unique<player>(owned.release(), device, rate);
}
