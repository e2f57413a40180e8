// SPDX-License-Identifier: GPL-3.0-or-later
// The voice configuration reader: a lenient JSON reader of the configuration file, and
// the phoneme id lookup.
#ifndef BRIMLARK_VOICE_CONFIG_H
#define BRIMLARK_VOICE_CONFIG_H

#include "brimlark.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// What a voice's configuration holds beyond voice_config, for the object interface.
struct voice_metadata {
    int64_t num_speakers = 0;                                 // 0 when the file gives none
    std::vector<std::pair<std::string, int64_t>> speakers;    // speaker_id_map, in file order
    std::string language;                                     // language.code, "" when absent
    bool punctuation_ids = false; // "punctuation_ids": true, trained with punctuation ids
    int64_t hop_length = 0;       // audio.hop_length: samples per "durations" frame; 0: none
};

// parse_model_config, also filling *meta (which may be null) from the same single read.
int read_voice_configuration(const char *path, voice_config *cfg, voice_metadata *meta);

// The scanner's primitives, internal to the library (declared here for the tests). Each
// takes a position in a NUL-terminated text and returns the position after what it
// consumed; only parse_string and skip_value can fail, by returning null.
namespace config_reader {

// Largest file the reader takes into memory; real configurations are tens of kilobytes.
constexpr long long MAX_CONFIG_BYTES = 64LL << 20;

// Containers a skipped value may nest; deeper input fails the skip. The members the
// reader looks for lie at most three levels deep.
constexpr int MAX_SKIP_DEPTH = 256;

// Reads a string at its opening quote into out (at most capacity - 1 bytes kept, always
// NUL-terminated; out may be null). Null unless the position holds a double quote.
const char *parse_string(const char *p, char *out, size_t capacity);

// Stores the number there (0 when there is none) and moves past its text. Never fails.
const char *parse_float(const char *p, float *out);

// Passes over one value of any kind. Null when a member name is not a string or the
// value nests deeper than MAX_SKIP_DEPTH.
const char *skip_value(const char *p);

} // namespace config_reader

#endif
