// SPDX-License-Identifier: GPL-3.0-or-later
// Text to speech, sentence by sentence: the clauses eSpeak NG finds, grouped into sentences,
// each sentence's ids (split where one inference cannot take them all), one inference per
// piece, handed on as it is made.
#ifndef BRIMLARK_SYNTH_H
#define BRIMLARK_SYNTH_H

#include "voice.h"

#include <cstddef>
#include <cstdint>
#include <functional>

// Ids one inference is given at most: longer sentences are split at clause ends, then at
// word ends.
constexpr size_t SYNTH_MAX_IDS = 256;

struct synth_request {
    float scales[3];    // noise scale, length scale, noise width
    int64_t sid = -1;   // fed as "sid" when 0 or more
    bool progress = false; // the classic engine's progress lines for each piece
    // The object interface's reading: the text normalised with the voice's lexicon, and
    // between clauses a word break and (for a voice trained with them) the punctuation.
    // Without it, clauses are joined with nothing, as the classic functions join them.
    bool front_end = false;
    bool clause_pieces = false; // each clause that punctuation ends is a piece of its own
    bool emoji_names = false;   // emoji read as their names rather than dropped
    bool ssml = false;          // the text is SSML (malformed markup: BRIMLARK_ERR_ARGUMENT)
};

// How a piece ends: what pause follows it.
enum synth_end { SYNTH_END_SENTENCE, SYNTH_END_CLAUSE, SYNTH_END_WORDS };

// A word of a piece: the text it was read from and where its sound begins in the piece's
// samples (it lasts to the next word's beginning, the last to the piece's end).
struct synth_word {
    size_t text_offset;
    size_t text_length;
    size_t sample;
};

// A mark of a piece and where it falls: before the piece and its pause, at one of its
// samples (where the word it precedes begins), or after all of it.
enum synth_mark_place { SYNTH_MARK_START, SYNTH_MARK_SAMPLE, SYNTH_MARK_END };
struct synth_mark {
    const char *name;
    synth_mark_place place;
    size_t sample; // SYNTH_MARK_SAMPLE: in the piece's samples
};

// One piece of speech as the model made it, with the span of text it speaks. A piece may
// be silence only (count 0): the marks and pause at the end of an SSML text.
struct synth_piece {
    const float *samples;
    size_t count;
    size_t text_offset;
    size_t text_length;
    synth_end end; // a sentence's end, a clause's (clause_pieces), or a cut between words
    const synth_word *words = nullptr;
    size_t word_count = 0;
    const synth_mark *marks = nullptr;
    size_t mark_count = 0;
    bool estimated = true; // word and mark samples estimated from the phonemes, spread over
                           // all `count` samples, rather than from the model's durations
    float gain = 1.0f;     // the volume asked for (SSML prosody), 0 for silent
    double pause = 0.0;    // seconds of pause before it beyond the usual (SSML breaks)
};

// Gets each piece in order; a non-zero return stops the synthesis.
using synth_sink = std::function<int(const synth_piece &piece)>;

// Speaks length bytes of text. Returns BRIMLARK_OK, BRIMLARK_CANCELLED when the sink
// stopped it, or the failure's status (logged).
int synth_run(const brimlark_voice &voice, const char *text, size_t length,
              const synth_request &request, const synth_sink &sink);

// The ids of each piece synth_run would infer, without inferring: for inspection.
using synth_ids_sink = std::function<int(const int64_t *ids, size_t count)>;
int synth_ids(const brimlark_voice &voice, const char *text, size_t length,
              const synth_request &request, const synth_ids_sink &sink);

// The phonemes of each piece synth_run would infer, without inferring (SSML too).
using synth_piece_phonemes_sink = std::function<int(const int32_t *phonemes, size_t count)>;
int synth_piece_phonemes(const brimlark_voice &voice, const char *text, size_t length,
                         const synth_request &request, const synth_piece_phonemes_sink &sink);

// The phonemes of each sentence, in order, through the same reader: with the front end
// (voice null: no lexicon, the language from the eSpeak NG voice's name), clauses are
// joined by a word break.
using synth_phonemes_sink = std::function<int(const int32_t *phonemes, size_t count)>;
int synth_phonemes(const brimlark_voice *voice, const char *espeak_voice, const char *text,
                   size_t length, bool front_end, const synth_phonemes_sink &sink);

#endif
