// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio.h"

#include "raii.h"

#include "log.h"
#include "wav_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The chunk size field holds 36 + data size, and both are 32-bit.
constexpr size_t WAV_MAX_SAMPLES = (UINT32_MAX - 36) / 2;
// The sizes of a streamed header that cannot be mended afterwards: "as long as it goes".
constexpr uint32_t WAV_PLACEHOLDER_SIZE = UINT32_MAX;
constexpr size_t WAV_IO_CHUNK = 8192;          // bytes per fread (and big-endian write) of samples
constexpr size_t WAV_INITIAL_FRAMES = 1 << 16; // first capacity of the reader's array
// Samples converted per write by write_scaled (512 KB of output). Each write call has a
// cost of its own in the file system (times, journal) that under load dwarfed the copy:
// streaming 10M samples in pieces of 64 KB took 1.8-1.9 times one fwrite of the bytes, in
// pieces of 512 KB or 1 MB 1.2-1.5 (ext4, a loaded machine, same runs).
constexpr size_t WAV_SCALED_PIECE = 262144;

using float_array = malloc_ptr<float>;

uint32_t get_u16(const unsigned char *p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }

uint32_t get_u32(const unsigned char *p) { return get_u16(p) | get_u16(p + 2) << 16; }

// The canonical header; count WAV_UNKNOWN_COUNT gives the placeholder sizes.
void wav_header_encode(unsigned char *h, size_t count, int sample_rate) {
    wav_header_fill(h, sample_rate,
                    count != WAV_UNKNOWN_COUNT ? static_cast<uint32_t>(count * 2) : WAV_STREAMED_SIZE);
}

// open(path) for writing as fopen(path, "wb") would, except that a FIFO with no reader
// fails at once instead of blocking the caller (a server thread, say) until some reader
// comes. -1 with errno on failure.
int open_for_writing(const char *path) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Undoes a failed straight write of the regular file `written`, and touches nothing else:
// by now the path may lead elsewhere, and a symbolic link to our file is not ours to
// remove. Returns false when the partial file could not be emptied or removed.
bool wav_discard_partial(const char *path, const struct stat &written) {
    struct stat target {};
    if (stat(path, &target) != 0 || !same_file(target, written))
        return true;
    // Emptied first, so that no other name of the file keeps a header that claims samples.
    if (truncate(path, 0) != 0)
        return false;
    struct stat entry {};
    if (lstat(path, &entry) != 0 || !S_ISREG(entry.st_mode) || !same_file(entry, written))
        return true;
    return unlink(path) == 0;
}

float sample_from_bytes(unsigned char low, unsigned char high) {
    int v = low | high << 8;
    if (v >= 32768)
        v -= 65536;
    return static_cast<float>(v) * (1.0f / 32768.0f);
}

// Reads up to `frames` frames of `channels` 16-bit samples and keeps channel 0 of each.
// The array grows with the data that really arrives, so a header that claims more than the
// file holds costs no memory; *got tells how many samples came. Null when out of memory.
float *wav_read_left_channel(FILE *f, size_t frames, size_t channels, size_t *got) {
    const size_t frame_bytes = channels * 2;
    size_t capacity = std::min(frames, WAV_INITIAL_FRAMES);
    // At least one element, so that even a 0-frame file gets a pointer the caller can free.
    float_array samples(
        static_cast<float *>(std::malloc(std::max<size_t>(capacity, 1) * sizeof(float))));
    if (!samples)
        return nullptr;
    unsigned char buf[WAV_IO_CHUNK];
    uint64_t left = static_cast<uint64_t>(frames) * frame_bytes;
    size_t n = 0;
    size_t pos = 0; // byte position within the current frame
    unsigned char low = 0;
    while (left > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, sizeof buf));
        const size_t arrived = std::fread(buf, 1, want, f);
        for (size_t i = 0; i < arrived; ++i) {
            if (pos == 0) {
                low = buf[i];
            } else if (pos == 1) {
                if (n == capacity) {
                    capacity = std::min(frames, capacity * 2);
                    void *bigger = std::realloc(samples.get(), capacity * sizeof(float));
                    if (bigger == nullptr)
                        return nullptr;
                    samples.release();
                    samples.reset(static_cast<float *>(bigger));
                }
                samples.get()[n++] = sample_from_bytes(low, buf[i]);
            }
            if (++pos == frame_bytes)
                pos = 0;
        }
        left -= arrived;
        if (arrived < want)
            break; // end of file or a read error; the caller tells which
    }
    *got = n;
    return samples.release();
}

} // namespace

// --- Normalisation -------------------------------------------------------------------------

// Both functions below hold to the rule of their scalar loops bit for bit: max and min
// keep their second operand when the first is NaN, just as a compare that is false keeps
// the value it would have replaced.
float pcm_peak_gain(const float *audio, size_t n) {
    // Eight running peaks (sixteen with SSE2), so that the search is not one long chain of
    // dependent compares; each keeps the rule that a NaN (which compares false) leaves the
    // peak as it is. Which lane saw a sample does not change the largest of them.
    constexpr size_t kLanes = 8;
    float lanes[kLanes];
    for (float &lane : lanes)
        lane = 0.01f;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128 magnitude_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 peak4[4] = {_mm_set1_ps(0.01f), _mm_set1_ps(0.01f), _mm_set1_ps(0.01f),
                       _mm_set1_ps(0.01f)};
    for (; i + 16 <= n; i += 16) {
        for (int k = 0; k < 4; ++k) {
            const __m128 magnitude = _mm_and_ps(_mm_loadu_ps(audio + i + 4 * k), magnitude_mask);
            peak4[k] = _mm_max_ps(magnitude, peak4[k]); // magnitude > peak ? magnitude : peak
        }
    }
    _mm_storeu_ps(lanes, _mm_max_ps(peak4[0], peak4[1]));
    _mm_storeu_ps(lanes + 4, _mm_max_ps(peak4[2], peak4[3]));
#endif
    for (; i + kLanes <= n; i += kLanes) {
        for (size_t k = 0; k < kLanes; ++k) {
            const float magnitude = std::fabs(audio[i + k]);
            if (magnitude > lanes[k])
                lanes[k] = magnitude;
        }
    }
    for (; i < n; ++i) {
        const float magnitude = std::fabs(audio[i]);
        if (magnitude > lanes[0])
            lanes[0] = magnitude;
    }
    float peak = lanes[0];
    for (float lane : lanes)
        peak = lane > peak ? lane : peak;
    return 32767.0f / peak;
}

void pcm_to_int16(const float *audio, size_t n, float gain, int16_t *out) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128 g = _mm_set1_ps(gain);
    const __m128 high = _mm_set1_ps(32767.0f);
    const __m128 low = _mm_set1_ps(-32768.0f);
    for (; i + 8 <= n; i += 8) {
        __m128 v[2];
        for (int k = 0; k < 2; ++k) {
            v[k] = _mm_mul_ps(_mm_loadu_ps(audio + i + 4 * k), g);
            v[k] = _mm_min_ps(high, v[k]);                    // v > 32767 ? 32767 : v
            v[k] = _mm_max_ps(low, v[k]);                     // v < -32768 ? -32768 : v
            v[k] = _mm_and_ps(v[k], _mm_cmpord_ps(v[k], v[k])); // NaN: 0
        }
        // Truncated toward zero, then packed: every value already fits in 16 bits.
        const __m128i packed = _mm_packs_epi32(_mm_cvttps_epi32(v[0]), _mm_cvttps_epi32(v[1]));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), packed);
    }
#endif
    for (; i < n; ++i) {
        const float v = audio[i] * gain;
        if (v > 32767.0f)
            out[i] = 32767;
        else if (v < -32768.0f)
            out[i] = -32768;
        else if (std::isnan(v))
            out[i] = 0;
        else
            out[i] = static_cast<int16_t>(v);
    }
}

// --- The writer ----------------------------------------------------------------------------

std::unique_ptr<wav_writer> wav_writer::open(const char *path, int sample_rate,
                                             size_t known_count) {
    std::unique_ptr<wav_writer> w(new (std::nothrow) wav_writer);
    if (w)
        w->piece_.reset(new (std::nothrow) int16_t[WAV_SCALED_PIECE]);
    if (!w || !w->piece_) {
        log_error("Out of memory");
        return nullptr;
    }
    if (w->start(path, sample_rate, known_count) != 0)
        return nullptr;
    return w;
}

int wav_writer::start(const char *path, int sample_rate, size_t known_count) {
    if (path == nullptr) {
        log_error("wav_write: path is null");
        return -1;
    }
    // Refused before the file is opened, so that an existing file stays as it was.
    if (known_count != WAV_UNKNOWN_COUNT && known_count > WAV_MAX_SAMPLES) {
        log_error("wav_write: %zu samples do not fit in a WAV file (at most %zu)", known_count,
                  WAV_MAX_SAMPLES);
        return -1;
    }
    if (sample_rate <= 0) {
        log_error("wav_write: invalid sample rate %d", sample_rate);
        return -1;
    }
    // A longer path cannot be opened at all (ENAMETOOLONG).
    if (!copy_bounded(path_, sizeof path_, path, std::strlen(path))) {
        log_error("Cannot create WAV file: %s", path);
        return -1;
    }
    known_ = known_count;
    sample_rate_ = sample_rate;
    if (replace_.begin(path_)) {
        fd_ = replace_.fd();
        regular_ = true;
    } else if (start_straight() != 0) {
        return -1;
    }

    unsigned char header[WAV_HEADER_SIZE];
    wav_header_encode(header, known_, sample_rate_);
    return put(header, sizeof header);
}

int wav_writer::start_straight() {
    fd_ = open_for_writing(path_);
    if (fd_ < 0) {
        log_error("Cannot create WAV file: %s", path_);
        return -1;
    }
    // Only a regular file that this writer created or truncated may be removed on failure;
    // a device such as /dev/full, a pipe or a terminal is left alone.
    struct stat opened {};
    regular_ = fstat(fd_, &opened) == 0 && S_ISREG(opened.st_mode);
    dev_ = opened.st_dev;
    ino_ = opened.st_ino;
    return 0;
}

wav_writer::~wav_writer() {
    if (!done_)
        discard();
}

int wav_writer::fail(int err) {
    log_error("Failed to write WAV file: %s (%s)", path_, std::strerror(err));
    failed_ = true;
    discard();
    return -1;
}

void wav_writer::discard() {
    done_ = true;
    if (replace_.active()) {
        fd_ = -1;
        if (const int err = replace_.discard(); err != 0)
            log_error("Could not remove the partial WAV file: %s (%s)", replace_.temporary(),
                      std::strerror(err));
        return;
    }
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    struct stat written {};
    written.st_dev = dev_;
    written.st_ino = ino_;
    if (regular_ && !wav_discard_partial(path_, written))
        log_error("Could not remove the partial WAV file: %s (%s)", path_, std::strerror(errno));
}

// Counts count more samples in, within what the header can say and what was announced.
int wav_writer::accept(size_t count) {
    if (failed_ || done_)
        return -1;
    const size_t limit = known_ != WAV_UNKNOWN_COUNT ? known_ : WAV_MAX_SAMPLES;
    if (count > limit - written_) {
        if (known_ != WAV_UNKNOWN_COUNT)
            log_error("Failed to write WAV file: %s (more than the %zu samples announced)",
                      path_, known_);
        else
            log_error("Failed to write WAV file: %s (more than the %zu samples a WAV file holds)",
                      path_, WAV_MAX_SAMPLES);
        failed_ = true;
        discard();
        return -1;
    }
    written_ += count;
    return 0;
}

int wav_writer::put(const void *bytes, size_t size) {
    const int err = write_all(fd_, bytes, size);
    return err == 0 ? 0 : fail(err);
}

int wav_writer::write(const int16_t *samples, size_t count) {
    if (accept(count) != 0)
        return -1;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The samples already are in the file's byte order: one piece, no copy.
    return count == 0 ? 0 : put(samples, count * 2);
#else
    unsigned char buf[WAV_IO_CHUNK];
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(count - done, sizeof buf / 2);
        for (size_t i = 0; i < n; ++i)
            wav_put_u16(buf + 2 * i, static_cast<uint16_t>(samples[done + i]));
        if (put(buf, 2 * n) != 0)
            return -1;
        done += n;
    }
    return 0;
#endif
}

int wav_writer::write_scaled(const float *samples, size_t count, float gain) {
    if (accept(count) != 0)
        return -1;
    int16_t *piece = piece_.get();
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(count - done, WAV_SCALED_PIECE);
        pcm_to_int16(samples + done, n, gain, piece);
#if !(defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
        for (size_t i = 0; i < n; ++i) {
            unsigned char *p = reinterpret_cast<unsigned char *>(piece + i);
            wav_put_u16(p, static_cast<uint16_t>(piece[i]));
        }
#endif
        if (put(piece, 2 * n) != 0)
            return -1;
        done += n;
    }
    return 0;
}

int wav_writer::finish() {
    if (failed_ || done_)
        return -1;
    if (known_ != WAV_UNKNOWN_COUNT && written_ != known_) {
        log_error("Failed to write WAV file: %s (%zu of the %zu samples announced)", path_,
                  written_, known_);
        failed_ = true;
        discard();
        return -1;
    }
    // A streamed file that can seek gets its real sizes; a pipe keeps the placeholders.
    if (known_ == WAV_UNKNOWN_COUNT && regular_) {
        unsigned char header[WAV_HEADER_SIZE];
        wav_header_encode(header, written_, sample_rate_);
        off_t start = 0;
        const int err = write_all(fd_, header, sizeof header, &start);
        if (err != 0)
            return fail(err);
    }
    if (replace_.active()) {
        fd_ = -1;
        if (const int err = replace_.commit(false); err != 0)
            return fail(err);
    } else {
        // close() reports what a network file system could not store.
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR)
            return fail(errno);
    }
    done_ = true;
    return 0;
}

// --- The classic functions -----------------------------------------------------------------

int wav_write(const char *path, const int16_t *samples, size_t count, int sample_rate) {
    if (path == nullptr) {
        log_error("wav_write: path is null");
        return -1;
    }
    if (samples == nullptr && count > 0) {
        log_error("wav_write: samples is null but count is %zu", count);
        return -1;
    }
    if (count > WAV_MAX_SAMPLES) {
        log_error("wav_write: %zu samples do not fit in a WAV file (at most %zu)", count,
                  WAV_MAX_SAMPLES);
        return -1;
    }
    // On the stack: the classic writer allocates nothing.
    wav_writer w;
    if (w.start(path, sample_rate, count) != 0 || w.write(samples, count) != 0)
        return -1;
    return w.finish();
}

int wav_read_float(const char *path, float **out_samples, size_t *out_count,
                   int *out_sample_rate) {
    if (path == nullptr || out_samples == nullptr || out_count == nullptr ||
        out_sample_rate == nullptr) {
        log_error("wav_read_float: the path and the output pointers must not be null");
        return -1;
    }
    file_ptr f(std::fopen(path, "rb"));
    if (!f) {
        log_error("Cannot open WAV file: %s", path);
        return -1;
    }
    unsigned char h[WAV_HEADER_SIZE];
    if (std::fread(h, 1, sizeof h, f.get()) != sizeof h) {
        log_error("Failed to read WAV header: %s", path);
        return -1;
    }
    if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0) {
        log_error("Not a WAV file: %s", path);
        return -1;
    }
    // The rest of the header is taken from its canonical offsets, unchecked.
    const uint32_t format = get_u16(h + 20);
    if (format != 1) {
        log_error("Not PCM WAV: %s (format=%d)", path, static_cast<int>(format));
        return -1;
    }
    const uint32_t channels = get_u16(h + 22);
    const uint32_t bits = get_u16(h + 34);
    // Both are divisors of the data size below.
    if (channels == 0 || bits < 8) {
        log_error("Invalid WAV header: %s (channels=%d, bits per sample=%d)", path,
                     static_cast<int>(channels), static_cast<int>(bits));
        return -1;
    }
    const uint32_t sample_rate = get_u32(h + 24);
    const uint32_t data_size = get_u32(h + 40);
    const uint32_t frames = data_size / (bits / 8) / channels;
    *out_sample_rate = static_cast<int>(sample_rate);
    *out_count = frames;

    if (bits != 16) {
        log_error("Unsupported bits per sample: %d", static_cast<int>(bits));
        return -1;
    }
    size_t got = 0;
    float_array samples(wav_read_left_channel(f.get(), frames, channels, &got));
    if (!samples)
        return -1; // out of memory
    if (std::ferror(f.get())) {
        log_error("Failed to read WAV data: %s", path);
        return -1;
    }
    // A warning: the call succeeds, so it is no failure to keep as the last error.
    if (got < frames)
        log_line(BRIMLARK_LOG_ERROR, "WAV data shorter than its header: %s (%zu of %zu frames)",
                 path, got, static_cast<size_t>(frames));
    *out_count = got;
    *out_samples = samples.release();
    return 0;
}
