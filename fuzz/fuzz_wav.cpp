// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer harness for the WAV reader: each input becomes an in-memory file to read.
#include "brimlark.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

constexpr size_t kHeaderSize = 44;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int fd = memfd_create("fuzz_wav", 0);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) == static_cast<ssize_t>(size)) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        float *samples = nullptr;
        size_t count = 0;
        int rate = 0;
        if (wav_read_float(path.c_str(), &samples, &count, &rate) == 0) {
            // No more samples than the file holds, each read (so that a short array shows
            // up at once) and within [-1, 1).
            if (size < kHeaderSize || count > (size - kHeaderSize) / 2)
                __builtin_trap();
            for (size_t i = 0; i < count; ++i)
                if (!(samples[i] >= -1.0f && samples[i] < 1.0f))
                    __builtin_trap();
            std::free(samples);
        }
    }
    close(fd);
    return 0;
}
