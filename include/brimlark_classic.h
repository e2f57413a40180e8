/* SPDX-License-Identifier: GPL-3.0-or-later */
/*
 * Brimlark TTS: the classic interface, kept for the hosts written against it. brimlark.h
 * includes this header, so that such hosts compile unchanged; new hosts use the object
 * interface of brimlark.h (voices as objects, any number of threads, audio in memory or
 * sentence by sentence).
 *
 * One process-wide voice, a WAV file per call:
 *
 *     if (tts_load_model("voice.onnx", NULL, NULL) != 0)   // config: voice.onnx.json
 *         return 1;                                          // (the reason is on stderr)
 *     tts_to_file("Hello world.", "hello.wav", -1, 1.0f);    // -1: single-speaker voice
 *     tts_cleanup();
 *
 * Or served over HTTP until /shutdown or tts_shutdown() (from another thread or a signal
 * handler):
 *
 *     tts_load_model("voice.onnx", NULL, NULL);
 *     tts_start_server(5000);   // GET /tts?text=Hi&fileName=/tmp/hi.wav
 */
#ifndef BRIMLARK_CLASSIC_H
#define BRIMLARK_CLASSIC_H

#include "brimlark.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What GET /version of the built-in server answers. */
#define BRIMLARK_CLASSIC_PROTOCOL_VERSION "1.0.0-c"

/* Capacities of the voice configuration record. */
#define MAX_PHONEME_ENTRIES 512 /* entries of a voice's phoneme id map */
#define MAX_IDS_PER_PHONEME 8   /* model ids one phoneme can map to */

/* Capacities of one inference (phonemize_text and phonemes_to_ids cut to fit them). */
#define MAX_SYNTH_PHONEMES 4096 /* phoneme code points */
#define MAX_SYNTH_IDS 4096      /* model ids, start, pads and end included */

/* One phoneme of a voice's map and the model ids that stand for it. */
typedef struct phoneme_id_entry {
    int32_t codepoint;                /* Unicode code point of the phoneme */
    int64_t ids[MAX_IDS_PER_PHONEME]; /* model ids for this phoneme */
    int32_t num_ids;                  /* ids in use, 0..MAX_IDS_PER_PHONEME */
} phoneme_id_entry;

/* A voice's settings, as read from its JSON configuration. Plain bytes, no pointers. */
typedef struct voice_config {
    char voice[64];      /* eSpeak NG voice name, NUL-terminated UTF-8; "en-us" by default */
    float noise_scale;   /* first inference scale; 0.667 by default */
    float length_scale;  /* second inference scale (speech length); 1.0 by default */
    float noise_w;       /* third inference scale; 0.8 by default */
    int32_t sample_rate; /* sample rate of the model's audio in Hz; 22050 by default */
    phoneme_id_entry phoneme_id_map[MAX_PHONEME_ENTRIES]; /* in file order */
    int32_t num_phonemes; /* entries of phoneme_id_map in use, 0..MAX_PHONEME_ENTRIES */
} voice_config;

/* ======================================================================================
 * The classic interface: one process-wide voice. Its functions are serialised by one lock:
 * called from several threads they take turns (tts_shutdown() alone never waits).
 * ====================================================================================== */

/* --- Voice lifecycle: 0 on success, -1 on failure. ------------------------------------- */

/* Loads a voice: its JSON configuration (NULL: model_path + ".json"), eSpeak NG (data
 * path NULL: eSpeak NG's default) and an inference session for the ONNX model. Fails
 * while a voice is loaded; call tts_cleanup() first. */
BRIMLARK_API int tts_load_model(const char *model_path, const char *config_path,
                                const char *espeak_data_path);

/* Releases the voice and stops eSpeak NG. Safe at any time, any number of times. */
BRIMLARK_API void tts_cleanup(void);

/* --- Synthesis: 0 on success, -1 on failure. ------------------------------------------ */

/* Speaks text into a mono 16-bit WAV file at the voice's sample rate. speaker_id < 0
 * sends no speaker input (single-speaker voices). A speed above 0 other than 1.0 replaces
 * the voice's length scale (larger is slower); 1.0, 0, negative or NaN keep it. A text
 * beyond one inference's capacity is spoken whole, sentence by sentence, normalised as
 * one output. The file is replaced only when complete. */
BRIMLARK_API int tts_to_file(const char *text, const char *output_path, int speaker_id,
                             float speed);

/* Placeholders for voice cloning and voice conversion: they always fail. */
BRIMLARK_API int tts_to_file_clone(const char *text, const char *speaker_wav_path,
                                   const char *output_path);
BRIMLARK_API int tts_voice_convert(const char *source_wav_path, const char *target_wav_path,
                                   const char *output_path);

/* --- Server: start returns 0 after an orderly stop, -1 when it cannot listen. ----------- */

/* Serves HTTP/1.1 GET on all IPv4 interfaces of the port, one connection at a time, on the
 * calling thread, until /shutdown or tts_shutdown(). Routes: /tts, /ping, /version,
 * /shutdown. Ignores SIGPIPE for the whole process. */
BRIMLARK_API int tts_start_server(int port);

/* Asks a running server to stop; it does so within about a second. Async-signal-safe. */
BRIMLARK_API void tts_shutdown(void);

/* Options of the built-in server, for hosts that want it confined. The defaults are the
 * classic behaviour: all IPv4 interfaces, fileName any path the process may write,
 * /shutdown honoured. */
typedef struct tts_server_options {
    const char *bind_address; /* IPv4 address to listen on ("127.0.0.1"); NULL: all */
    const char *output_dir;   /* NULL: any fileName. Else fileName must be a relative name
                                 inside this directory (no "..", no symbolic link out of
                                 it); other names get 403 */
    int32_t allow_shutdown;   /* non-zero: GET /shutdown stops the server (default 1) */
} tts_server_options;

BRIMLARK_API tts_server_options tts_server_default_options(void);

/* Sets the options of servers started after it (NULL: the defaults); the strings are
 * copied. Returns 0, or -1 (options unchanged) for an address that is not IPv4 or a
 * directory that does not exist. Not while a server runs. */
BRIMLARK_API int tts_server_set_options(const tts_server_options *options);

/* The same as tts_start_server() and tts_shutdown(). */
BRIMLARK_API int server_start(int port);
BRIMLARK_API void server_stop(void);

/* --- Configuration: 0 on success, -1 on failure; lookups return a count. ---------------- */

/* Resets *cfg to the defaults, then reads the JSON file into it. -1 only when the file
 * cannot be opened or read, or does not start with an object; cfg then holds the defaults.
 * The reader is lenient: once the object has begun, the result is 0. */
BRIMLARK_API int parse_model_config(const char *path, voice_config *cfg);

/* Copies at most max ids of the first entry for codepoint into out; returns how many.
 * A record whose counts leave its arrays is refused (0, with a message), as by
 * phonemes_to_ids. */
BRIMLARK_API int lookup_phoneme_ids(const voice_config *cfg, int codepoint, int64_t *out,
                                    int max);

/* --- Phonemizer: 0 on success, -1 on failure; conversions return a count. --------------- */

/* Starts eSpeak NG (data path NULL: its default). Does nothing when already started. */
BRIMLARK_API int phonemize_init(const char *espeak_data_path);

/* Stops eSpeak NG if it is started. */
BRIMLARK_API void phonemize_terminate(void);

/* Writes at most max IPA code points of text, spoken by the eSpeak NG voice, into out.
 * Returns the number written (0 when the text has no phonemes), or -1. */
BRIMLARK_API int phonemize_text(const char *voice, const char *text, int32_t *out, int max);

/* Maps code points to the voice's model ids: start "^", pad "_", each mapped phoneme
 * followed by the pad, end "$". Unmapped phonemes are dropped. Returns the number written,
 * at most max. */
BRIMLARK_API int phonemes_to_ids(const int32_t *phonemes, int count, const voice_config *cfg,
                                 int64_t *out, int max);

/* --- Audio: 0 on success, -1 on failure. ---------------------------------------------- */

/* Writes count mono 16-bit samples as a canonical 44-byte-header WAV file. A regular file
 * is written beside its target and renamed over it when complete, so a failure keeps the
 * previous file; a pipe or a device is written straight. */
BRIMLARK_API int wav_write(const char *path, const int16_t *samples, size_t count,
                           int sample_rate);

/* Reads a 16-bit PCM WAV file's first channel as floats in [-1, 1). On success
 * *out_samples is a new array of *out_count floats that the caller frees with free(). */
BRIMLARK_API int wav_read_float(const char *path, float **out_samples, size_t *out_count,
                                int *out_sample_rate);

#ifdef __cplusplus
}
#endif

#endif /* BRIMLARK_CLASSIC_H */
