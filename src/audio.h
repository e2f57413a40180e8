// SPDX-License-Identifier: GPL-3.0-or-later
// WAV files: the mono 16-bit writer (whole or streamed, replacing its target atomically),
// the float reader, and the peak normalisation that turns model output into 16 bits.
#ifndef BRIMLARK_AUDIO_H
#define BRIMLARK_AUDIO_H

#include "brimlark.h"
#include "replace_file.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>

// Peak normalisation and conversion, the rule of the classic engine.
// The gain that brings the loudest sample to full scale: 32767 / peak, where the peak
// starts at 0.01 (so near-silence is not blown up), a NaN sample leaves the peak alone
// and an infinite one makes the gain 0.
float pcm_peak_gain(const float *audio, size_t n);
// audio[i] * gain, clipped to [-32768, 32767], NaN to 0, truncated toward zero.
void pcm_to_int16(const float *audio, size_t n, float gain, int16_t *out);

constexpr size_t WAV_UNKNOWN_COUNT = SIZE_MAX;

// A mono 16-bit WAV file written in pieces. A regular file (or the file a symbolic link
// leads to) is written as a temporary file beside it (replace_file: "." + its name + "." +
// host, process and random characters + ".tmp"), renamed over it by finish(): until then
// the previous file of
// that name is untouched, and a kill leaves at most that temporary file behind. Other
// targets (a pipe, a device, a terminal, /dev/stdout) and files in a directory that the
// process may not write are written straight. Each call goes through to the file (no
// buffering of its own): hand it sentences, not single samples. Every failure is logged
// once; after it, write() and finish() return -1. Beyond open(), nothing is allocated.
// One thread at a time per writer.
class wav_writer {
  public:
    // Starts a mono 16-bit WAV file at path. known_count: the samples that will come,
    // when known (the header is then final from the start), else WAV_UNKNOWN_COUNT.
    // Null after a logged error (the same messages wav_write prints).
    static std::unique_ptr<wav_writer> open(const char *path, int sample_rate,
                                            size_t known_count);

    int write(const int16_t *samples, size_t count);                  // 0 or -1 (logged)
    // Converts with pcm_to_int16 in pieces of 512 KB: never a full copy.
    int write_scaled(const float *samples, size_t count, float gain); // 0 or -1 (logged)
    // Sizes into the header, close, rename over the target; 0 or -1 (logged).
    int finish();
    // Not finished: the temporary file is removed and the target left untouched (a regular
    // file written straight is emptied and removed, as after a failed write).
    ~wav_writer();

    wav_writer(const wav_writer &) = delete;
    wav_writer &operator=(const wav_writer &) = delete;

    size_t count() const { return written_; }      // samples written so far
    bool replaces() const { return replace_.active(); } // writing a temporary file beside the target

  private:
    friend int wav_write(const char *, const int16_t *, size_t, int);
    wav_writer() = default;
    int start(const char *path, int sample_rate, size_t known_count);
    int start_straight();
    int accept(size_t count);
    int put(const void *bytes, size_t size);
    int fail(int err);
    void discard();

    char path_[PATH_MAX] = {};          // as the caller named it, for messages
    replace_file replace_;              // the temporary beside the target, when replacing
    int fd_ = -1;                       // the temporary's, or the straight file's
    bool regular_ = false;              // the file written is a regular file: it can seek
    dev_t dev_ = 0;                     // that file, to undo a straight write of it
    ino_t ino_ = 0;
    bool failed_ = false;
    bool done_ = false;                 // finished or discarded
    size_t known_ = WAV_UNKNOWN_COUNT;
    size_t written_ = 0;
    int sample_rate_ = 0;
    // write_scaled's conversions; made by open() (wav_write's writer, on its stack, only
    // writes int16 samples).
    std::unique_ptr<int16_t[]> piece_;
};

#endif
