/* SPDX-License-Identifier: GPL-3.0-or-later */
/*
 * brimlark.h - offline neural text-to-speech for Linux.
 *
 * Basic usage, with voice objects (any number, from any number of threads):
 *
 *     brimlark_voice *voice = brimlark_voice_load("voice.onnx", NULL); // voice.onnx.json
 *     if (voice == NULL) {
 *         fprintf(stderr, "%s\n", brimlark_last_error());
 *         return 1;
 *     }
 *     brimlark_synth_params params = brimlark_synth_default_params();
 *     brimlark_synthesize_to_wav(voice, "Hello world.", "hello.wav", &params);
 *     brimlark_synthesize(voice, long_text, &params, on_chunk, user); // sentence by sentence
 *     brimlark_voice_free(voice);
 *
 * The classic interface (brimlark_classic.h, included here) keeps one process-wide voice
 * and a built-in HTTP server for the hosts written against it.
 *
 * Every diagnostic is a line given to the log hook (brimlark_set_log), standard error by
 * default. A write beyond the process's file-size limit (RLIMIT_FSIZE) raises SIGXFSZ,
 * which ends the process unless the host ignores that signal; ignored, the write fails
 * with a message and the previous file of that name is kept.
 */
#ifndef BRIMLARK_H
#define BRIMLARK_H

#include <stddef.h>
#include <stdint.h>

#if defined(BRIMLARK_BUILD)
#define BRIMLARK_API __attribute__((visibility("default")))
#else
#define BRIMLARK_API
#endif

#define BRIMLARK_VERSION_MAJOR 0
#define BRIMLARK_VERSION_MINOR 2
#define BRIMLARK_VERSION_PATCH 0
#define BRIMLARK_VERSION "0.2.0"

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================================
 * The object interface. Functions that can fail return a brimlark_status (0 is success)
 * or NULL, and leave the reason in brimlark_last_error().
 *
 * Threads: every function may be called from any thread at any time, unless its comment
 * says otherwise. A voice is read-only once loaded: any number of threads may synthesise
 * with it at once, and their inferences run in parallel. eSpeak NG is one per process and
 * not reentrant: the library calls it under one process-wide lock, held for one clause at a
 * time (microseconds to a millisecond), so threads take turns only while phonemizing. Chunk
 * callbacks run on the calling thread with no library lock held. The log hook may be called
 * with a library lock held: it must not call back into the library.
 * ====================================================================================== */

/* Results of the object interface. */
typedef enum brimlark_status {
    BRIMLARK_OK = 0,
    BRIMLARK_ERR_ARGUMENT = 1,   /* a required argument is null or out of range */
    BRIMLARK_ERR_NO_MEMORY = 2,  /* an allocation failed */
    BRIMLARK_ERR_IO = 3,         /* a file could not be read or written */
    BRIMLARK_ERR_CONFIG = 4,     /* the voice configuration is unreadable or unusable */
    BRIMLARK_ERR_PHONEMIZER = 5, /* eSpeak NG failed, or cannot serve this voice */
    BRIMLARK_ERR_INFERENCE = 6,  /* ONNX Runtime failed or the model broke its contract */
    BRIMLARK_CANCELLED = 7       /* the chunk callback asked to stop */
} brimlark_status;

/* A short English name of a status ("ok", "cancelled", ...); never NULL. */
BRIMLARK_API const char *brimlark_status_string(int status);

/* The library's version, "MAJOR.MINOR.PATCH" (BRIMLARK_VERSION of the running library). */
BRIMLARK_API const char *brimlark_version(void);

/* The versions of the ONNX Runtime and eSpeak NG libraries in use, as one line:
 * "ONNX Runtime 1.21.0, eSpeak NG 1.52.0". */
BRIMLARK_API const char *brimlark_dependency_versions(void);

/* --- Log and errors. ------------------------------------------------------------------- */

typedef enum brimlark_log_level {
    BRIMLARK_LOG_ERROR = 0, /* a call failed; the line says why */
    BRIMLARK_LOG_INFO = 1   /* progress of the classic functions ("Loaded config: ...") */
} brimlark_log_level;

/* Receives every line the library prints, without its newline. Called on the thread
 * that prints, possibly from several threads at once. */
typedef void (*brimlark_log_callback)(int level, const char *line, void *user);

/* Sends the library's lines to fn (with user); NULL silences the library. The default is
 * brimlark_log_stderr. Takes effect for lines printed after it returns. */
BRIMLARK_API void brimlark_set_log(brimlark_log_callback fn, void *user);

/* The default log hook: writes the line and a newline to standard error. */
BRIMLARK_API void brimlark_log_stderr(int level, const char *line, void *user);

/* The message of the last failure of a library call on the calling thread, "" if none. The
 * text stays valid until that thread's next failing call. */
BRIMLARK_API const char *brimlark_last_error(void);

/* --- Voices. --------------------------------------------------------------------------- */

/* One loaded voice: its configuration, its ONNX Runtime session and its settings. Opaque;
 * made by brimlark_voice_load, released by brimlark_voice_free. */
typedef struct brimlark_voice brimlark_voice;

/* How a voice is loaded. Take the defaults from brimlark_voice_default_params(). */
typedef struct brimlark_voice_params {
    const char *config_path;      /* the JSON configuration; NULL: the model path + ".json" */
    const char *espeak_data_path; /* eSpeak NG's data; NULL: its default. eSpeak NG is one per
                                     process: every voice loaded at a time must use the same */
    int32_t inference_threads;    /* threads of one inference; 1 by default, 0: all cores.
                                     Parallel work comes better from concurrent calls */
    int32_t optimize_graph;       /* non-zero: ONNX Runtime's graph optimisations (default 1) */
    int32_t spin_threads;         /* non-zero: idle inference threads spin (default 0) */
    const char *lexicon_path;     /* a pronunciation lexicon read after the voice's own
                                     (MODEL.lexicon beside the model) and the user's
                                     ($XDG_CONFIG_HOME/brimlark/lexicon); NULL: none */
} brimlark_voice_params;

BRIMLARK_API brimlark_voice_params brimlark_voice_default_params(void);

/* Loads a voice (params NULL: the defaults). Returns NULL on failure. */
BRIMLARK_API brimlark_voice *brimlark_voice_load(const char *model_path,
                                                 const brimlark_voice_params *params);

/* Releases the voice. NULL is ignored. No other thread may be using the voice. */
BRIMLARK_API void brimlark_voice_free(brimlark_voice *voice);

/* What a loaded voice is. Strings belong to the voice and live as long as it. */
typedef struct brimlark_voice_info {
    int32_t sample_rate;      /* Hz of the audio it makes */
    int32_t num_speakers;     /* 1 for a single-speaker voice */
    int32_t has_speaker_input; /* non-zero when the model takes a speaker ("sid") */
    const char *espeak_voice; /* the eSpeak NG voice that phonemizes its texts, "en-us" */
    const char *language;     /* the configuration's language code, else the eSpeak NG voice */
    float noise_scale;        /* the voice's default scales */
    float length_scale;
    float noise_w;
} brimlark_voice_info;

/* Fills *info. Returns a brimlark_status. */
BRIMLARK_API int brimlark_voice_get_info(const brimlark_voice *voice, brimlark_voice_info *info);

/* The name of speaker number `speaker` in the configuration's speaker_id_map, or NULL. */
BRIMLARK_API const char *brimlark_voice_speaker_name(const brimlark_voice *voice,
                                                     int32_t speaker);

/* The number of the speaker called `name`, or -1 when the voice has none of that name. */
BRIMLARK_API int32_t brimlark_voice_speaker_id(const brimlark_voice *voice, const char *name);

/* --- Synthesis with voice objects. ------------------------------------------------------ */

/* The speaker of brimlark_synth_params: none for a single-speaker model, 0 for one that
 * takes a speaker. */
#define BRIMLARK_SPEAKER_DEFAULT (-1)

/* How samples are scaled to 16 bits. */
typedef enum brimlark_normalize {
    BRIMLARK_NORMALIZE_PEAK = 0, /* each sentence's loudest sample to peak_level (a peak
                                    below 0.01 counts as 0.01, so silence stays quiet) */
    BRIMLARK_NORMALIZE_OFF = 1   /* the model's [-1, 1] straight to 16 bits, clipped */
} brimlark_normalize;

/* How a text is read.
 *
 * SSML: the elements speak, p, s, break (time "500ms" / "1.5s", or strength none to
 * x-strong), mark (name), say-as (interpret-as characters / spell-out, digits, cardinal,
 * ordinal, date, time, telephone), sub (alias), phoneme (alphabet "ipa", ph: fed to the
 * voice as it stands), prosody (rate: x-slow to x-fast, "150%", "+20%", a factor; volume:
 * silent to x-loud, "+6dB", "-3dB", 0 to 100; pitch and contour are accepted and ignored,
 * as the voices here have no pitch control), emphasis (a mild slowing), voice (name: one
 * of the voice's speakers; xml:lang), lang, and xml:lang on any element (the phonemizer's
 * language for that span). Other elements are skipped and their text spoken. Entities and
 * CDATA are read as XML reads them; a document type declaration is refused. Malformed
 * markup fails with BRIMLARK_ERR_ARGUMENT and a message giving its line, column and byte
 * offset; nothing is spoken. */
typedef enum brimlark_text_format {
    BRIMLARK_TEXT_PLAIN = 0, /* UTF-8 text, read as it stands (the default) */
    BRIMLARK_TEXT_SSML = 1   /* SSML, the subset above */
} brimlark_text_format;

/* How a text is spoken. Take the defaults from brimlark_synth_default_params(). A scale
 * below 0 (the default) takes the voice's own. */
typedef struct brimlark_synth_params {
    int32_t speaker;        /* speaker number, or BRIMLARK_SPEAKER_DEFAULT */
    float length_scale;     /* larger is slower; must be above 0 when given */
    float noise_scale;
    float noise_w;
    float sentence_silence; /* seconds of silence between sentences (default 0.2): the
                               pause heard, the model's own silence at the edges cut */
    int32_t normalize;      /* a brimlark_normalize (default BRIMLARK_NORMALIZE_PEAK) */
    float clause_silence;   /* seconds of silence after a clause that punctuation ends
                               (",", ";", ...) for a voice not trained with punctuation
                               ids, each such clause then inferred and given as a chunk of
                               its own (0.12 is a reader's comma pause); a voice trained
                               with them pauses itself. 0 (the default): a word break only */
    float peak_level;       /* dBFS of each sentence's peak (BRIMLARK_NORMALIZE_PEAK),
                               -60 to 0; -1 by default, 0 is full scale */
    int32_t emoji_names;    /* non-zero: emoji are read as their names; 0 (the default):
                               they are dropped */
    int32_t text_format;    /* a brimlark_text_format (default BRIMLARK_TEXT_PLAIN) */
} brimlark_synth_params;

BRIMLARK_API brimlark_synth_params brimlark_synth_default_params(void);

/* A word as spoken within a chunk. */
typedef struct brimlark_word {
    size_t text_offset;   /* the bytes of the caller's text it was read from: markup
                             excluded, an entity counted whole; a word of an SSML sub or
                             phoneme element, or of a number the front end expanded into
                             several words, spans what was written */
    size_t text_length;
    size_t sample_offset; /* its first sample within the chunk's samples */
    size_t sample_count;  /* its samples, to the next word's first or the sound's end */
} brimlark_word;

/* An SSML mark as reached within a chunk. */
typedef struct brimlark_mark {
    const char *name;     /* the mark's name; valid only during the callback */
    size_t sample_offset; /* where the mark falls within the chunk's samples (at most
                             sample_count): before the next word's first sample */
} brimlark_mark;

/* One piece of speech, given to the callback as soon as it is made: a sentence (or, of a
 * sentence too long for one inference, a clause or a run of words; with a clause silence,
 * each clause; in SSML, also each span whose rate, volume or speaker differs, and the
 * words on either side of a break). Each starts and ends within 10 ms of its sound, and its last 5 ms fade out. */
typedef struct brimlark_chunk {
    const int16_t *samples; /* mono 16-bit samples; valid only during the callback */
    size_t sample_count;    /* includes the leading silence */
    size_t silence_count;   /* leading samples of sentence or clause silence (0 for the
                               first chunk); with the margins, the pause asked for */
    int32_t sample_rate;    /* Hz */
    int32_t index;          /* 0, 1, 2, ... in the order spoken */
    size_t text_offset;     /* where in the text (bytes) the speech of this chunk lies... */
    size_t text_length;     /* ...and how many bytes, for read-along */
    uint64_t stream_offset; /* samples of all the chunks before this one */
    const brimlark_word *words; /* its words in the order spoken; valid only during the
                                   callback. Every word lies within the chunk's samples */
    size_t word_count;
    const brimlark_mark *marks; /* the SSML marks it reaches, in order; valid only during
                                   the callback */
    size_t mark_count;
    int32_t timings_estimated; /* 0: word timings from the model's own durations; non-zero:
                                  estimated from the phonemes (a voice without a
                                  "durations" output) */
} brimlark_chunk;

/* Receives each chunk; a non-zero return stops the synthesis (BRIMLARK_CANCELLED). */
typedef int (*brimlark_chunk_callback)(const brimlark_chunk *chunk, void *user);

/* Speaks text (UTF-8, any length) sentence by sentence, calling on_chunk with each one in
 * order on the calling thread; params NULL: the defaults. A text with nothing to speak
 * gives no chunk and BRIMLARK_OK, except that SSML marks and breaks in it are still given,
 * in one chunk of silence (of no samples when there is no break). Any number of threads may synthesise at once, with one
 * voice or several; inference runs concurrently, eSpeak NG takes turns. Returns a
 * brimlark_status. */
BRIMLARK_API int brimlark_synthesize(brimlark_voice *voice, const char *text,
                                     const brimlark_synth_params *params,
                                     brimlark_chunk_callback on_chunk, void *user);

/* Speaks the whole text into one new array of *count samples (the chunks joined) that the
 * caller releases with brimlark_free; on failure *samples is NULL and *count 0. */
BRIMLARK_API int brimlark_synthesize_to_buffer(brimlark_voice *voice, const char *text,
                                               const brimlark_synth_params *params,
                                               int16_t **samples, size_t *count);

/* Speaks text into a mono 16-bit WAV file as it is made. A regular file is written beside
 * its target and renamed over it when complete (a failure keeps the previous file); other
 * targets (a pipe, a device, /dev/stdout) are written straight, with the header's sizes
 * left at their maximum when the length is not known in advance. */
BRIMLARK_API int brimlark_synthesize_to_wav(brimlark_voice *voice, const char *text,
                                            const char *path,
                                            const brimlark_synth_params *params);

/* --- The text front end. ------------------------------------------------------------------
 * Before eSpeak NG reads a text for a voice, the library normalises it (numbers, currency,
 * dates, times, units, abbreviations, symbols, addresses, odd letter case and emoji become
 * the words a careful reader says; tables for English, other languages pass through),
 * applies the voice's pronunciation lexicon, and joins clauses with a word break and, for
 * a voice whose configuration says "punctuation_ids": true, the clause's punctuation. The
 * classic functions read with eSpeak NG alone. */

/* The text normalised for a language ("en", "en-us", "en_GB"; a language without tables
 * gives the text back), as a new string released with brimlark_free. Text must be valid
 * UTF-8: invalid bytes are refused with their offset (BRIMLARK_ERR_ARGUMENT). */
BRIMLARK_API int brimlark_normalize_text(const char *text, const char *language,
                                         char **normalized);

/* The same with the voice's language and lexicon. When lexicon_used is not NULL it gets a
 * new string (released with brimlark_free) naming each lexicon entry used, in text order,
 * one a line: "WORD (FILE:LINE)"; "" when none was. */
BRIMLARK_API int brimlark_voice_normalize_text(brimlark_voice *voice, const char *text,
                                               char **normalized, char **lexicon_used);

/* The IPA phonemes the voice is given for text (after the front end), as one new UTF-8
 * string (clauses and sentences separated by a space) that the caller releases with
 * brimlark_free. */
BRIMLARK_API int brimlark_voice_phonemize(brimlark_voice *voice, const char *text,
                                          char **ipa);

/* The phonemes of text with an eSpeak NG voice ("en-us") without loading a model, after
 * the front end for the language the voice name begins with (no lexicon): starts eSpeak
 * NG from its default data when no voice runs it. Same result rule as above. */
BRIMLARK_API int brimlark_phonemize(const char *espeak_voice, const char *text, char **ipa);

/* The model ids the voice is fed for text, piece after piece as brimlark_synthesize with
 * the default parameters infers them (each framed by start, pads and end), as one new
 * array of *count ids released with brimlark_free. */
BRIMLARK_API int brimlark_voice_text_to_ids(brimlark_voice *voice, const char *text,
                                            int64_t **ids, size_t *count);

/* brimlark_voice_phonemize and brimlark_voice_text_to_ids for a text as brimlark_synthesize
 * reads it with params (NULL: the defaults): SSML with BRIMLARK_TEXT_SSML (malformed markup
 * refused as there), each clause a piece of its own with a clause silence. For SSML the
 * phonemes are those of each piece as fed, pieces separated by a space (with the
 * punctuation of a voice trained with it); plain text gives what brimlark_voice_phonemize
 * gives. */
BRIMLARK_API int brimlark_voice_phonemize_with_params(brimlark_voice *voice, const char *text,
                                                      const brimlark_synth_params *params,
                                                      char **ipa);
BRIMLARK_API int brimlark_voice_text_to_ids_with_params(brimlark_voice *voice, const char *text,
                                                        const brimlark_synth_params *params,
                                                        int64_t **ids, size_t *count);

/* Releases memory the library handed out. NULL is ignored. */
BRIMLARK_API void brimlark_free(void *memory);

#ifdef __cplusplus
}
#endif

/* The classic interface, for the hosts written against it. */
#include "brimlark_classic.h"

#endif /* BRIMLARK_H */
