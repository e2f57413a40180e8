// SPDX-License-Identifier: GPL-3.0-or-later
// The front end's reader: a text normalised, its lexicon words given as IPA, the rest read
// by eSpeak NG clause by clause, each clause with the punctuation that closes it and the
// span of the original text it speaks.
#ifndef BRIMLARK_TEXT_READER_H
#define BRIMLARK_TEXT_READER_H

#include "phonemize.h"
#include "text/lexicon.h"
#include "text/normalize.h"
#include "text/words.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

struct text_clause {
    std::vector<int32_t> phonemes;
    std::vector<int32_t> punctuation; // what closes it (",", "?", "…"), repeats collapsed
    size_t begin = 0;                 // the original text's bytes it speaks
    size_t end = 0;
    bool sentence_end = false;
    std::vector<text_word> words;     // with the front end: its words, in the same text as
                                      // begin and end, one per stretch of that text
};

// What a reader does before eSpeak NG.
struct text_reader_options {
    bool front_end = true;           // false: eSpeak NG alone, as the classic functions read
    const char *language = "en";     // the normaliser's tables
    const text_lexicon *lexicon = nullptr;
    text_normalize_options normalize;
    bool open_end = false;           // the text's end ends a sentence only after punctuation
                                     // (a run of text that more will follow)
};

class text_reader {
  public:
    text_reader(const char *espeak_voice, const char *text, size_t length,
                const text_reader_options &options);

    // The next clause: 1; the text is done: 0; a failure (logged): -1.
    int next(text_clause &clause);

    // The normalised text eSpeak NG reads (the original text without the front end).
    const text_normalized &normalized() const { return normalized_; }

  private:
    void start_segment();
    bool advance(); // false on failure
    void hold(text_clause &&clause);
    void close_after(size_t pos, text_clause &clause); // punctuation after an IPA word

    const char *voice_;
    text_reader_options opt_;
    text_normalized normalized_;
    const char *text_ = nullptr; // what eSpeak NG reads: the normalised text, or the original
    size_t length_ = 0;
    size_t segment_begin_ = 0;   // the segment being read, up to the next IPA word
    size_t segment_end_ = 0;
    size_t next_ipa_ = 0;
    std::unique_ptr<phonemize_reader> reader_;
    bool have_held_ = false;
    text_clause held_;
    std::deque<text_clause> ready_;
    bool done_ = false;
};

// The punctuation that closes [begin, end) of text: the run before closing quotes and
// brackets at its end, each repeat collapsed ("?!" stays, "!!!" is "!", "..." is "…").
std::vector<int32_t> text_closing_punctuation(const char *text, size_t begin, size_t end);

#endif
