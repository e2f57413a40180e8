#include "audio.h"

#include <cstdio>

int wav_write(const char *path, const int16_t *samples, size_t count, int sample_rate) {
    (void)path;
    (void)samples;
    (void)count;
    (void)sample_rate;
    std::fputs("wav_write: not implemented\n", stderr);
    return -1;
}

int wav_read_float(const char *path, float **out_samples, size_t *out_count,
                   int *out_sample_rate) {
    (void)path;
    (void)out_samples;
    (void)out_count;
    (void)out_sample_rate;
    std::fputs("wav_read_float: not implemented\n", stderr);
    return -1;
}
