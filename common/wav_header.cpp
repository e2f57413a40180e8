// SPDX-License-Identifier: GPL-3.0-or-later
#include "wav_header.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

void wav_put_u16(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v & 0xff);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xff);
}

void wav_put_u32(unsigned char *p, uint32_t v) {
    wav_put_u16(p, v & 0xffff);
    wav_put_u16(p + 2, v >> 16);
}

void wav_header_fill(unsigned char *h, int sample_rate, uint32_t data_bytes) {
    const uint32_t rate = static_cast<uint32_t>(sample_rate);
    std::memcpy(h, "RIFF", 4);
    wav_put_u32(h + 4, data_bytes == WAV_STREAMED_SIZE ? WAV_STREAMED_SIZE : 36 + data_bytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    wav_put_u32(h + 16, 16);
    wav_put_u16(h + 20, 1); // PCM
    wav_put_u16(h + 22, 1); // mono
    wav_put_u32(h + 24, rate);
    wav_put_u32(h + 28, rate * 2);
    wav_put_u16(h + 32, 2);
    wav_put_u16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    wav_put_u32(h + 40, data_bytes);
}

int write_all(int fd, const void *bytes, size_t size, off_t *at) {
    const char *p = static_cast<const char *>(bytes);
    while (size > 0) {
        const ssize_t n = at != nullptr ? ::pwrite(fd, p, size, *at) : ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        p += n;
        if (at != nullptr)
            *at += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}
