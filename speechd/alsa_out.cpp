// SPDX-License-Identifier: GPL-3.0-or-later
#include "alsa_out.h"

#include <alsa/asoundlib.h>

#include <chrono>
#include <thread>

namespace {

// ALSA's buffer: long enough to ride out a busy moment, short enough that a mark is
// reported close to when it is heard.
constexpr unsigned kLatencyMicroseconds = 100000;

void quiet_alsa(const char *, int, const char *, int, const char *, ...) {}

} // namespace

void alsa_output::closer::operator()(_snd_pcm *pcm) const { snd_pcm_close(pcm); }

alsa_output::~alsa_output() { drop(); }

bool alsa_output::probe(const std::string &device, std::string *error) {
    snd_lib_error_set_handler(quiet_alsa);
    snd_pcm_t *pcm = nullptr;
    const int err = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) {
        *error = "cannot open the ALSA device '" + device + "': " + snd_strerror(err);
        return false;
    }
    snd_pcm_close(pcm);
    return true;
}

bool alsa_output::open(const std::string &device, int rate, std::string *error) {
    if (pcm_ && device == device_ && rate == rate_)
        return true;
    pcm_.reset();
    snd_lib_error_set_handler(quiet_alsa);
    snd_pcm_t *pcm = nullptr;
    int err = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) {
        *error = "cannot open the ALSA device '" + device + "': " + snd_strerror(err);
        return false;
    }
    pcm_.reset(pcm);
    err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                             static_cast<unsigned>(rate), 1, kLatencyMicroseconds);
    if (err < 0) {
        pcm_.reset();
        *error = "cannot play 16-bit mono at " + std::to_string(rate) + " Hz on '" + device +
                 "': " + snd_strerror(err);
        return false;
    }
    device_ = device;
    rate_ = rate;
    return true;
}

bool alsa_output::write(const int16_t *samples, size_t count, const std::atomic<bool> &stop,
                        std::string *error) {
    if (!pcm_) {
        *error = "the ALSA device is not open";
        return false;
    }
    const size_t slice = static_cast<size_t>(rate_ / 50);
    while (count > 0) {
        if (stop) {
            drop();
            return false;
        }
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm_.get(), samples, std::min(count, slice));
        if (n < 0) {
            // An underrun (the next sentence came late) or a suspend: recover, go on.
            if (const int err = snd_pcm_recover(pcm_.get(), static_cast<int>(n), 1); err < 0) {
                *error = "cannot play on '" + device_ + "': " + snd_strerror(err);
                pcm_.reset();
                return false;
            }
            continue;
        }
        samples += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

void alsa_output::finish(const std::atomic<bool> &stop) {
    if (!pcm_)
        return;
    for (;;) {
        if (stop)
            break;
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(pcm_.get(), &delay) < 0 || delay <= 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    drop();
}

void alsa_output::drop() {
    if (!pcm_)
        return;
    snd_pcm_drop(pcm_.get());
    snd_pcm_prepare(pcm_.get());
}
