// SPDX-License-Identifier: GPL-3.0-or-later
// The words of a clause: its written words matched to the phoneme words eSpeak NG made of
// them. The two need not pair one to one: eSpeak NG joins some words ("of the" is one
// phoneme word) and may split others, so they are aligned by their lengths.
#ifndef BRIMLARK_TEXT_WORDS_H
#define BRIMLARK_TEXT_WORDS_H

#include <cstddef>
#include <cstdint>
#include <vector>

struct text_word {
    size_t phoneme_begin; // the word's phonemes in the clause's, [begin, end)
    size_t phoneme_end;
    size_t begin;         // the text's bytes it was read from
    size_t end;
};

// The words of the clause text[begin, end) whose phonemes are `phonemes` (phoneme words
// separated by a word break, ' '). In text order, phoneme ranges increasing; none when the
// clause has no phonemes.
std::vector<text_word> text_clause_words(const char *text, size_t begin, size_t end,
                                         const std::vector<int32_t> &phonemes);

#endif
