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

// Maps each word's span to another text (begin_of(b), end_of(b, e)), joining neighbours
// that come to the same span there (the words the front end made of one written form).
template <typename Begin, typename End>
void text_words_remap(std::vector<text_word> *words, Begin &&begin_of, End &&end_of) {
    std::vector<text_word> out;
    out.reserve(words->size());
    for (text_word w : *words) {
        const size_t b = begin_of(w.begin);
        w.end = end_of(w.begin, w.end);
        w.begin = b;
        if (!out.empty() && out.back().begin == w.begin && out.back().end == w.end)
            out.back().phoneme_end = w.phoneme_end;
        else
            out.push_back(w);
    }
    *words = std::move(out);
}

#endif
