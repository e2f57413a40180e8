#include "phoneme_ids.h"

#include <cstdio>

int phonemes_to_ids(const int32_t *phonemes, int count, const voice_config *cfg, int64_t *out,
                    int max) {
    (void)phonemes;
    (void)count;
    (void)cfg;
    (void)out;
    (void)max;
    std::fputs("phonemes_to_ids: not implemented\n", stderr);
    return 0;
}
