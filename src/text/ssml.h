// SPDX-License-Identifier: GPL-3.0-or-later
// SSML read into what the synthesis speaks: runs of text with the settings of their span
// (language, rate, volume, speaker) and the marks within them, phonemes given as IPA, pauses
// and sentence ends. The XML itself is read by expat; what the elements mean is ours.
#ifndef BRIMLARK_TEXT_SSML_H
#define BRIMLARK_TEXT_SSML_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// How a span of the document is spoken.
struct ssml_settings {
    std::string language; // a language tag ("fr", "en-GB"); "" : the voice's own
    double rate = 1.0;    // speed: the length scale is divided by it
    double gain_db = 0.0; // volume; -infinity: silent
    int64_t speaker = -1; // a speaker of the voice; -1: the caller's

    bool same_sound(const ssml_settings &o) const {
        return rate == o.rate && gain_db == o.gain_db && speaker == o.speaker;
    }
};

// A mark within a run of text: before whatever is read from `offset` on.
struct ssml_mark {
    size_t offset; // in the run's text
    std::string name;
};

enum class ssml_kind {
    text,         // text to read, with its marks
    phonemes,     // IPA fed to the voice as it stands (a phoneme element, or letters spelled)
    pause,        // a break: seconds of silence, and a boundary between pieces
    sentence_end, // an s or p boundary
};

struct ssml_item {
    ssml_kind kind = ssml_kind::text;
    std::string text;               // text: what is read; phonemes: the IPA
    std::vector<size_t> origin;     // text: for each byte, the document offset it was read
    std::vector<size_t> origin_end; // from, and the end of that stretch of the document
    size_t begin = 0;               // phonemes: the document bytes it speaks
    size_t end = 0;
    std::vector<ssml_mark> marks;   // text: the marks within it (a mark after its last byte
                                    // has offset == text.size())
    double seconds = 0.0;           // pause
    size_t settings = 0;            // index in ssml_document::settings
};

struct ssml_document {
    std::vector<ssml_settings> settings; // [0]: the document's own
    std::vector<ssml_item> items;
};

// A speaker of the voice by name (the voice element's name), or -1.
using ssml_speaker_lookup = std::function<int64_t(const std::string &name)>;

// Reads length bytes of SSML. language: the voice's language, for spelling letters. On
// malformed markup returns false and sets *error to a message naming the fault, its line,
// column and byte offset; *out is then unspecified.
bool ssml_parse(const char *text, size_t length, const char *language,
                const ssml_speaker_lookup &speakers, ssml_document *out, std::string *error);

#endif
