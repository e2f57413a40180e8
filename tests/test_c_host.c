/* A C host: the public header compiles as C, and the library links and answers. */
#include "brimlark.h"

#include <stdio.h>

static int failures;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    CHECK(sizeof(((voice_config *)0)->voice) == 64);
    CHECK(sizeof(((phoneme_id_entry *)0)->ids) / sizeof(int64_t) == MAX_IDS_PER_PHONEME);

    tts_cleanup();
    tts_cleanup();
    CHECK(tts_to_file_clone("x", "y.wav", "z.wav") == -1);
    CHECK(tts_voice_convert("x.wav", "y.wav", "z.wav") == -1);

    if (failures == 0)
        printf("c host: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
