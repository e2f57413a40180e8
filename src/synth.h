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
constexpr size_t SYNTH_MAX_IDS = MAX_SYNTH_IDS;

struct synth_request {
    float scales[3];    // noise scale, length scale, noise width
    int64_t sid = -1;   // fed as "sid" when 0 or more
    bool progress = false; // the classic engine's progress lines for each piece
};

// One piece of speech as the model made it, with the span of text it speaks.
struct synth_piece {
    const float *samples;
    size_t count;
    size_t text_offset;
    size_t text_length;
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
              const synth_ids_sink &sink);

// The phonemes of each sentence, in order, through the same reader.
using synth_phonemes_sink = std::function<int(const int32_t *phonemes, size_t count)>;
int synth_phonemes(const char *espeak_voice, const char *text, size_t length,
                   const synth_phonemes_sink &sink);

#endif
