// SPDX-License-Identifier: GPL-3.0-or-later
#include "synth.h"

#include "log.h"
#include "phoneme_ids.h"
#include "phonemize.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// These four are phoneme code points, not ids: phoneme_ids_of looks them up in the voice's config
// like any other phoneme.
constexpr int32_t SENTENCE_START = '^';
constexpr int32_t PAD = '_';
constexpr int32_t SENTENCE_END = '$';
constexpr int32_t WORD_BREAK = ' ';

// What each phoneme adds to an inference's ids, framed as phonemes_to_ids frames them.
class id_costs {
  public:
    // Looks up the pad and the frame once, since they are the same for every piece of a voice. The
    // frame is the start ids, one pad and the end ids: with one id for each of the three marks it
    // is 3.
    explicit id_costs(const voice_config &cfg) : cfg_(cfg) {
        int64_t scratch[MAX_IDS_PER_PHONEME];
        pad_ = phoneme_ids_of(cfg, PAD, scratch, MAX_IDS_PER_PHONEME);
        frame_ = phoneme_ids_of(cfg, SENTENCE_START, scratch, MAX_IDS_PER_PHONEME) + pad_ +
                 phoneme_ids_of(cfg, SENTENCE_END, scratch, MAX_IDS_PER_PHONEME);
    }
    size_t frame() const { return static_cast<size_t>(frame_); }
    // Counts the phoneme's own ids plus the pad that goes with them, so 1 id and a pad of 1 cost
    // 2. A phoneme without ids costs 0, pad included, so a piece may hold more phonemes than its
    // cost suggests.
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
    // Tells a begin that has been set from the initial 0, which is also a valid offset.
    bool has_span = false;
    bool empty() const { return phonemes.empty(); }
};

// Groups a text's clauses into sentences and sentences into pieces that one inference can
// take, handing each complete piece to emit as soon as it is known.
class piece_builder {
  public:
    using emit_fn = std::function<int(const piece &)>;

    piece_builder(const brimlark_voice &voice, const emit_fn &emit)
        : voice_name_(voice.config.voice), costs_(voice.config), emit_(emit) {
        // The comparison comes first because the sizes are unsigned and the subtraction would
        // wrap. The fallback of 1 keeps the capacity above zero.
        capacity_ = SYNTH_MAX_IDS > costs_.frame() ? SYNTH_MAX_IDS - costs_.frame() : 1;
    }

    int run(const char *text, size_t length) {
        phonemize_reader reader(voice_name_, text, length);
        std::vector<int32_t> clause;
        for (;;) {
            // The reader appends to the vector it is given, as synth_phonemes relies on, so the
            // previous clause has to go first.
            clause.clear();
            phonemize_clause_span span{};
            const int got = reader.next(clause, span);
            if (got < 0)
                return BRIMLARK_ERR_PHONEMIZER;
            if (got == 0)
                break;
            int status = add_clause(clause, span);
            if (status == BRIMLARK_OK && span.sentence_end)
                status = flush();
            if (status != BRIMLARK_OK)
                return status;
        }
        // Emits the clauses left over when the text stops without a sentence end.
        return flush();
    }

  private:
    size_t cost_of(const std::vector<int32_t> &phonemes, size_t from, size_t to) const {
        size_t cost = 0;
        for (size_t i = from; i < to; ++i)
            cost += costs_.of(phonemes[i]);
        return cost;
    }

    int flush() {
        if (current_.empty()) {
            // Even without phonemes the piece may carry a span from an empty clause; the reset
            // keeps that span out of the next piece.
            current_ = piece{};
            return BRIMLARK_OK;
        }
        const int status = emit_(current_);
        // Resets before the status is looked at, so a failed piece is not emitted again.
        current_ = piece{};
        return status;
    }

    // The caller passes the cost it has already summed for the range. The span is that of the
    // whole clause, so pieces cut from one long clause all report the same begin and end.
    void append(const std::vector<int32_t> &phonemes, size_t from, size_t to, size_t cost,
                const phonemize_clause_span &span) {
        if (!current_.has_span) {
            current_.begin = span.begin;
            current_.has_span = true;
        }
        current_.phonemes.insert(current_.phonemes.end(), phonemes.begin() + from,
                                 phonemes.begin() + to);
        current_.cost += cost;
        current_.end = span.end;
    }

    int add_clause(const std::vector<int32_t> &clause, const phonemize_clause_span &span) {
        const size_t cost = cost_of(clause, 0, clause.size());
        // With a capacity of 10 and 6 already used, a clause of 4 joins the current piece; one of
        // 5 makes the flush below close that piece and starts the next.
        if (current_.cost + cost <= capacity_) {
            append(clause, 0, clause.size(), cost, span);
            return BRIMLARK_OK;
        }
        int status = flush();
        if (status != BRIMLARK_OK)
            return status;
        if (cost <= capacity_) {
            append(clause, 0, clause.size(), cost, span);
            return BRIMLARK_OK;
        }
        // One clause beyond one inference: runs of whole words, a word cut only when it
        // alone is too long.
        size_t start = 0;
        // Each round takes what fits, then backs up to the last word break. With a capacity of 10
        // and a cost of 2 per phoneme, "abc defg" first takes "abc d", backs up to "abc" and then
        // takes " defg".
        while (start < clause.size()) {
            size_t end = start;
            size_t taken = 0;
            size_t last_break = start;
            size_t cost_at_break = 0;
            while (end < clause.size() && taken + costs_.of(clause[end]) <= capacity_) {
                taken += costs_.of(clause[end]);
                ++end;
                // Tested after the step forward, so a break at start itself is not recorded. As
                // each later run may begin with the break that ended the one before, this is what
                // guarantees progress.
                if (end < clause.size() && clause[end] == WORD_BREAK) {
                    last_break = end;
                    cost_at_break = taken;
                }
            }
            // Not needed when the rest of the clause fits. Without a break after start, the word
            // is cut where the capacity ran out.
            if (end < clause.size() && last_break > start) {
                end = last_break;
                taken = cost_at_break;
            }
            if (end == start)
                ++end; // a phoneme whose ids alone exceed the capacity: cut by phonemes_to_ids
            append(clause, start, end, taken, span);
            // Flushes after the last run too, so the next clause starts a new piece even within
            // the same sentence.
            status = flush();
            if (status != BRIMLARK_OK)
                return status;
            start = end;
        }
        return BRIMLARK_OK;
    }

    const char *voice_name_;
    id_costs costs_;
    // Held by reference, so the std::function must outlive the builder. Passing a lambda straight
    // to the constructor would bind this to a temporary that is gone before run is called.
    const emit_fn &emit_;
    size_t capacity_;
    piece current_;
};

// The framed ids of a piece (at most SYNTH_MAX_IDS).
std::vector<int64_t> piece_ids(const voice_config &cfg, const piece &p) {
    // Starts at full size as the output buffer for phonemes_to_ids, then shrinks to the count
    // written. A count of zero or less gives an empty vector, which synth_run treats as an error
    // and synth_ids hands to its sink.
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
        const synth_piece result{out.samples, out.count, p.begin, p.end - p.begin};
        // A nonzero answer from the sink becomes BRIMLARK_CANCELLED, which flush and run pass up,
        // so no further text is read.
        return sink(result) != 0 ? BRIMLARK_CANCELLED : BRIMLARK_OK;
    };
    piece_builder builder(voice, emit);
    return builder.run(text, length);
}

int synth_ids(const brimlark_voice &voice, const char *text, size_t length,
              const synth_ids_sink &sink) {
    const piece_builder::emit_fn emit = [&](const piece &p) -> int {
        const std::vector<int64_t> ids = piece_ids(voice.config, p);
        return sink(ids.data(), ids.size()) != 0 ? BRIMLARK_CANCELLED : BRIMLARK_OK;
    };
    piece_builder builder(voice, emit);
    return builder.run(text, length);
}

int synth_phonemes(const char *espeak_voice, const char *text, size_t length,
                   const synth_phonemes_sink &sink) {
    phonemize_reader reader(espeak_voice, text, length);
    // Gathers clauses across calls of next and is cleared only after a sentence is delivered. No
    // id limit applies here, so a sentence reaches the sink whole, however long.
    std::vector<int32_t> sentence;
    for (;;) {
        phonemize_clause_span span{};
        const int got = reader.next(sentence, span);
        if (got < 0)
            return BRIMLARK_ERR_PHONEMIZER;
        // The end of the text also closes a sentence, so an unfinished last one is delivered
        // before the return below.
        if ((got == 0 || span.sentence_end) && !sentence.empty()) {
            if (sink(sentence.data(), sentence.size()) != 0)
                return BRIMLARK_CANCELLED;
            sentence.clear();
        }
        if (got == 0)
            return BRIMLARK_OK;
    }
}
