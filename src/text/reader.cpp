// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/reader.h"

#include "utf8.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int32_t WORD_BREAK = ' ';
constexpr int32_t ELLIPSIS = 0x2026;

bool is_space_byte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\0';
}

// The code point that ends at text[end - 1], and where it begins.
int32_t codepoint_before(const char *text, size_t begin, size_t end, size_t *start) {
    size_t b = end - 1;
    while (b > begin && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80)
        --b;
    char buf[5] = {};
    std::memcpy(buf, text + b, std::min<size_t>(end - b, 4));
    *start = b;
    return utf8_decode(buf).codepoint;
}

bool closes_quote(int32_t cp) {
    return cp == '"' || cp == '\'' || cp == ')' || cp == ']' || cp == '}' || cp == 0x201D ||
           cp == 0x2019 || cp == 0xBB || cp == '*';
}

bool is_punctuation(int32_t cp) {
    return cp == ',' || cp == '.' || cp == '?' || cp == '!' || cp == ';' || cp == ':' ||
           cp == ELLIPSIS || cp == 0x2014 || cp == 0x2013 || cp == 0x3002 || cp == 0xFF0C ||
           cp == 0xFF1F || cp == 0xFF01;
}

bool ends_sentence(const std::vector<int32_t> &punctuation) {
    for (int32_t cp : punctuation)
        if (cp == '.' || cp == '?' || cp == '!' || cp == ELLIPSIS || cp == 0x3002 ||
            cp == 0xFF1F || cp == 0xFF01)
            return true;
    return false;
}

} // namespace

std::vector<int32_t> text_closing_punctuation(const char *text, size_t begin, size_t end) {
    size_t e = end;
    size_t start = 0;
    while (e > begin && closes_quote(codepoint_before(text, begin, e, &start)))
        e = start;
    std::vector<int32_t> run;
    while (e > begin) {
        const int32_t cp = codepoint_before(text, begin, e, &start);
        if (!is_punctuation(cp))
            break;
        run.push_back(cp);
        e = start;
    }
    std::reverse(run.begin(), run.end());
    std::vector<int32_t> out;
    for (size_t i = 0; i < run.size(); ++i) {
        int32_t cp = run[i];
        if (cp == '.' && i + 1 < run.size() && run[i + 1] == '.')
            cp = ELLIPSIS;
        if (!out.empty() && (out.back() == cp || (cp == '.' && out.back() == ELLIPSIS)))
            continue;
        out.push_back(cp);
    }
    return out;
}

text_reader::text_reader(const char *espeak_voice, const char *text, size_t length,
                         const text_reader_options &options)
    : voice_(espeak_voice), opt_(options) {
    if (opt_.front_end) {
        text_normalize(opt_.language, text, length, opt_.normalize, opt_.lexicon, &normalized_);
        text_ = normalized_.text.data();
        length_ = normalized_.text.size();
    } else {
        text_ = text;
        length_ = length;
    }
    start_segment();
}

void text_reader::start_segment() {
    const auto &words = normalized_.ipa_words;
    segment_end_ = next_ipa_ < words.size() ? words[next_ipa_].begin : length_;
    segment_end_ = std::max(segment_end_, segment_begin_);
    reader_ = std::make_unique<phonemize_reader>(voice_, text_ + segment_begin_,
                                                 segment_end_ - segment_begin_);
}

void text_reader::hold(text_clause &&clause) {
    if (have_held_)
        ready_.push_back(std::move(held_));
    held_ = std::move(clause);
    have_held_ = true;
}

void text_reader::close_after(size_t pos, text_clause &clause) {
    size_t p = pos;
    while (p < length_ && !is_space_byte(text_[p]) &&
           (std::strchr(",.?!;:\"')]}", text_[p]) != nullptr))
        ++p;
    clause.punctuation = text_closing_punctuation(text_, pos, p);
    if (!clause.punctuation.empty()) {
        clause.end = p;
        clause.sentence_end = ends_sentence(clause.punctuation);
    }
    segment_begin_ = clause.punctuation.empty() ? pos : p;
}

bool text_reader::advance() {
    std::vector<int32_t> phonemes;
    phonemize_clause_span span{};
    const int got = reader_->next(phonemes, span);
    if (got < 0)
        return false;
    if (got == 1) {
        text_clause clause;
        clause.phonemes = std::move(phonemes);
        clause.begin = segment_begin_ + span.begin;
        clause.end = segment_begin_ + span.end;
        clause.sentence_end = span.sentence_end;
        if (opt_.front_end)
            clause.punctuation = text_closing_punctuation(text_, clause.begin, clause.end);
        hold(std::move(clause));
        return true;
    }
    const auto &words = normalized_.ipa_words;
    if (next_ipa_ >= words.size()) {
        if (have_held_) {
            held_.sentence_end = !opt_.open_end || ends_sentence(held_.punctuation); // the text's end
            ready_.push_back(std::move(held_));
            have_held_ = false;
        }
        done_ = true;
        return true;
    }
    // The segment ends at a word of the lexicon given as IPA. eSpeak NG saw the end of its
    // text there: a clause it ended without punctuation goes on with the word.
    const text_normalized::ipa_word &word = words[next_ipa_++];
    bool joined = false;
    if (have_held_ && held_.punctuation.empty()) {
        held_.phonemes.push_back(WORD_BREAK);
        held_.phonemes.insert(held_.phonemes.end(), word.phonemes.begin(), word.phonemes.end());
        held_.end = word.end;
        held_.sentence_end = false;
        joined = true;
    }
    if (!joined) {
        if (have_held_)
            held_.sentence_end = ends_sentence(held_.punctuation);
        text_clause clause;
        clause.phonemes = word.phonemes;
        clause.begin = word.begin;
        clause.end = word.end;
        hold(std::move(clause));
    }
    close_after(word.end, held_);
    start_segment();
    return true;
}

int text_reader::next(text_clause &clause) {
    while (ready_.empty() && !done_)
        if (!advance())
            return -1;
    if (ready_.empty())
        return 0;
    clause = std::move(ready_.front());
    ready_.pop_front();
    if (opt_.front_end) {
        clause.words = text_clause_words(text_, clause.begin, clause.end, clause.phonemes);
        // Words the front end made of one written form ("$5" read "five dollars") are one.
        text_words_remap(
            &clause.words, [this](size_t b) { return normalized_.source_begin(b); },
            [this](size_t b, size_t e) { return normalized_.source_end(b, e); });
        const size_t b = normalized_.source_begin(clause.begin);
        clause.end = normalized_.source_end(clause.begin, clause.end);
        clause.begin = b;
    }
    return 1;
}
