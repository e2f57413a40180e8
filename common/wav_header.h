// SPDX-License-Identifier: GPL-3.0-or-later
// The canonical 44-byte header of a 16-bit mono PCM WAV file, for the library's writer and
// the command's, and the write loop both use. Allocates nothing.
#ifndef BRIMLARK_COMMON_WAV_HEADER_H
#define BRIMLARK_COMMON_WAV_HEADER_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

constexpr size_t WAV_HEADER_SIZE = 44;
// A WAV's sizes are 32-bit: the RIFF size holds 36 + the data size.
constexpr uint64_t WAV_MAX_DATA_BYTES = UINT32_MAX - 36;
// Both sizes of a stream whose length is not known when its header goes out.
constexpr uint32_t WAV_STREAMED_SIZE = UINT32_MAX;

// Little-endian stores.
void wav_put_u16(unsigned char *p, uint32_t v);
void wav_put_u32(unsigned char *p, uint32_t v);

// Fills h[WAV_HEADER_SIZE]; data_bytes WAV_STREAMED_SIZE gives the sizes of a stream.
void wav_header_fill(unsigned char *h, int sample_rate, uint32_t data_bytes);

// Writes all of it, through short writes and signals: at the file offset, or at *at (which
// advances) when at is given. 0, or the errno of the failure (EIO for a write of 0 bytes).
int write_all(int fd, const void *bytes, size_t size, off_t *at = nullptr);

#endif
