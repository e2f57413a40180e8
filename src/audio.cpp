#include "audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr size_t WAV_HEADER_SIZE = 44;
// The chunk size field holds 36 + data size, and both are 32-bit.
constexpr size_t WAV_MAX_SAMPLES = (UINT32_MAX - 36) / 2;
constexpr size_t WAV_IO_CHUNK = 8192;          // bytes per fread (and big-endian fwrite) of samples
constexpr size_t WAV_INITIAL_FRAMES = 1 << 16; // first capacity of the reader's array

struct file_closer {
    void operator()(FILE *f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
using float_array = std::unique_ptr<float, free_deleter>;

void put_u16(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v & 0xff);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xff);
}

void put_u32(unsigned char *p, uint32_t v) {
    put_u16(p, v & 0xffff);
    put_u16(p + 2, v >> 16);
}

uint32_t get_u16(const unsigned char *p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }

uint32_t get_u32(const unsigned char *p) { return get_u16(p) | get_u16(p + 2) << 16; }

void wav_header_encode(unsigned char *h, size_t count, int sample_rate) {
    const uint32_t data_size = static_cast<uint32_t>(count * 2);
    const uint32_t rate = static_cast<uint32_t>(sample_rate);
    std::memcpy(h, "RIFF", 4);
    put_u32(h + 4, 36 + data_size);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    put_u32(h + 16, 16);
    put_u16(h + 20, 1); // PCM
    put_u16(h + 22, 1); // mono
    put_u32(h + 24, rate);
    put_u32(h + 28, rate * 2);
    put_u16(h + 32, 2);
    put_u16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, data_size);
}

// Writes the header and the samples; returns 0 or the errno of the first failure.
int wav_write_body(FILE *f, const unsigned char *header, const int16_t *samples, size_t count) {
    if (std::fwrite(header, 1, WAV_HEADER_SIZE, f) != WAV_HEADER_SIZE)
        return errno != 0 ? errno : EIO;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The samples already are in the file's byte order: one piece, no copy.
    if (count > 0 && std::fwrite(samples, 2, count, f) != count)
        return errno != 0 ? errno : EIO;
#else
    unsigned char buf[WAV_IO_CHUNK];
    size_t done = 0;
    while (done < count) {
        const size_t n = std::min(count - done, sizeof buf / 2);
        for (size_t i = 0; i < n; ++i)
            put_u16(buf + 2 * i, static_cast<uint16_t>(samples[done + i]));
        if (std::fwrite(buf, 2, n, f) != n)
            return errno != 0 ? errno : EIO;
        done += n;
    }
#endif
    // The last buffered bytes reach the file here, so that a full disk shows up now.
    if (std::fflush(f) != 0)
        return errno != 0 ? errno : EIO;
    return 0;
}

// fopen(path, "wb"), except that a FIFO with no reader fails at once instead of blocking
// the caller (a server thread, say) until some reader comes.
FILE *open_for_writing(const char *path) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        ::close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, "wb");
    if (f == nullptr)
        ::close(fd);
    return f;
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Undoes a failed write of the regular file `written`, and touches nothing else: by now the
// path may lead elsewhere, and a symbolic link to our file is not ours to remove. Returns
// false when the partial file could not be emptied or removed.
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

int wav_write(const char *path, const int16_t *samples, size_t count, int sample_rate) {
    if (path == nullptr) {
        std::fputs("wav_write: path is null\n", stderr);
        return -1;
    }
    if (samples == nullptr && count > 0) {
        std::fprintf(stderr, "wav_write: samples is null but count is %zu\n", count);
        return -1;
    }
    // Refused before the file is opened, so that an existing file stays as it was.
    if (count > WAV_MAX_SAMPLES) {
        std::fprintf(stderr, "wav_write: %zu samples do not fit in a WAV file (at most %zu)\n",
                     count, WAV_MAX_SAMPLES);
        return -1;
    }
    if (sample_rate <= 0) {
        std::fprintf(stderr, "wav_write: invalid sample rate %d\n", sample_rate);
        return -1;
    }
    unsigned char header[WAV_HEADER_SIZE];
    wav_header_encode(header, count, sample_rate);

    file_ptr f(open_for_writing(path));
    if (!f) {
        std::fprintf(stderr, "Cannot create WAV file: %s\n", path);
        return -1;
    }
    // Only a regular file that this call created or truncated may be removed on failure;
    // a device such as /dev/full, a pipe or a terminal is left alone.
    struct stat opened {};
    const bool regular = fstat(fileno(f.get()), &opened) == 0 && S_ISREG(opened.st_mode);

    int err = wav_write_body(f.get(), header, samples, count);
    const int closed = std::fclose(f.release());
    if (err == 0 && closed != 0)
        err = errno != 0 ? errno : EIO;
    if (err == 0)
        return 0;

    std::fprintf(stderr, "Failed to write WAV file: %s (%s)\n", path, std::strerror(err));
    if (regular && !wav_discard_partial(path, opened))
        std::fprintf(stderr, "Could not remove the partial WAV file: %s (%s)\n", path,
                     std::strerror(errno));
    return -1;
}

int wav_read_float(const char *path, float **out_samples, size_t *out_count,
                   int *out_sample_rate) {
    if (path == nullptr || out_samples == nullptr || out_count == nullptr ||
        out_sample_rate == nullptr) {
        std::fputs("wav_read_float: the path and the output pointers must not be null\n", stderr);
        return -1;
    }
    file_ptr f(std::fopen(path, "rb"));
    if (!f) {
        std::fprintf(stderr, "Cannot open WAV file: %s\n", path);
        return -1;
    }
    unsigned char h[WAV_HEADER_SIZE];
    if (std::fread(h, 1, sizeof h, f.get()) != sizeof h) {
        std::fprintf(stderr, "Failed to read WAV header: %s\n", path);
        return -1;
    }
    if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0) {
        std::fprintf(stderr, "Not a WAV file: %s\n", path);
        return -1;
    }
    // The rest of the header is taken from its canonical offsets, unchecked.
    const uint32_t format = get_u16(h + 20);
    if (format != 1) {
        std::fprintf(stderr, "Not PCM WAV: %s (format=%d)\n", path, static_cast<int>(format));
        return -1;
    }
    const uint32_t channels = get_u16(h + 22);
    const uint32_t bits = get_u16(h + 34);
    // Both are divisors of the data size below.
    if (channels == 0 || bits < 8) {
        std::fprintf(stderr, "Invalid WAV header: %s (channels=%d, bits per sample=%d)\n", path,
                     static_cast<int>(channels), static_cast<int>(bits));
        return -1;
    }
    const uint32_t sample_rate = get_u32(h + 24);
    const uint32_t data_size = get_u32(h + 40);
    const uint32_t frames = data_size / (bits / 8) / channels;
    *out_sample_rate = static_cast<int>(sample_rate);
    *out_count = frames;

    if (bits != 16) {
        std::fprintf(stderr, "Unsupported bits per sample: %d\n", static_cast<int>(bits));
        return -1;
    }
    size_t got = 0;
    float_array samples(wav_read_left_channel(f.get(), frames, channels, &got));
    if (!samples)
        return -1; // out of memory
    if (std::ferror(f.get())) {
        std::fprintf(stderr, "Failed to read WAV data: %s\n", path);
        return -1;
    }
    if (got < frames)
        std::fprintf(stderr, "WAV data shorter than its header: %s (%zu of %zu frames)\n", path,
                     got, static_cast<size_t>(frames));
    *out_count = got;
    *out_samples = samples.release();
    return 0;
}
