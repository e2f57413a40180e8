#include "phonemize.h"

#include <cstdio>

int phonemize_init(const char *espeak_data_path) {
    (void)espeak_data_path;
    std::fputs("phonemize_init: not implemented\n", stderr);
    return -1;
}

void phonemize_terminate(void) {}

int phonemize_text(const char *voice, const char *text, int32_t *out, int max) {
    (void)voice;
    (void)text;
    (void)out;
    (void)max;
    std::fputs("phonemize_text: not implemented\n", stderr);
    return -1;
}
