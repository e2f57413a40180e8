// SPDX-License-Identifier: GPL-3.0-or-later
// The bound on the ids of one inference (SYNTH_MAX_IDS), on the shipped English voice, whose
// convolutions see across ids so that a needless cut would change the audio: a sentence
// within the bound is still one inference, sample for sample the audio of its whole ids;
// a longer one is cut into pieces within the bound that together hold all of its ids, in
// order, cut at clause ends first and at word ends only inside a clause.
#include "phoneme_ids.h"
#include "synth.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using test_util::engine_feed;
using test_util::engine_ids;
using test_util::voice_ptr;

std::string shipped_model() {
    const std::string source = __FILE__;
    return source.substr(0, source.find_last_of('/')) + "/../voices/en-us.onnx";
}

class PieceBound : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        voice_.reset(brimlark_voice_load(shipped_model().c_str(), nullptr));
        ASSERT_TRUE(voice_) << brimlark_last_error();
    }
    static void TearDownTestSuite() { voice_.reset(); }

    static const brimlark_voice &voice() { return *voice_; }

    // The classic reading (clauses joined with nothing), which engine_ids also gives.
    static synth_request request() {
        synth_request r{};
        r.scales[0] = voice().config.noise_scale;
        r.scales[1] = voice().config.length_scale;
        r.scales[2] = voice().config.noise_w;
        return r;
    }

    static std::vector<std::vector<int64_t>> pieces(const std::string &text) {
        std::vector<std::vector<int64_t>> out;
        const int status = synth_ids(voice(), text.data(), text.size(), request(),
                                     [&](const int64_t *ids, size_t count) {
                                         out.emplace_back(ids, ids + count);
                                         return 0;
                                     });
        EXPECT_EQ(status, BRIMLARK_OK) << brimlark_last_error();
        return out;
    }

    // The ids of `words` words of filler in one sentence, and the sentence.
    static std::string sentence_of(size_t words, const char *separator = " ") {
        static const char *const kWords[] = {"the", "ferry", "carried", "farmers", "across",
                                             "a",   "quiet", "harbour", "every",   "morning"};
        std::string text = "Then";
        for (size_t i = 0; i < words; ++i)
            text += std::string(i % 6 == 5 ? separator : " ") + kWords[i % 10];
        return text + ".";
    }

    // A sentence of more than three pieces' ids: words only (cut at word ends), or clauses
    // of six words (cut at clause ends).
    static std::string long_sentence(const char *separator, engine_feed *whole) {
        size_t words = 1;
        std::string text;
        do {
            words *= 2;
            text = sentence_of(words, separator);
            *whole = engine_ids(voice().config, text.c_str());
        } while (whole->ids.size() <= 3 * SYNTH_MAX_IDS);
        return text;
    }

    static voice_ptr voice_;
};

voice_ptr PieceBound::voice_;

// The ids between a piece's start and its end: what pieces share with the whole sentence.
std::vector<int64_t> inner(const std::vector<int64_t> &ids, size_t head, size_t tail) {
    if (ids.size() < head + tail)
        return {};
    return std::vector<int64_t>(ids.begin() + static_cast<long>(head), ids.end() - static_cast<long>(tail));
}

// The long sentences below stay within what one text and one classic inference hold.
static_assert(3 * SYNTH_MAX_IDS < MAX_SYNTH_IDS, "a long sentence here is three pieces and more");

// Cutting sentences of ordinary prose costs intelligibility (the word error rate of the
// intelligibility protocol rose from 15 to 17 % with a bound of 160): the bound leaves
// them whole.
TEST_F(PieceBound, SentencesOfOrdinaryProseStayWhole) {
    for (const char *text :
         {"The new bridge will open next spring, and the city hopes it will cut the morning "
          "traffic by almost half.",
          "My grandmother kept every letter she ever received in a wooden box under her bed, "
          "tied together with pieces of old ribbon."}) {
        EXPECT_EQ(pieces(text).size(), 1u) << text;
    }
}

TEST_F(PieceBound, ASentenceWithinTheBoundIsOneInferenceOfAllItsIds) {
    // A filler sentence within a few ids of the bound (topped up with an "a" after its first
    // word, four ids each), beside shorter ones with and without clauses.
    auto ids_of = [](const std::string &text) { return engine_ids(voice().config, text.c_str()).ids.size(); };
    size_t words = 1;
    while (ids_of(sentence_of(words + 1)) <= SYNTH_MAX_IDS)
        ++words;
    std::string fullest = sentence_of(words);
    while (ids_of(std::string(fullest).insert(4, " a")) <= SYNTH_MAX_IDS)
        fullest.insert(4, " a");
    ASSERT_GT(ids_of(fullest) + 4, SYNTH_MAX_IDS);
    const std::vector<std::string> texts = {
        "Six fish.",
        "It carried farmers, teachers and a few sleepy tourists across the bay.",
        sentence_of(words / 2, ", "),
        fullest,
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        const engine_feed whole = engine_ids(voice().config, text.c_str());
        ASSERT_FALSE(whole.ids.empty());
        ASSERT_LE(whole.ids.size(), SYNTH_MAX_IDS);

        voice_output direct;
        const synth_request r = request();
        ASSERT_EQ(voice_infer(voice(), whole.ids.data(), whole.ids.size(), r.scales, -1, false, &direct),
                  BRIMLARK_OK);
        std::vector<std::vector<float>> audio;
        ASSERT_EQ(synth_run(voice(), text.data(), text.size(), r,
                            [&](const synth_piece &p) {
                                audio.emplace_back(p.samples, p.samples + p.count);
                                return 0;
                            }),
                  BRIMLARK_OK);
        ASSERT_EQ(audio.size(), 1u);
        ASSERT_EQ(audio[0].size(), direct.count);
        EXPECT_EQ(std::memcmp(audio[0].data(), direct.samples, direct.count * sizeof(float)), 0);
    }
}

TEST_F(PieceBound, ALongerSentenceIsCutIntoPiecesThatHoldAllItsIdsInOrder) {
    int64_t scratch[MAX_IDS_PER_PHONEME];
    const voice_config &cfg = voice().config;
    const size_t pad = static_cast<size_t>(phoneme_ids_of(cfg, '_', scratch, MAX_IDS_PER_PHONEME));
    const size_t head = static_cast<size_t>(phoneme_ids_of(cfg, '^', scratch, MAX_IDS_PER_PHONEME)) + pad;
    const size_t tail = static_cast<size_t>(phoneme_ids_of(cfg, '$', scratch, MAX_IDS_PER_PHONEME));
    std::vector<int64_t> word_break(MAX_IDS_PER_PHONEME);
    word_break.resize(static_cast<size_t>(phoneme_ids_of(cfg, ' ', word_break.data(), MAX_IDS_PER_PHONEME)));
    ASSERT_FALSE(word_break.empty());

    for (const char *separator : {" ", ", "}) {
        SCOPED_TRACE(std::string("separator '") + separator + "'");
        engine_feed whole;
        const std::string text = long_sentence(separator, &whole);

        const std::vector<std::vector<int64_t>> got = pieces(text);
        ASSERT_GT(got.size(), 3u);
        std::vector<int64_t> joined;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_LE(got[i].size(), SYNTH_MAX_IDS) << "piece " << i;
            const std::vector<int64_t> ids = inner(got[i], head, tail);
            // A cut inside a clause falls before a word: the next piece starts with its
            // word break. (Clauses are joined with nothing in this reading.)
            if (i > 0 && std::strcmp(separator, " ") == 0) {
                EXPECT_TRUE(ids.size() >= word_break.size() &&
                            std::equal(word_break.begin(), word_break.end(), ids.begin()))
                    << "piece " << i << " does not start at a word";
            }
            joined.insert(joined.end(), ids.begin(), ids.end());
        }
        EXPECT_EQ(joined, inner(whole.ids, head, tail));
    }
}

// Cuts at clause ends go first: a sentence of clauses that each fit is cut only there, so
// no piece ends inside a clause.
TEST_F(PieceBound, ClausesThatFitAreNeverCutInside) {
    engine_feed whole;
    const std::string text = long_sentence(", ", &whole);
    std::vector<synth_end> ends;
    std::vector<std::string> spoken;
    ASSERT_EQ(synth_run(voice(), text.data(), text.size(), request(),
                        [&](const synth_piece &p) {
                            ends.push_back(p.end);
                            spoken.emplace_back(text, p.text_offset, p.text_length);
                            return 0;
                        }),
              BRIMLARK_OK);
    ASSERT_GT(ends.size(), 1u);
    for (size_t i = 0; i + 1 < ends.size(); ++i)
        EXPECT_EQ(ends[i], SYNTH_END_CLAUSE) << "piece " << i << ": " << spoken[i];
    EXPECT_EQ(ends.back(), SYNTH_END_SENTENCE);
}

} // namespace
