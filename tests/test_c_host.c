/* SPDX-License-Identifier: GPL-3.0-or-later */
/* A C host: the public header compiles as C, and the whole API is reachable through the
 * shared library. Usage: test_c_host VOICE_DIR TEMP_DIR */
#include "brimlark.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Runs the library's C entry points in three stages, text front end, WAV files and engine, and
   turns the outcome into an exit status. Checks report to stderr and add to one shared counter, so
   a failed check does not stop the later ones. The first two stages need no loaded voice; the last
   one loads and releases its own. */
static int failures;

/* The do-while wrapper makes the macro a single statement that takes a semicolon, even under an
   unbraced if. The condition is evaluated once, which matters because the checks call functions
   with side effects. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

static voice_config cfg;

static void check_configuration_and_front_end(const char *voice_dir) {
    char path[1024];
    int32_t phonemes[MAX_SYNTH_PHONEMES];
    int64_t ids[MAX_SYNTH_IDS];
    int64_t start[MAX_IDS_PER_PHONEME];
    int count, id_count;

    snprintf(path, sizeof path, "%s/single.onnx.json", voice_dir);
    CHECK(parse_model_config(path, &cfg) == 0);
    CHECK(strcmp(cfg.voice, "en-us") == 0);
    CHECK(cfg.sample_rate == 22050);
    CHECK(cfg.num_phonemes > 3 && cfg.num_phonemes <= MAX_PHONEME_ENTRIES);
    /* The start symbol must map to exactly one id, which is kept to compare with the head of the
       full sequence below. */
    CHECK(lookup_phoneme_ids(&cfg, '^', start, MAX_IDS_PER_PHONEME) == 1);

    CHECK(phonemize_init(NULL) == 0);
    count = phonemize_text(cfg.voice, "Hello world.", phonemes, MAX_SYNTH_PHONEMES);
    CHECK(count > 0);
    id_count = phonemes_to_ids(phonemes, count, &cfg, ids, MAX_SYNTH_IDS);
    CHECK(id_count >= 3);
    CHECK(ids[0] == start[0]);
    phonemize_terminate();
}

static void check_wav_round_trip(const char *temp_dir) {
    char path[1024];
    const int16_t samples[4] = {0, 16384, -32768, 32767};
    float *read = NULL;
    size_t count = 0;
    int rate = 0;

    snprintf(path, sizeof path, "%s/c-host.wav", temp_dir);
    CHECK(wav_write(path, samples, 4, 16000) == 0);
    CHECK(wav_read_float(path, &read, &count, &rate) == 0);
    CHECK(count == 4 && rate == 16000);
    /* CHECK does not return on failure, so the samples are guarded again before they are read. The
       scale is 1/32768: 16384 gives 0.5 and -32768 gives -1.0, both exact in a float, so == is
       sound. */
    if (read != NULL && count == 4) {
        CHECK(read[1] == 0.5f);
        CHECK(read[2] == -1.0f);
    }
    /* The caller owns the buffer from wav_read_float; free accepts NULL if none came. */
    free(read);
}

static void check_engine(const char *voice_dir, const char *temp_dir) {
    char model[1024], out[1024];
    int round;

    snprintf(model, sizeof model, "%s/single.onnx", voice_dir);
    /* The second round shows that a voice loads and speaks again after a full cleanup. */
    for (round = 0; round < 2; ++round) {
        CHECK(tts_load_model(model, NULL, NULL) == 0);
        snprintf(out, sizeof out, "%s/c-host-%d-a.wav", temp_dir, round);
        CHECK(tts_to_file("Hello from C.", out, -1, 1.0f) == 0);
        snprintf(out, sizeof out, "%s/c-host-%d-b.wav", temp_dir, round);
        CHECK(tts_to_file("A second text, a little slower.", out, -1, 1.25f) == 0);
        tts_cleanup();
    }
    /* A second cleanup in a row must be harmless. With no voice loaded, the three calls after it
       must return -1. */
    tts_cleanup();
    CHECK(tts_to_file("No voice.", out, -1, 1.0f) == -1);
    CHECK(tts_to_file_clone("x", "y.wav", "z.wav") == -1);
    CHECK(tts_voice_convert("x.wav", "y.wav", "z.wav") == -1);
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s VOICE_DIR TEMP_DIR\n", argv[0]);
        return 2;
    }
    CHECK(sizeof(((voice_config *)0)->voice) == 64);
    CHECK(sizeof(((phoneme_id_entry *)0)->ids) / sizeof(int64_t) == MAX_IDS_PER_PHONEME);

    check_configuration_and_front_end(argv[1]);
    check_wav_round_trip(argv[2]);
    check_engine(argv[1], argv[2]);

    if (failures == 0)
        printf("c host: all checks passed\n");
    /* The count itself is not returned, since an exit status keeps only eight bits and 256
       failures would read as 0. */
    return failures == 0 ? 0 : 1;
}
