// SPDX-License-Identifier: GPL-3.0-or-later
#include "synth.h"

#include "log.h"
#include "phoneme_ids.h"
#include "phonemize.h"
#include "text/reader.h"
#include "utf8.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr int32_t SENTENCE_START = '^';
constexpr int32_t PAD = '_';
constexpr int32_t SENTENCE_END = '$';
constexpr int32_t WORD_BREAK = ' ';
constexpr int32_t ELLIPSIS = 0x2026;

// What each phoneme adds to an inference's ids, framed as phonemes_to_ids frames them.
class id_costs {
  public:
    explicit id_costs(const voice_config &cfg) : cfg_(cfg) {
        int64_t scratch[MAX_IDS_PER_PHONEME];
        pad_ = phoneme_ids_of(cfg, PAD, scratch, MAX_IDS_PER_PHONEME);
        frame_ = phoneme_ids_of(cfg, SENTENCE_START, scratch, MAX_IDS_PER_PHONEME) + pad_ +
                 phoneme_ids_of(cfg, SENTENCE_END, scratch, MAX_IDS_PER_PHONEME);
    }
    size_t frame() const { return static_cast<size_t>(frame_); }
    size_t of(int32_t phoneme) const {
        int64_t scratch[MAX_IDS_PER_PHONEME];
        const int n = phoneme_ids_of(cfg_, phoneme, scratch, MAX_IDS_PER_PHONEME);
        return n > 0 ? static_cast<size_t>(n + pad_) : 0;
    }

  private:
    const voice_config &cfg_;
    int pad_ = 0;
    int frame_ = 0;
};

// The phonemes of one inference and the text they came from.
struct piece {
    std::vector<int32_t> phonemes;
    size_t cost = 0; // ids beyond the frame
    size_t begin = 0;
    size_t end = 0;
    bool has_span = false;
    synth_end ends = SYNTH_END_SENTENCE;
    bool empty() const { return phonemes.empty(); }
};

// Longest stretch of text quoted in a message about phonemes a voice lacks.
constexpr size_t QUOTE_MAX = 80;

// Groups a text's clauses into sentences and sentences into pieces that one inference can
// take, handing each complete piece to emit as soon as it is known.
class piece_builder {
  public:
    using emit_fn = std::function<int(const piece &)>;

    piece_builder(const brimlark_voice &voice, const synth_request &request, const emit_fn &emit)
        : voice_(voice), request_(request), costs_(voice.config), emit_(emit) {
        capacity_ = SYNTH_MAX_IDS > costs_.frame() ? SYNTH_MAX_IDS - costs_.frame() : 1;
    }

    int run(const char *text, size_t length) {
        text_reader_options opt;
        opt.front_end = request_.front_end;
        opt.language = voice_.language.c_str();
        opt.lexicon = &voice_.lexicon;
        opt.normalize.emoji_names = request_.emoji_names;
        text_reader reader(voice_.config.voice, text, length, opt);
        text_ = text;
        text_clause clause;
        for (;;) {
            const int got = reader.next(clause);
            if (got < 0)
                return BRIMLARK_ERR_PHONEMIZER;
            if (got == 0)
                break;
            if (request_.front_end)
                close_clause(clause);
            int status = add_clause(clause.phonemes, clause);
            if (status == BRIMLARK_OK && clause.sentence_end)
                status = flush(SYNTH_END_SENTENCE);
            else if (status == BRIMLARK_OK && request_.clause_pieces && !clause.punctuation.empty())
                status = flush(SYNTH_END_CLAUSE);
            if (status != BRIMLARK_OK)
                return status;
        }
        return flush(SYNTH_END_SENTENCE);
    }

  private:
    bool mapped(int32_t phoneme) const {
        int64_t scratch[MAX_IDS_PER_PHONEME];
        return phoneme_ids_of(voice_.config, phoneme, scratch, MAX_IDS_PER_PHONEME) > 0;
    }

    // The clause's punctuation as the voice's ids (when it was trained with them), and the
    // phonemes it cannot say named once each, with the text they came from.
    void close_clause(text_clause &clause) {
        if (clause.phonemes.empty())
            return;
        std::string missing;
        for (int32_t p : clause.phonemes) {
            if (mapped(p) || p == WORD_BREAK)
                continue;
            if (std::find(reported_.begin(), reported_.end(), p) != reported_.end())
                continue;
            reported_.push_back(p);
            char bytes[UTF8_MAX_BYTES];
            if (!missing.empty())
                missing += ' ';
            missing.append(bytes, static_cast<size_t>(utf8_encode(static_cast<uint32_t>(p), bytes)));
        }
        if (!missing.empty()) {
            const size_t n = std::min(clause.end - clause.begin, QUOTE_MAX);
            log_info("The voice cannot say %s (dropped) in \"%.*s%s\"", missing.c_str(),
                     static_cast<int>(n), text_ + clause.begin, n < clause.end - clause.begin ? "..." : "");
        }
        if (!voice_.punctuation_ids)
            return;
        for (int32_t p : clause.punctuation) {
            if (mapped(p))
                clause.phonemes.push_back(p);
            else if (p == ELLIPSIS && mapped('.'))
                clause.phonemes.push_back('.');
        }
    }

    size_t cost_of(const std::vector<int32_t> &phonemes, size_t from, size_t to) const {
        size_t cost = 0;
        for (size_t i = from; i < to; ++i)
            cost += costs_.of(phonemes[i]);
        return cost;
    }

    int flush(synth_end ends) {
        if (current_.empty()) {
            current_ = piece{};
            return BRIMLARK_OK;
        }
        current_.ends = ends;
        const int status = emit_(current_);
        current_ = piece{};
        return status;
    }

    void append(const std::vector<int32_t> &phonemes, size_t from, size_t to, size_t cost,
                const text_clause &span) {
        if (!current_.has_span) {
            current_.begin = span.begin;
            current_.has_span = true;
        }
        current_.phonemes.insert(current_.phonemes.end(), phonemes.begin() + from,
                                 phonemes.begin() + to);
        current_.cost += cost;
        current_.end = span.end;
    }

    int add_clause(const std::vector<int32_t> &phonemes, const text_clause &span) {
        if (phonemes.empty() && request_.front_end)
            return BRIMLARK_OK; // nothing to say: no word break for it either
        // The front end's clauses follow one another after a word break.
        std::vector<int32_t> joined;
        const std::vector<int32_t> *clause_ptr = &phonemes;
        if (request_.front_end && !current_.empty()) {
            joined.reserve(phonemes.size() + 1);
            joined.push_back(WORD_BREAK);
            joined.insert(joined.end(), phonemes.begin(), phonemes.end());
            clause_ptr = &joined;
        }
        const std::vector<int32_t> &clause = *clause_ptr;
        const size_t cost = cost_of(clause, 0, clause.size());
        if (current_.cost + cost <= capacity_) {
            append(clause, 0, clause.size(), cost, span);
            return BRIMLARK_OK;
        }
        int status = flush(SYNTH_END_CLAUSE);
        if (status != BRIMLARK_OK)
            return status;
        const size_t first = clause_ptr == &joined ? 1 : 0; // no word break to begin a piece
        const size_t alone = cost_of(clause, first, clause.size());
        if (alone <= capacity_) {
            append(clause, first, clause.size(), alone, span);
            return BRIMLARK_OK;
        }
        // One clause beyond one inference: runs of whole words, a word cut only when it
        // alone is too long.
        size_t start = first;
        while (start < clause.size()) {
            size_t end = start;
            size_t taken = 0;
            size_t last_break = start;
            size_t cost_at_break = 0;
            while (end < clause.size() && taken + costs_.of(clause[end]) <= capacity_) {
                taken += costs_.of(clause[end]);
                ++end;
                if (end < clause.size() && clause[end] == WORD_BREAK) {
                    last_break = end;
                    cost_at_break = taken;
                }
            }
            if (end < clause.size() && last_break > start) {
                end = last_break;
                taken = cost_at_break;
            }
            if (end == start)
                ++end; // a phoneme whose ids alone exceed the capacity: cut by phonemes_to_ids
            append(clause, start, end, taken, span);
            status = flush(end < clause.size() ? SYNTH_END_WORDS
                           : span.sentence_end ? SYNTH_END_SENTENCE
                                               : SYNTH_END_CLAUSE);
            if (status != BRIMLARK_OK)
                return status;
            start = end;
        }
        return BRIMLARK_OK;
    }

    const brimlark_voice &voice_;
    const synth_request &request_;
    id_costs costs_;
    const emit_fn &emit_;
    size_t capacity_;
    piece current_;
    const char *text_ = nullptr;
    std::vector<int32_t> reported_; // phonemes already named as missing
};

// The framed ids of a piece (at most SYNTH_MAX_IDS).
std::vector<int64_t> piece_ids(const voice_config &cfg, const piece &p) {
    std::vector<int64_t> ids(SYNTH_MAX_IDS);
    const int n = phonemes_to_ids(p.phonemes.data(), static_cast<int>(p.phonemes.size()), &cfg,
                                  ids.data(), static_cast<int>(ids.size()));
    ids.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return ids;
}

} // namespace

int synth_run(const brimlark_voice &voice, const char *text, size_t length,
              const synth_request &request, const synth_sink &sink) {
    const piece_builder::emit_fn emit = [&](const piece &p) -> int {
        const std::vector<int64_t> ids = piece_ids(voice.config, p);
        if (ids.empty()) {
            log_error("Phoneme ID conversion failed");
            return BRIMLARK_ERR_CONFIG;
        }
        if (request.progress)
            log_info("Phoneme IDs: %zu", ids.size());
        voice_output out;
        const int status = voice_infer(voice, ids.data(), ids.size(), request.scales, request.sid,
                                       request.progress, &out);
        if (status != BRIMLARK_OK)
            return status;
        if (request.progress)
            log_info("Generated %lld audio samples", static_cast<long long>(out.count));
        const synth_piece result{out.samples, out.count, p.begin, p.end - p.begin, p.ends};
        return sink(result) != 0 ? BRIMLARK_CANCELLED : BRIMLARK_OK;
    };
    piece_builder builder(voice, request, emit);
    return builder.run(text, length);
}

int synth_ids(const brimlark_voice &voice, const char *text, size_t length,
              const synth_request &request, const synth_ids_sink &sink) {
    const piece_builder::emit_fn emit = [&](const piece &p) -> int {
        const std::vector<int64_t> ids = piece_ids(voice.config, p);
        return sink(ids.data(), ids.size()) != 0 ? BRIMLARK_CANCELLED : BRIMLARK_OK;
    };
    piece_builder builder(voice, request, emit);
    return builder.run(text, length);
}

int synth_phonemes(const brimlark_voice *voice, const char *espeak_voice, const char *text,
                   size_t length, bool front_end, const synth_phonemes_sink &sink) {
    text_reader_options opt;
    opt.front_end = front_end;
    opt.language = voice != nullptr ? voice->language.c_str() : espeak_voice;
    opt.lexicon = voice != nullptr ? &voice->lexicon : nullptr;
    text_reader reader(espeak_voice, text, length, opt);
    std::vector<int32_t> sentence;
    text_clause clause;
    for (;;) {
        const int got = reader.next(clause);
        if (got < 0)
            return BRIMLARK_ERR_PHONEMIZER;
        if (got == 1 && !clause.phonemes.empty()) {
            if (front_end && !sentence.empty())
                sentence.push_back(WORD_BREAK);
            sentence.insert(sentence.end(), clause.phonemes.begin(), clause.phonemes.end());
        }
        if ((got == 0 || clause.sentence_end) && !sentence.empty()) {
            if (sink(sentence.data(), sentence.size()) != 0)
                return BRIMLARK_CANCELLED;
            sentence.clear();
        }
        if (got == 0)
            return BRIMLARK_OK;
    }
}
