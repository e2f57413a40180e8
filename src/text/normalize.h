// SPDX-License-Identifier: GPL-3.0-or-later
// The text front end's first step: written forms (numbers, currency, dates, units,
// abbreviations, symbols, addresses, odd letter case, emoji) into the words a careful reader
// says, before eSpeak NG reads them. Tables per language; a language without tables passes
// through unchanged.
#ifndef BRIMLARK_TEXT_NORMALIZE_H
#define BRIMLARK_TEXT_NORMALIZE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct text_lexicon;

struct text_normalize_options {
    bool emoji_names = false; // keep emoji for eSpeak NG to name; by default they are dropped
};

// Normalised text and, for each of its bytes, the bytes of the source that it reads.
struct text_normalized {
    std::string text;
    std::vector<size_t> origin;     // source offset where the byte's element begins
    std::vector<size_t> origin_end; // ...and where it ends
    // A word of the lexicon given as IPA: its bytes in `text`, and its phonemes.
    struct ipa_word {
        size_t begin;
        size_t end;
        std::vector<int32_t> phonemes;
        std::string key; // the entry, for inspection
    };
    std::vector<ipa_word> ipa_words;
    // Lexicon entries used, in text order (respellings and IPA alike), for inspection.
    std::vector<std::string> lexicon_used;

    // The source span of text bytes [begin, end).
    size_t source_begin(size_t begin) const;
    size_t source_end(size_t begin, size_t end) const;
};

// Whether the language (a code such as "en", "en-us", "en_GB") has normalisation tables.
bool text_language_known(const char *language);

// Normalises length bytes of UTF-8 text (NUL bytes read as spaces). lexicon may be null.
// Never fails on content: what it does not recognise passes through unchanged.
void text_normalize(const char *language, const char *text, size_t length,
                    const text_normalize_options &options, const text_lexicon *lexicon,
                    text_normalized *out);

// English number words, for the tests and the tables' users: 1234 -> "one thousand two
// hundred thirty-four"; ordinal: "one thousand two hundred thirty-fourth".
std::string text_english_cardinal(uint64_t n);
std::string text_english_ordinal(uint64_t n);

#endif
