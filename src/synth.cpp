// SPDX-License-Identifier: GPL-3.0-or-later
#include "synth.h"

#include "log.h"
#include "phoneme_ids.h"
#include "phonemize.h"
#include "text/reader.h"
#include "text/ssml.h"
#include "utf8.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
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
        lead_ = phoneme_ids_of(cfg, SENTENCE_START, scratch, MAX_IDS_PER_PHONEME) + pad_;
        frame_ = lead_ + phoneme_ids_of(cfg, SENTENCE_END, scratch, MAX_IDS_PER_PHONEME);
    }
    size_t frame() const { return static_cast<size_t>(frame_); }
    size_t lead() const { return static_cast<size_t>(lead_); } // ids before the first phoneme's
    size_t of(int32_t phoneme) const {
        int64_t scratch[MAX_IDS_PER_PHONEME];
        const int n = phoneme_ids_of(cfg_, phoneme, scratch, MAX_IDS_PER_PHONEME);
        return n > 0 ? static_cast<size_t>(n + pad_) : 0;
    }

  private:
    const voice_config &cfg_;
    int pad_ = 0;
    int lead_ = 0;
    int frame_ = 0;
};

// A word of a piece: its phonemes in the piece's and the caller's bytes it was read from.
struct piece_word {
    size_t phoneme_begin;
    size_t phoneme_end;
    size_t begin;
    size_t end;
};

// A mark of a piece: before the phoneme of that index (the piece's size: after them all).
// One that came after a break is heard after that break's pause.
struct piece_mark {
    std::string name;
    size_t phoneme;
    bool after_pause = false;
};

// The phonemes of one inference and the text they came from.
struct piece {
    std::vector<int32_t> phonemes;
    size_t cost = 0; // ids beyond the frame
    size_t begin = 0;
    size_t end = 0;
    bool has_span = false;
    synth_end ends = SYNTH_END_SENTENCE;
    std::vector<piece_word> words;
    std::vector<piece_mark> marks;
    const ssml_settings *settings = nullptr; // SSML's settings for it; null: the caller's
    double pause = 0.0;                      // seconds of SSML break before it
    bool empty() const { return phonemes.empty(); }
};

// Longest stretch of text quoted in a message about phonemes a voice lacks.
constexpr size_t QUOTE_MAX = 80;

std::string lower_tag(const std::string &tag) {
    std::string out;
    for (char c : tag)
        out.push_back(c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return out;
}

std::string primary_tag(const std::string &tag) { return tag.substr(0, tag.find('-')); }

// Maps the offsets of a run of SSML text to the document's.
struct run_map {
    const std::vector<size_t> *origin = nullptr; // null: the run is the caller's text
    const std::vector<size_t> *origin_end = nullptr;
    size_t begin(size_t b) const {
        if (origin == nullptr || origin->empty())
            return b;
        return (*origin)[std::min(b, origin->size() - 1)];
    }
    size_t end(size_t b, size_t e) const {
        if (origin == nullptr || origin->empty())
            return e;
        return e > b ? (*origin_end)[std::min(e, origin_end->size()) - 1] : begin(b);
    }
};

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
        text_ = text;
        text_length_ = length;
        int status = read_run(text, length, run_map{}, voice_.config.voice, voice_.language.c_str(),
                              false, nullptr, nullptr);
        if (status == BRIMLARK_OK)
            status = flush(SYNTH_END_SENTENCE);
        return status == BRIMLARK_OK ? finish() : status;
    }

    int run(const ssml_document &doc, const char *text, size_t length) {
        text_ = text;
        text_length_ = length;
        for (const ssml_item &item : doc.items) {
            const ssml_settings &settings = doc.settings[item.settings];
            int status = BRIMLARK_OK;
            switch (item.kind) {
            case ssml_kind::text: {
                const std::string espeak = espeak_voice_for(settings.language);
                const std::string language =
                    espeak == voice_.config.voice ? voice_.language : espeak;
                status = read_run(item.text.data(), item.text.size(),
                                  run_map{&item.origin, &item.origin_end}, espeak.c_str(),
                                  language.c_str(), true, &item.marks, &settings);
                break;
            }
            case ssml_kind::phonemes:
                status = add_ipa(item, settings);
                break;
            case ssml_kind::pause:
                status = flush(SYNTH_END_WORDS);
                pending_pause_ += item.seconds;
                break;
            case ssml_kind::sentence_end:
                status = flush(SYNTH_END_SENTENCE);
                break;
            }
            if (status != BRIMLARK_OK)
                return status;
        }
        const int status = flush(SYNTH_END_SENTENCE);
        return status == BRIMLARK_OK ? finish() : status;
    }

  private:
    bool mapped(int32_t phoneme) const {
        int64_t scratch[MAX_IDS_PER_PHONEME];
        return phoneme_ids_of(voice_.config, phoneme, scratch, MAX_IDS_PER_PHONEME) > 0;
    }

    // The eSpeak NG voice for an SSML language: the voice's own for its own language (or
    // none given), else eSpeak NG's voice of that name or of its primary language.
    std::string espeak_voice_for(const std::string &language) {
        const std::string own = voice_.config.voice;
        const std::string tag = lower_tag(language);
        if (tag.empty() || tag == lower_tag(own) || tag == lower_tag(voice_.language) ||
            (tag.find('-') == std::string::npos && tag == primary_tag(lower_tag(own))))
            return own;
        const auto known = languages_.find(tag);
        if (known != languages_.end())
            return known->second;
        std::string chosen = own;
        if (phonemize_has_voice(tag.c_str()))
            chosen = tag;
        else if (primary_tag(tag) != primary_tag(lower_tag(own)) &&
                 phonemize_has_voice(primary_tag(tag).c_str()))
            chosen = primary_tag(tag);
        else if (primary_tag(tag) != primary_tag(lower_tag(own)))
            log_info("SSML: eSpeak NG has no voice for the language \"%s\"; it is read as %s",
                     language.c_str(), own.c_str());
        languages_[tag] = chosen;
        return chosen;
    }

    // Reads a run of text: its clauses, their words in the caller's bytes, and the marks
    // among them at the words they precede.
    int read_run(const char *text, size_t length, const run_map &map, const char *espeak,
                 const char *language, bool open_end, const std::vector<ssml_mark> *marks,
                 const ssml_settings *settings) {
        text_reader_options opt;
        opt.front_end = request_.front_end;
        opt.language = language;
        opt.lexicon = &voice_.lexicon;
        opt.normalize.emoji_names = request_.emoji_names;
        opt.open_end = open_end;
        text_reader reader(espeak, text, length, opt);
        size_t next_mark = 0;
        const size_t mark_count = marks != nullptr ? marks->size() : 0;
        text_clause clause;
        for (;;) {
            const int got = reader.next(clause);
            if (got < 0)
                return BRIMLARK_ERR_PHONEMIZER;
            if (got == 0)
                break;
            std::vector<piece_mark> clause_marks;
            while (next_mark < mark_count && (*marks)[next_mark].offset <= clause.begin)
                clause_marks.push_back({(*marks)[next_mark++].name, 0, current_.empty() && pending_pause_ > 0.0});
            while (next_mark < mark_count && (*marks)[next_mark].offset < clause.end) {
                const size_t at = (*marks)[next_mark].offset;
                size_t phoneme = clause.phonemes.size();
                for (const text_word &w : clause.words)
                    if (w.begin >= at) {
                        phoneme = w.phoneme_begin;
                        break;
                    }
                clause_marks.push_back({(*marks)[next_mark++].name, phoneme});
            }
            // Words of one stretch of the document (a sub's alias) are one word.
            text_words_remap(
                &clause.words, [&map](size_t b) { return map.begin(b); },
                [&map](size_t b, size_t e) { return map.end(b, e); });
            const size_t b = map.begin(clause.begin);
            clause.end = map.end(clause.begin, clause.end);
            clause.begin = b;
            if (request_.front_end)
                close_clause(clause);
            int status = add_clause(clause, clause_marks, settings);
            if (status == BRIMLARK_OK && clause.sentence_end)
                status = flush(SYNTH_END_SENTENCE);
            else if (status == BRIMLARK_OK && request_.clause_pieces && !clause.punctuation.empty())
                status = flush(SYNTH_END_CLAUSE);
            if (status != BRIMLARK_OK)
                return status;
        }
        // Marks after the last word: at the end of what is being built, else before the next.
        for (; next_mark < mark_count; ++next_mark) {
            if (!current_.empty())
                current_.marks.push_back({(*marks)[next_mark].name, current_.phonemes.size()});
            else
                pending_marks_.push_back({(*marks)[next_mark].name, 0, pending_pause_ > 0.0});
        }
        return BRIMLARK_OK;
    }

    // IPA given in the markup, fed as it stands: one word, spaces its word breaks.
    int add_ipa(const ssml_item &item, const ssml_settings &settings) {
        text_clause clause;
        const char *p = item.text.c_str();
        while (*p != '\0') {
            const utf8_char c = utf8_decode(p);
            p += c.length;
            const int32_t cp = c.codepoint;
            const bool blank = cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r';
            if (blank) {
                if (!clause.phonemes.empty() && clause.phonemes.back() != WORD_BREAK)
                    clause.phonemes.push_back(WORD_BREAK);
            } else {
                clause.phonemes.push_back(cp);
            }
        }
        while (!clause.phonemes.empty() && clause.phonemes.back() == WORD_BREAK)
            clause.phonemes.pop_back();
        if (clause.phonemes.empty())
            return BRIMLARK_OK;
        clause.begin = item.begin;
        clause.end = item.end;
        clause.words.push_back({0, clause.phonemes.size(), item.begin, item.end});
        close_clause(clause);
        return add_clause(clause, {}, &settings);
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
            const size_t begin = std::min(clause.begin, text_length_);
            const size_t span = std::min(clause.end, text_length_) - begin;
            const size_t n = std::min(span, QUOTE_MAX);
            log_info("The voice cannot say %s (dropped) in \"%.*s%s\"", missing.c_str(),
                     static_cast<int>(n), text_ + begin, n < span ? "..." : "");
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
            const ssml_settings *settings = current_.settings;
            current_ = piece{};
            current_.settings = settings;
            return BRIMLARK_OK;
        }
        current_.ends = ends;
        const int status = emit_(current_);
        const ssml_settings *settings = current_.settings;
        current_ = piece{};
        current_.settings = settings;
        return status;
    }

    // What is left at the end: marks and a pause after the last speech, given as a piece
    // of silence.
    int finish() {
        if (pending_marks_.empty() && !(pending_pause_ > 0.0))
            return BRIMLARK_OK;
        piece last;
        last.marks = std::move(pending_marks_);
        pending_marks_.clear();
        last.pause = pending_pause_;
        pending_pause_ = 0.0;
        last.begin = last.end = text_length_;
        return emit_(last);
    }

    // Appends clause[from, to) to the current piece, with the clause's words and marks
    // that fall there (their phoneme indices in `clause` less `shift`).
    void append(const std::vector<int32_t> &clause, size_t from, size_t to, size_t cost,
                const text_clause &span, const std::vector<piece_mark> &marks, size_t shift) {
        if (!current_.has_span) {
            current_.begin = span.begin;
            current_.has_span = true;
            current_.pause = pending_pause_;
            pending_pause_ = 0.0;
        }
        const size_t offset = current_.phonemes.size();
        for (piece_mark &m : pending_marks_) {
            m.phoneme = offset;
            current_.marks.push_back(std::move(m));
        }
        pending_marks_.clear();
        for (const piece_mark &m : marks) {
            const size_t at = m.phoneme + shift;
            if ((at >= from && at < to) || (at == to && to == clause.size()))
                current_.marks.push_back({m.name, at - from + offset, m.after_pause});
        }
        for (const text_word &w : span.words) {
            const size_t b = std::max(w.phoneme_begin + shift, from);
            const size_t e = std::min(w.phoneme_end + shift, to);
            if (b < e)
                current_.words.push_back({b - from + offset, e - from + offset, w.begin, w.end});
        }
        current_.phonemes.insert(current_.phonemes.end(), clause.begin() + from, clause.begin() + to);
        current_.cost += cost;
        current_.end = span.end;
    }

    int add_clause(const text_clause &span, const std::vector<piece_mark> &marks,
                   const ssml_settings *settings) {
        const std::vector<int32_t> &phonemes = span.phonemes;
        if (phonemes.empty() && request_.front_end) {
            for (const piece_mark &m : marks) // nothing to say: the marks wait for the next
                pending_marks_.push_back({m.name, 0, m.after_pause || pending_pause_ > 0.0});
            return BRIMLARK_OK;
        }
        // SSML that changes how a span sounds makes a piece of its own.
        if (!current_.empty() && settings != current_.settings &&
            !(settings != nullptr && current_.settings != nullptr && settings->same_sound(*current_.settings))) {
            const int status = flush(SYNTH_END_WORDS);
            if (status != BRIMLARK_OK)
                return status;
        }
        if (current_.empty())
            current_.settings = settings;
        // The front end's clauses follow one another after a word break.
        std::vector<int32_t> joined;
        const std::vector<int32_t> *clause_ptr = &phonemes;
        size_t shift = 0;
        if (request_.front_end && !current_.empty()) {
            joined.reserve(phonemes.size() + 1);
            joined.push_back(WORD_BREAK);
            joined.insert(joined.end(), phonemes.begin(), phonemes.end());
            clause_ptr = &joined;
            shift = 1;
        }
        const std::vector<int32_t> &clause = *clause_ptr;
        const size_t cost = cost_of(clause, 0, clause.size());
        if (current_.cost + cost <= capacity_) {
            append(clause, 0, clause.size(), cost, span, marks, shift);
            return BRIMLARK_OK;
        }
        int status = flush(SYNTH_END_CLAUSE);
        if (status != BRIMLARK_OK)
            return status;
        current_.settings = settings;
        const size_t first = shift; // no word break to begin a piece
        const size_t alone = cost_of(clause, first, clause.size());
        if (alone <= capacity_) {
            append(clause, first, clause.size(), alone, span, marks, shift);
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
            append(clause, start, end, taken, span, marks, shift);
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
    size_t text_length_ = 0;
    std::vector<int32_t> reported_; // phonemes already named as missing
    std::vector<piece_mark> pending_marks_;  // marks before whatever is said next
    double pending_pause_ = 0.0;             // seconds of break before it
    std::map<std::string, std::string> languages_; // SSML languages to eSpeak NG voices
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


// Where each phoneme of a piece begins in its samples: from the model's durations of the
// ids when it gives them, else spread over the samples by phoneme (estimated).
class piece_clock {
  public:
    piece_clock(const brimlark_voice &voice, const id_costs &costs, const piece &p,
                const voice_output &out, size_t id_count)
        : count_(out.count) {
        const std::vector<int32_t> &phonemes = p.phonemes;
        starts_.resize(phonemes.size() + 1);
        if (out.durations.size() == id_count && id_count > 0) {
            std::vector<double> frames(id_count + 1, 0.0);
            for (size_t i = 0; i < id_count; ++i)
                frames[i + 1] = frames[i] + out.durations[i];
            const double total = frames[id_count];
            const double hop = voice.metadata.hop_length > 0 ? static_cast<double>(voice.metadata.hop_length)
                               : total > 0.0 ? static_cast<double>(out.count) / total
                                             : 0.0;
            size_t id = costs.lead();
            for (size_t k = 0; k <= phonemes.size(); ++k) {
                const double at = frames[std::min(id, id_count)] * hop;
                starts_[k] = std::min(count_, static_cast<size_t>(std::lround(at)));
                if (k < phonemes.size())
                    id += costs.of(phonemes[k]);
            }
            estimated_ = false;
            return;
        }
        double total = 0.0;
        for (int32_t ph : phonemes)
            total += weight(ph);
        double before = 0.0;
        for (size_t k = 0; k <= phonemes.size(); ++k) {
            starts_[k] = total > 0.0 ? std::min(count_, static_cast<size_t>(std::lround(
                                                            static_cast<double>(count_) * before / total)))
                                     : 0;
            if (k < phonemes.size())
                before += weight(phonemes[k]);
        }
    }

    size_t at(size_t phoneme) const { return starts_[std::min(phoneme, starts_.size() - 1)]; }
    bool estimated() const { return estimated_; }

  private:
    // A phoneme's share of the time when the model does not say: stress and length marks
    // none, a word break half.
    static double weight(int32_t ph) {
        if (ph == 0x2C8 || ph == 0x2CC || ph == 0x2D0 || ph == 0x2D1 || ph == 0x361)
            return 0.0;
        return ph == WORD_BREAK ? 0.5 : 1.0;
    }

    size_t count_;
    std::vector<size_t> starts_;
    bool estimated_ = true;
};

// Reads the text (plain, or SSML parsed whole first, so that malformed markup says nothing)
// into pieces for emit.
int build_pieces(const brimlark_voice &voice, const char *text, size_t length,
                 const synth_request &request, const piece_builder::emit_fn &emit) {
    piece_builder builder(voice, request, emit);
    if (!request.ssml)
        return builder.run(text, length);
    ssml_document doc;
    std::string error;
    const ssml_speaker_lookup speakers = [&voice](const std::string &name) -> int64_t {
        for (const auto &speaker : voice.metadata.speakers)
            if (speaker.first == name)
                return speaker.second;
        return -1;
    };
    if (!ssml_parse(text, length, voice.language.c_str(), speakers, &doc, &error)) {
        log_error("%s", error.c_str());
        return BRIMLARK_ERR_ARGUMENT;
    }
    return builder.run(doc, text, length);
}

} // namespace

int synth_run(const brimlark_voice &voice, const char *text, size_t length,
              const synth_request &request, const synth_sink &sink) {
    const id_costs costs(voice.config);
    std::vector<synth_word> words;
    std::vector<synth_mark> marks;
    const piece_builder::emit_fn emit = [&](const piece &p) -> int {
        float gain = 1.0f;
        float scales[3] = {request.scales[0], request.scales[1], request.scales[2]};
        int64_t sid = request.sid;
        if (p.settings != nullptr) {
            gain = std::isinf(p.settings->gain_db) && p.settings->gain_db < 0.0
                       ? 0.0f
                       : static_cast<float>(std::pow(10.0, p.settings->gain_db / 20.0));
            scales[1] = static_cast<float>(scales[1] / p.settings->rate);
            if (p.settings->speaker >= 0 && voice.has_sid)
                sid = p.settings->speaker;
        }
        marks.clear();
        words.clear();
        if (p.empty()) {
            for (const piece_mark &m : p.marks)
                marks.push_back({m.name.c_str(), m.after_pause ? SYNTH_MARK_END : SYNTH_MARK_START, 0});
            synth_piece silence{nullptr, 0, p.begin, p.end - p.begin, p.ends};
            silence.marks = marks.data();
            silence.mark_count = marks.size();
            silence.pause = p.pause;
            return sink(silence) != 0 ? BRIMLARK_CANCELLED : BRIMLARK_OK;
        }
        const std::vector<int64_t> ids = piece_ids(voice.config, p);
        if (ids.empty()) {
            log_error("Phoneme ID conversion failed");
            return BRIMLARK_ERR_CONFIG;
        }
        if (request.progress)
            log_info("Phoneme IDs: %zu", ids.size());
        voice_output out;
        const int status = voice_infer(voice, ids.data(), ids.size(), scales, sid, request.progress, &out);
        if (status != BRIMLARK_OK)
            return status;
        if (request.progress)
            log_info("Generated %lld audio samples", static_cast<long long>(out.count));
        const piece_clock clock(voice, costs, p, out, ids.size());
        for (const piece_word &w : p.words)
            words.push_back({w.begin, w.end - w.begin, clock.at(w.phoneme_begin)});
        for (const piece_mark &m : p.marks) {
            // Where the word it precedes begins; after the last word, after all the sound.
            const piece_word *next = nullptr;
            for (const piece_word &w : p.words)
                if (w.phoneme_begin >= m.phoneme) {
                    next = &w;
                    break;
                }
            if (m.phoneme == 0 && !m.after_pause)
                marks.push_back({m.name.c_str(), SYNTH_MARK_START, 0});
            else if (next == nullptr)
                marks.push_back({m.name.c_str(), SYNTH_MARK_END, 0});
            else
                marks.push_back({m.name.c_str(), SYNTH_MARK_SAMPLE, clock.at(next->phoneme_begin)});
        }
        synth_piece result{out.samples, out.count, p.begin, p.end - p.begin, p.ends};
        result.words = words.data();
        result.word_count = words.size();
        result.marks = marks.data();
        result.mark_count = marks.size();
        result.estimated = clock.estimated();
        result.gain = gain;
        result.pause = p.pause;
        return sink(result) != 0 ? BRIMLARK_CANCELLED : BRIMLARK_OK;
    };
    return build_pieces(voice, text, length, request, emit);
}

int synth_ids(const brimlark_voice &voice, const char *text, size_t length,
              const synth_request &request, const synth_ids_sink &sink) {
    const piece_builder::emit_fn emit = [&](const piece &p) -> int {
        if (p.empty())
            return BRIMLARK_OK;
        const std::vector<int64_t> ids = piece_ids(voice.config, p);
        return sink(ids.data(), ids.size()) != 0 ? BRIMLARK_CANCELLED : BRIMLARK_OK;
    };
    return build_pieces(voice, text, length, request, emit);
}

int synth_piece_phonemes(const brimlark_voice &voice, const char *text, size_t length,
                         const synth_request &request, const synth_piece_phonemes_sink &sink) {
    const piece_builder::emit_fn emit = [&](const piece &p) -> int {
        if (p.empty())
            return BRIMLARK_OK;
        return sink(p.phonemes.data(), p.phonemes.size()) != 0 ? BRIMLARK_CANCELLED : BRIMLARK_OK;
    };
    return build_pieces(voice, text, length, request, emit);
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
