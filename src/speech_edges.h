// SPDX-License-Identifier: GPL-3.0-or-later
// The edges of a piece of speech: the model's own leading and trailing silence cut to a
// fixed margin, so that the pause a caller asks for is the pause heard, and a short fade at
// the end, so that no utterance stops in a click.
#ifndef BRIMLARK_SPEECH_EDGES_H
#define BRIMLARK_SPEECH_EDGES_H

#include <cstddef>

// Silence kept before a piece's first sound and after its last, and the fade's length.
constexpr double EDGES_MARGIN_SECONDS = 0.010;
constexpr double EDGES_FADE_SECONDS = 0.005;

// Samples below the piece's peak by this factor (40 dB) count as silence; the peak counts
// as at least 0.01, as in the normalisation, so near-silence stays silence.
constexpr float EDGES_SILENCE_RATIO = 0.01f;

// What of a piece to keep: samples [begin, end), of which the first `head` and the last
// `tail` are the silence left as margin (0 where the model's silence was no longer than the
// margin and nothing was cut). A piece with no sound is kept whole.
struct edges_span {
    size_t begin;
    size_t end;
    size_t head;
    size_t tail;
};

edges_span edges_find(const float *samples, size_t count, size_t margin);

// Fades the last `fade` samples to zero along a half cosine; a piece shorter than four
// fades is left alone (it is no utterance, and the fade would swallow it).
void edges_fade_out(float *samples, size_t count, size_t fade);

#endif
