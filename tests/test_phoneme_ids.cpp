// SPDX-License-Identifier: GPL-3.0-or-later
// Phonemes to model ids: the lookup, framing with "^" and "$", the "_" pad, the capacity
// cut, and records filled by hand.
#include "phoneme_ids.h"
#include "test_util.h"

#include <memory>
#include <string>
#include <vector>

using test_util::capture_stderr;

namespace {

// These tests build small voice records in memory and compare what lookup_phoneme_ids and
// phonemes_to_ids return, write and print with hand-worked id sequences. The add_entry helpers
// fill a record, and framed_voice and bare_voice make the two maps that most tests use, one with
// the special keys and one without. A test may then damage or shorten its own record before the
// call. Error cases run inside capture_stderr, so the return value and the exact message are
// checked together.
void add_entry_at(voice_config &cfg, int index, int32_t codepoint,
                  const std::vector<int64_t> &ids) {
    // No bounds are checked here: index must lie inside phoneme_id_map and ids must fit the
    // entry's array, which holds 8. num_phonemes is left alone, so the caller decides whether the
    // entry counts.
    phoneme_id_entry &entry = cfg.phoneme_id_map[index];
    entry.codepoint = codepoint;
    entry.num_ids = static_cast<int32_t>(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
        entry.ids[i] = ids[i];
}

// Appends at the old count and then raises it by one, so entries stay contiguous from 0. This
// needs a map that is not yet full.
void add_entry(voice_config &cfg, int32_t codepoint, const std::vector<int64_t> &ids) {
    add_entry_at(cfg, cfg.num_phonemes++, codepoint, ids);
}

// Start S = 1, pad P = 0, end E = 2; a = 10, b = 11, c = 20 21 22, e maps to no ids.
std::unique_ptr<voice_config> framed_voice() {
    // make_unique value-initialises the record, so num_phonemes starts at 0 for the first
    // add_entry.
    auto cfg = std::make_unique<voice_config>();
    // The order of these calls fixes the indices that other tests rely on: '^' is 0, '_' 1, '$' 2,
    // 'a' 3, 'b' 4, 'c' 5 and 'e' 6.
    add_entry(*cfg, '^', {1});
    add_entry(*cfg, '_', {0});
    add_entry(*cfg, '$', {2});
    add_entry(*cfg, 'a', {10});
    add_entry(*cfg, 'b', {11});
    add_entry(*cfg, 'c', {20, 21, 22});
    add_entry(*cfg, 'e', {});
    return cfg;
}

// The same phonemes without the three special keys.
std::unique_ptr<voice_config> bare_voice() {
    auto cfg = std::make_unique<voice_config>();
    add_entry(*cfg, 'a', {10});
    add_entry(*cfg, 'b', {11});
    add_entry(*cfg, 'c', {20, 21, 22});
    return cfg;
}

// Makes the phonemes readable in a failure trace: {'a', 'x', 'b'} becomes "axb", while values
// outside 0x20 to 0x7F are written as numbers.
std::string describe(const std::vector<int32_t> &phonemes) {
    std::string s;
    for (int32_t p : phonemes)
        s +=
            p < 0x80 && p >= 0x20 ? std::string(1, static_cast<char>(p)) : "U+" + std::to_string(p);
    return s;
}

// Hosts fill the record from C. The lookup and the conversion judge its counts alike: a
// record whose counts leave its arrays is refused with one message naming the caller, and
// nothing past the arrays is read (the sanitizers watch the heap record).
TEST(BadRecords, LookupAndConversionRefuseThemAlike) {
    // Both calls ask only for 'a', which sits at index 3. The bad count in entry 6 lies after that
    // match and must still be refused, so the counts of later entries matter even when the search
    // could have ended sooner.
    const struct {
        const char *name;
        void (*spoil)(voice_config &);
        const char *problem;
    } cases[] = {
        {"negative entry count", [](voice_config &c) { c.num_phonemes = -5; },
         "voice configuration has -5 phoneme entries (0..512)"},
        {"one entry past the map",
         [](voice_config &c) { c.num_phonemes = MAX_PHONEME_ENTRIES + 1; },
         "voice configuration has 513 phoneme entries (0..512)"},
        {"entry count far past the map", [](voice_config &c) { c.num_phonemes = 100000; },
         "voice configuration has 100000 phoneme entries (0..512)"},
        {"an entry with too many ids", [](voice_config &c) { c.phoneme_id_map[3].num_ids = 99; },
         "phoneme entry 3 has 99 ids (0..8)"},
        {"an entry with a negative id count",
         [](voice_config &c) { c.phoneme_id_map[6].num_ids = -4; },
         "phoneme entry 6 has -4 ids (0..8)"},
    };
    const int32_t phonemes[] = {'a'};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each case keeps one case's damage out of the next.
        auto cfg = framed_voice();
        c.spoil(*cfg);
        int64_t out[16];
        // Starting from -1 shows that the 0 expected below came from the call.
        int n = -1;
        std::string err = capture_stderr([&] { n = lookup_phoneme_ids(cfg.get(), 'a', out, 8); });
        EXPECT_EQ(n, 0);
        // Comparing the whole text also proves that the message is printed once and with nothing
        // else.
        EXPECT_EQ(err, std::string("lookup_phoneme_ids: ") + c.problem + "\n");
        err = capture_stderr([&] { n = phonemes_to_ids(phonemes, 1, cfg.get(), out, 16); });
        EXPECT_EQ(n, 0);
        EXPECT_EQ(err, std::string("phonemes_to_ids: ") + c.problem + "\n");
    }
}

TEST(BadRecords, EntriesPastTheCountAreNotSearched) {
    auto cfg = framed_voice();
    // 'b' stays in the array at index 4, but a count of 4 covers indices 0 to 3 only, so it must
    // act as unmapped: no ids and no pad of its own.
    cfg->num_phonemes = 4; // ^ _ $ a
    int64_t out[16];
    EXPECT_EQ(lookup_phoneme_ids(cfg.get(), 'a', out, 8), 1);
    EXPECT_EQ(lookup_phoneme_ids(cfg.get(), 'b', out, 8), 0);
    const int32_t phonemes[] = {'a', 'b'};
    const int n = phonemes_to_ids(phonemes, 2, cfg.get(), out, 16);
    EXPECT_EQ(std::vector<int64_t>(out, out + n), (std::vector<int64_t>{1, 0, 10, 0, 2}));

    // The last entry the map holds is searched.
    cfg->num_phonemes = MAX_PHONEME_ENTRIES;
    // add_entry would write at index 512 here, one past the map, so the entry is placed by index
    // at 511. The untouched entries between hold zero counts, which are valid.
    add_entry_at(*cfg, MAX_PHONEME_ENTRIES - 1, 'q', {42});
    EXPECT_EQ(lookup_phoneme_ids(cfg.get(), 'q', out, 8), 1);
    EXPECT_EQ(out[0], 42);
}

} // namespace

TEST(PhonemesToIds, FramesPadsAndCuts) {
    const auto framed = framed_voice();
    const auto bare = bare_voice();
    // Expected ids follow one pattern: start, pad, then each mapped phoneme's ids and a pad, then
    // end. With max 4, 'a' 'b' gives 1 0 10 0, because the cut falls before 11 and the end id is
    // not forced in.
    const struct {
        const char *name;
        const voice_config *cfg;
        std::vector<int32_t> phonemes;
        int max;
        std::vector<int64_t> expected;
    } cases[] = {
        // S P A P B P E
        {"two phonemes", framed.get(), {'a', 'b'}, 64, {1, 0, 10, 0, 11, 0, 2}},
        {"no phonemes", framed.get(), {}, 64, {1, 0, 2}},
        // Dropped without a pad
        {"unmapped phoneme", framed.get(), {'a', 'x', 'b'}, 64, {1, 0, 10, 0, 11, 0, 2}},
        {"phoneme with no ids", framed.get(), {'e', 'a', 'e'}, 64, {1, 0, 10, 0, 2}},
        {"non-ASCII unmapped", framed.get(), {0x259, 'a'}, 64, {1, 0, 10, 0, 2}},
        // Several ids
        {"three ids then the pad", framed.get(), {'c', 'a'}, 64, {1, 0, 20, 21, 22, 0, 10, 0, 2}},
        // The cut at max
        {"max 4", framed.get(), {'a', 'b'}, 4, {1, 0, 10, 0}},
        {"max 6 loses only the end", framed.get(), {'a', 'b'}, 6, {1, 0, 10, 0, 11, 0}},
        {"cut inside a phoneme's ids", framed.get(), {'c'}, 4, {1, 0, 20, 21}},
        {"max 1", framed.get(), {'a'}, 1, {1}},
        {"max 0", framed.get(), {'a'}, 0, {}},
        // No special keys: nothing at their places
        {"map without ^ _ $", bare.get(), {'a', 'c', 'x', 'b'}, 64, {10, 20, 21, 22, 11}},
        {"map without ^ _ $, no phonemes", bare.get(), {}, 64, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": \"" + describe(c.phonemes) + "\", max " +
                     std::to_string(c.max));
        const int count = static_cast<int>(c.phonemes.size());
        // One extra slot holds -99, an id that neither map contains, so a write past max shows. It
        // also keeps the vector non-empty when max is 0.
        std::vector<int64_t> out(c.max + 1, -99);
        const int n = phonemes_to_ids(c.phonemes.data(), count, c.cfg, out.data(), c.max);
        // This must come before the resize, which can discard the guard slot.
        EXPECT_EQ(out[c.max], -99) << "written past max";
        // A negative n would turn into a huge size in resize, so the test stops here instead of
        // going on.
        ASSERT_GE(n, 0);
        out.resize(n);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(PhonemesToIds, ReadsOnlyCountPhonemes) {
    const auto cfg = framed_voice();
    const int32_t phonemes[] = {'a', 'b'};
    int64_t out[16];
    int n = phonemes_to_ids(phonemes, 1, cfg.get(), out, 16);
    EXPECT_EQ(std::vector<int64_t>(out, out + n), (std::vector<int64_t>{1, 0, 10, 0, 2}));
    // A negative count is treated as an empty sequence and still framed, unlike a negative max,
    // which is refused.
    n = phonemes_to_ids(phonemes, -3, cfg.get(), out, 16);
    EXPECT_EQ(std::vector<int64_t>(out, out + n), (std::vector<int64_t>{1, 0, 2}))
        << "count below 0";
}

// Special keys may carry several ids, and the pad is repeated whole: 1 5, then 0 0 7, then 10,
// then 0 0 7, then 2 6, eleven ids in all.
TEST(PhonemesToIds, SpecialKeysWithSeveralIds) {
    auto cfg = std::make_unique<voice_config>();
    add_entry(*cfg, '^', {1, 5});
    add_entry(*cfg, '_', {0, 0, 7});
    add_entry(*cfg, '$', {2, 6});
    add_entry(*cfg, 'a', {10});
    const int32_t phonemes[] = {'a'};
    int64_t out[16];
    const int n = phonemes_to_ids(phonemes, 1, cfg.get(), out, 16);
    EXPECT_EQ(std::vector<int64_t>(out, out + n),
              (std::vector<int64_t>{1, 5, 0, 0, 7, 10, 0, 0, 7, 2, 6}));
}

TEST(PhonemesToIds, BadArgumentsGiveZero) {
    const auto cfg = framed_voice();
    // A second record, because the other rows need cfg intact.
    auto oversized = framed_voice();
    oversized->num_phonemes = MAX_PHONEME_ENTRIES + 1;
    const int32_t phonemes[] = {'a'};
    int64_t out[8];
    // Each row spoils one argument and leaves the rest valid, so the message can only come from
    // that argument.
    const struct {
        const char *name;
        const int32_t *phonemes;
        int count;
        const voice_config *cfg;
        int64_t *out;
        int max;
        const char *message;
    } cases[] = {
        {"null config", phonemes, 1, nullptr, out, 8,
         "phonemes_to_ids: no voice configuration given\n"},
        {"null output", phonemes, 1, cfg.get(), nullptr, 8,
         "phonemes_to_ids: no output array given\n"},
        {"negative max", phonemes, 1, cfg.get(), out, -1,
         "phonemes_to_ids: negative capacity -1\n"},
        {"null phonemes with a count", nullptr, 2, cfg.get(), out, 8,
         "phonemes_to_ids: no phonemes given for a count of 2\n"},
        {"map count beyond the map", phonemes, 1, oversized.get(), out, 8,
         "phonemes_to_ids: voice configuration has 513 phoneme entries (0..512)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int n = -1;
        const std::string err =
            capture_stderr([&] { n = phonemes_to_ids(c.phonemes, c.count, c.cfg, c.out, c.max); });
        EXPECT_EQ(n, 0);
        EXPECT_EQ(err, c.message);
    }

    // Null phonemes are refused only when the count is above 0. With count 0 the result is start,
    // pad and end, and nothing is printed.
    int n = -1;
    const std::string err =
        capture_stderr([&] { n = phonemes_to_ids(nullptr, 0, cfg.get(), out, 8); });
    EXPECT_EQ(n, 3) << "null phonemes with count 0 frame an empty sequence";
    EXPECT_EQ(err, "");
    EXPECT_EQ(std::vector<int64_t>(out, out + 3), (std::vector<int64_t>{1, 0, 2}));
}
