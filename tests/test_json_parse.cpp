// SPDX-License-Identifier: GPL-3.0-or-later
// The voice configuration reader and the phoneme id lookup.
#include "voice_config.h"

#include "test_util.h"
#include "utf8.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using test_util::capture_stderr;
using test_util::TempDir;
using test_util::write_file;

// --- What a read should give -------------------------------------------------------------

struct expected_entry {
    int32_t codepoint;
    std::vector<int64_t> ids;
};

// A record as the defaults plus changes, written as a chain: ok().voice("de").rate(16000).
struct expected {
    // 0 when the text begins with an object, -1 when the reader refuses it. The other fields hold
    // even for a refusal, because the reader must still reset the record.
    int result = 0;
    // The fields end in an underscore because the chain methods use the plain names, and a class
    // cannot have a data member and a method of the same name. The defaults are spelled out here
    // rather than taken from the reader, so a changed default there makes tests fail.
    std::string voice_ = "en-us";
    float noise_scale_ = 0.667f;
    float length_scale_ = 1.0f;
    float noise_w_ = 0.8f;
    int32_t sample_rate_ = 22050;
    // Order matters and duplicates stay: the entries are compared slot by slot with the map the
    // reader fills.
    std::vector<expected_entry> entries_;

    // Each chain method is const and returns a changed copy, so a call whose result is dropped has
    // no effect. Loops must write want = want.entry(...).
    expected voice(std::string v) const { return with(&expected::voice_, std::move(v)); }
    expected noise_scale(float v) const { return with(&expected::noise_scale_, v); }
    expected length_scale(float v) const { return with(&expected::length_scale_, v); }
    expected noise_w(float v) const { return with(&expected::noise_w_, v); }
    expected rate(int32_t v) const { return with(&expected::sample_rate_, v); }
    // Unlike the other chain methods this one appends, so the order of the calls is the order of
    // the map slots.
    expected entry(int32_t cp, std::vector<int64_t> ids) const {
        auto e = *this;
        e.entries_.push_back({cp, std::move(ids)});
        return e;
    }

    // A copy with one field changed.
    template <typename T> expected with(T expected::*field, T v) const {
        // T is deduced from both the member pointer and the value, so the two must agree exactly.
        // The wrappers above make sure of that by taking parameters of the field's own type.
        auto e = *this;
        e.*field = std::move(v);
        return e;
    }
};

// The empty braces run the member initializers, which gives result 0, the default settings and an
// empty map.
expected ok() { return {}; }
// Changes only the result. A refused read is expected to leave the same defaults in the record as
// an empty object would.
expected refused() {
    expected e;
    e.result = -1;
    return e;
}

// Turns an expectation into the record the reader should have produced, so that both can be
// compared as bytes. The record goes on the heap because it embeds the whole fixed-size map.
std::unique_ptr<voice_config> make_record(const expected &want) {
    auto cfg = std::make_unique<voice_config>();
    // Zeroes unused entries, unused ids and any padding. expect_record compares these bytes as
    // well, and the count in num_phonemes has to start from 0 for the loop below.
    std::memset(cfg.get(), 0, sizeof *cfg);
    // snprintf cuts an expected voice that is too long for the field, so a case must state the cut
    // text itself to say what it means, as the 63-byte cases do.
    std::snprintf(cfg->voice, sizeof cfg->voice, "%s", want.voice_.c_str());
    cfg->noise_scale = want.noise_scale_;
    cfg->length_scale = want.length_scale_;
    cfg->noise_w = want.noise_w_;
    cfg->sample_rate = want.sample_rate_;
    for (const expected_entry &e : want.entries_) {
        // The increment both picks the slot and counts it. There is no check against
        // MAX_PHONEME_ENTRIES, so callers must keep the list within it.
        phoneme_id_entry &slot = cfg->phoneme_id_map[cfg->num_phonemes++];
        slot.codepoint = e.codepoint;
        // num_ids starts at 0 from the memset and grows with each id, so an entry with an empty
        // list still takes a slot but leaves its ids zero.
        for (int64_t id : e.ids)
            slot.ids[slot.num_ids++] = id;
    }
    return cfg;
}

std::string printable(const char *s) { return test_util::printable(s, SIZE_MAX); }

// One line that shows every field a read can set, so a mismatch shows where it lies.
std::string describe(int result, const voice_config &cfg) {
    char head[256];
    // Nine significant digits are enough to tell any two different floats apart, so 0.1f shows as
    // 0.100000001 and a difference in the last bit is visible. snprintf cuts a head that is too
    // long, and the map is added to the string afterwards.
    std::snprintf(head, sizeof head,
                  "result=%d voice=\"%s\" noise_scale=%.9g length_scale=%.9g noise_w=%.9g "
                  "sample_rate=%d num_phonemes=%d map=",
                  result, printable(cfg.voice).c_str(), cfg.noise_scale, cfg.length_scale,
                  cfg.noise_w, cfg.sample_rate, cfg.num_phonemes);
    std::string out = head;
    // The record may still hold the 0xA5 filler if the reader failed to reset it. Such a count
    // reads as negative and gives 0 entries here, and a count that is too large is cut, so a
    // failing test prints a message instead of reading outside the map.
    const int n = cfg.num_phonemes < 0 ? 0 : std::min(cfg.num_phonemes, MAX_PHONEME_ENTRIES);
    for (int i = 0; i < n; ++i) {
        const phoneme_id_entry &e = cfg.phoneme_id_map[i];
        char buf[32];
        // The longest code point prints as eight hex digits, which makes 13 characters with the
        // space, U+, colon and bracket, well within the buffer.
        std::snprintf(buf, sizeof buf, " U+%04X:[", static_cast<unsigned>(e.codepoint));
        out += buf;
        // The second condition keeps a garbage num_ids from running past the ids array.
        for (int k = 0; k < e.num_ids && k < MAX_IDS_PER_PHONEME; ++k)
            out += (k ? "," : "") + std::to_string(e.ids[k]);
        out += "]";
    }
    return out;
}

// Field by field, and then byte for byte after the voice (whose bytes past its NUL are
// free), which catches a stray write into an unused id or entry.
void expect_record(int result, const voice_config &cfg, const expected &want) {
    const auto want_cfg = make_record(want);
    // The text comparison comes first because its message names the field that differs. The byte
    // comparison below can only say that something does.
    EXPECT_EQ(describe(want.result, *want_cfg), describe(result, cfg));
    // Assumes that noise_scale follows voice in the struct. Everything from there to the end of
    // the record is compared, so the reader has to leave unused slots zero, as make_record does.
    const size_t tail = offsetof(voice_config, noise_scale);
    EXPECT_EQ(0,
              std::memcmp(reinterpret_cast<const char *>(&cfg) + tail,
                          reinterpret_cast<const char *>(want_cfg.get()) + tail, sizeof cfg - tail))
        << "the record differs past the voice (an unused id or entry was written)";
}

// Reads `text` through a real file into a record that starts as garbage, so the reset
// to the defaults is checked too. The reader prints nothing unless it cannot read.
int parse_text(const TempDir &dir, const std::string &text, voice_config *cfg) {
    // The same file name is used again for each text, so a whole table needs just one directory.
    const std::string path = dir.file("config.json");
    write_file(path, text);
    std::memset(cfg, 0xA5, sizeof *cfg);
    int result = 0;
    // capture_stderr hands back what was printed, so the reader's result leaves the lambda through
    // the captured reference.
    EXPECT_EQ("", capture_stderr([&] { result = parse_model_config(path.c_str(), cfg); }));
    return result;
}

// The encoder writes no NUL that this code relies on. The string is built from the returned byte
// count, which also lets code point 0 become a one-byte string.
std::string utf8(int32_t cp) {
    char bytes[UTF8_MAX_BYTES];
    return std::string(bytes, static_cast<size_t>(utf8_encode(static_cast<uint32_t>(cp), bytes)));
}

// Repeats open depth times and then close depth times, with nothing in the middle: depth 2 with
// brackets gives [[]]. With an object opener such as {"a": the innermost member has no value, and
// with an empty close the text simply ends while still open.
std::string nested(int depth, const std::string &open, const std::string &close) {
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += open;
    for (int i = 0; i < depth; ++i)
        s += close;
    return s;
}

// --- Configuration texts and the record each gives ----------------------------------------

struct config_case {
    // Shown in the trace when a case fails, so it should state the rule the case checks.
    const char *name;
    std::string text;
    expected want;
};

// Two more ids than an entry can hold, so 9 and 10 must be dropped without touching the next slot.
const std::string ten_ids = R"([1, 2, 3, 4, 5, 6, 7, 8, 9, 10])";

std::vector<config_case> config_cases() {
    return {
        // Refused: the text does not begin with an object. The record holds the defaults.
        {"empty file", "", refused()},
        {"whitespace only", " \t\r\n ", refused()},
        {"byte-order mark", "\xEF\xBB\xBF{}", refused()},
        {"array at the top", "[]", refused()},
        {"vertical tab is not whitespace", "\v{}", refused()},
        {"NUL before the brace", std::string("\0{}", 3), refused()},

        // Accepted, and the defaults stay.
        {"lone brace", "{", ok()},
        {"empty object after whitespace", " \r\n\t{}", ok()},
        {"no sections", R"({"dataset": "x", "num_speakers": 1, "speaker_id_map": {}})", ok()},
        {"text after the closing brace",
         R"({"audio": {"sample_rate": 16000}} {"audio": {"sample_rate": 8000}})", ok().rate(16000)},

        // Sections.
        {"every member",
         R"({"espeak": {"voice": "de"}, "inference": {"noise_scale": 0.5, "length_scale": 1.25,
             "noise_w": 0.75}, "audio": {"sample_rate": 16000},
             "phoneme_id_map": {"_": [0], "a": [5, 6]}})",
         ok().voice("de")
             .noise_scale(0.5f)
             .length_scale(1.25f)
             .noise_w(0.75f)
             .rate(16000)
             .entry('_', {0})
             .entry('a', {5, 6})},
        {"any order, other members anywhere",
         R"({"audio": {"quality": "high", "sample_rate": 16000, "extra": [1, {"}": "]"}]},
             "note": "say \"}\" twice", "inference": {"x": {"noise_w": 9}, "noise_w": 0.5,
             "y": [[], [[]], {}]}, "espeak": {"comment": "a \\\" b", "voice": "fr"}})",
         ok().voice("fr").noise_w(0.5f).rate(16000)},
        {"section names count only at the top level",
         R"({"x": {"espeak": {"voice": "de"}}, "list": [{"audio": {"sample_rate": 8000}}]})", ok()},
        {"names must match exactly, case included",
         R"({"Espeak": {"voice": "de"}, "espeak_x": {"voice": "fr"}, "audio": {"Sample_rate": 8000,
             "sample_rate_hz": 8000}, "inference": {"noise": 0.1, "noise_scale_x": 0.2}})",
         ok()},
        {"a section that is not an object is skipped",
         R"({"espeak": "de", "audio": {"sample_rate": 16000}})", ok().rate(16000)},
        {"a section read twice: later values win",
         R"({"espeak": {"voice": "de"}, "audio": {"sample_rate": 8000},
             "espeak": {"voice": "fr"}, "audio": {"sample_rate": 16000}})",
         ok().voice("fr").rate(16000)},
        {"a long member name is cut, not overrun",
         "{\"" + std::string(300, 'n') + "\": 1, \"audio\": {\"" + std::string(100, 'm') +
             "\": 2, \"sample_rate\": 16000}}",
         ok().rate(16000)},

        // Leniency.
        {"missing colons and commas", R"({"audio" {"sample_rate" 16000} "espeak" {"voice" "de"}})",
         ok().voice("de").rate(16000)},
        {"trailing commas", R"({"audio": {"sample_rate": 16000,}, "espeak": {"voice": "de",},})",
         ok().voice("de").rate(16000)},
        {"missing closing braces", R"({"audio": {"sample_rate": 16000)", ok().rate(16000)},
        {"missing closing braces in the map", R"({"phoneme_id_map": {"a": [1, 2)",
         ok().entry('a', {1, 2})},

        // The voice.
        {"voice with escapes", R"({"espeak": {"voice": "d\u00e9\t\/x"}})",
         ok().voice("d\xC3\xA9\t/x")},
        {"voice cut to 63 bytes",
         "{\"espeak\": {\"voice\": \"" + std::string(70, 'v') +
             "\"}, \"audio\": {\"sample_rate\": 8000}}",
         ok().voice(std::string(63, 'v')).rate(8000)},
        {"escaped character that just fits",
         "{\"espeak\": {\"voice\": \"" + std::string(61, 'v') + "\\u00e9\"}}",
         ok().voice(std::string(61, 'v') + "\xC3\xA9")},
        {"escaped character that does not fit is dropped whole",
         "{\"espeak\": {\"voice\": \"" + std::string(62, 'v') + "\\u00e9b\"}}",
         ok().voice(std::string(62, 'v') + "b")},
        {"voice as a number ends the read",
         R"({"espeak": {"voice": "de"}, "espeak": {"voice": 5}, "audio": {"sample_rate": 16000}})",
         ok().voice("de")},
        {"voice as null ends the read",
         R"({"espeak": {"voice": null, "x": 1}, "audio": {"sample_rate": 8000}})", ok()},
        {"text ends after the voice name", R"({"espeak": {"voice")", ok()},
        {"text ends after the voice colon", R"({"espeak": {"voice": )", ok()},
        {"text ends inside the voice", R"({"espeak": {"voice": "de)", ok().voice("de")},

        // Numbers.
        {"scales in other notations",
         R"({"inference": {"noise_scale": 1e-1, "length_scale": -0.25, "noise_w": .5}})",
         ok().noise_scale(0.1f).length_scale(-0.25f).noise_w(0.5f)},
        {"text after a number is passed over",
         R"({"inference": {"noise_scale": 1.5x"y", "noise_w": 0.5}})",
         ok().noise_scale(1.5f).noise_w(0.5f)},
        {"a scale written as a string is 0", R"({"inference": {"noise_scale": "0.5"}})",
         ok().noise_scale(0.0f)},
        {"a sample rate written as a string is 0", R"({"audio": {"sample_rate": "16000"}})",
         ok().rate(0)},
        {"a sample rate with a fraction", R"({"audio": {"sample_rate": 16000.7}})",
         ok().rate(16000)},
        {"a sample rate of 2^32 + 22050 keeps the low 32 bits",
         R"({"audio": {"sample_rate": 4294989346}})", ok().rate(22050)},
        {"a sample rate of 2^31 wraps", R"({"audio": {"sample_rate": 2147483648}})",
         ok().rate(INT32_MIN)},
        {"a negative sample rate", R"({"audio": {"sample_rate": -1}})", ok().rate(-1)},
        {"a sample rate beyond long saturates, then keeps its low bits",
         R"({"audio": {"sample_rate": 99999999999999999999}})", ok().rate(-1)},
        {"text ends after a scale name", R"({"inference": {"noise_w")", ok().noise_w(0.0f)},
        {"text ends after a scale colon", R"({"inference": {"length_scale":)",
         ok().length_scale(0.0f)},
        {"text ends after the sample rate name", R"({"audio": {"sample_rate")", ok().rate(0)},

        // A NUL byte ends the text.
        {"NUL between members",
         std::string(R"({"audio": {"sample_rate": 16000})") + '\0' +
             R"(, "espeak": {"voice": "de"}})",
         ok().rate(16000)},
        {"NUL inside the voice", std::string(R"({"espeak": {"voice": "de)") + '\0' + R"(fr"}})",
         ok().voice("de")},

        // Map keys: only the first code point counts.
        {"key of several characters", R"({"phoneme_id_map": {"ab": [1]}})", ok().entry('a', {1})},
        {"raw UTF-8 keys of two, three and four bytes",
         "{\"phoneme_id_map\": {\"\xC9\x99\": [1], \"\xCB\x88\": [2], \"\xF0\x9F\x98\x80\": [3]}}",
         ok().entry(0x259, {1}).entry(0x2C8, {2}).entry(0x1F600, {3})},
        {"keys written as escapes",
         R"({"phoneme_id_map": {"\u0259": [1], "\u02C8x": [2], "\"": [3], "\\": [4], "\n": [5]}})",
         ok().entry(0x259, {1})
             .entry(0x2C8, {2})
             .entry('"', {3})
             .entry('\\', {4})
             .entry('\n', {5})},
        {"empty key maps code point 0", R"({"phoneme_id_map": {"": [7]}})", ok().entry(0, {7})},
        {"a stray continuation byte or 0xFF stands for itself",
         "{\"phoneme_id_map\": {\"\x80\": [1], \"\xFF\": [2]}}",
         ok().entry(0x80, {1}).entry(0xFF, {2})},
        {"a long key is cut, not overrun",
         "{\"phoneme_id_map\": {\"" + std::string(40, 'k') + "\": [1]}}", ok().entry('k', {1})},

        // Map values.
        {"empty array still counts", R"({"phoneme_id_map": {"a": [], "b": [ ]}})",
         ok().entry('a', {}).entry('b', {})},
        {"ten ids keep the first eight", "{\"phoneme_id_map\": {\"a\": " + ten_ids + "}}",
         ok().entry('a', {1, 2, 3, 4, 5, 6, 7, 8})},
        {"ids not separated by a comma are one element", R"({"phoneme_id_map": {"a": [1 2, 3]}})",
         ok().entry('a', {1, 3})},
        {"a string element is id 0", R"({"phoneme_id_map": {"a": ["x", 5]}})",
         ok().entry('a', {0, 5})},
        {"a trailing comma adds an id 0", R"({"phoneme_id_map": {"a": [1,]}})",
         ok().entry('a', {1, 0})},
        {"large and negative ids",
         R"({"phoneme_id_map": {"a": [-3, 9007199254740993, 99999999999999999999]}})",
         ok().entry('a', {-3, 9007199254740993LL, LLONG_MAX})},
        {"elements run to the next comma, braces and quotes included",
         R"({"phoneme_id_map": {"a": [{"b": 1}, "x,y", 3], "c": [4]}})",
         ok().entry('a', {0, 0, 0, 3}).entry('c', {4})},
        {"the text ends inside an array", R"({"phoneme_id_map": {"a": [1)", ok().entry('a', {1})},
        {"the text ends after a comma in an array", R"({"phoneme_id_map": {"a": [1,)",
         ok().entry('a', {1})},
        {"the text ends after the bracket", R"({"phoneme_id_map": {"a": [)", ok().entry('a', {})},
        {"a value that is not an array is counted and ends the read",
         R"({"phoneme_id_map": {"a": [1], "b": 7, "c": [3]}, "audio": {"sample_rate": 16000}})",
         ok().entry('a', {1}).entry('b', {})},
        {"a key that is not a string ends the read",
         R"({"phoneme_id_map": {"a": [1], 5: [2]}, "audio": {"sample_rate": 16000}})",
         ok().entry('a', {1})},
        {"a second map appends, duplicates kept",
         R"({"phoneme_id_map": {"a": [1]}, "phoneme_id_map": {"b": [2], "a": [3]}})",
         ok().entry('a', {1}).entry('b', {2}).entry('a', {3})},
        {"missing colons and commas in the map", R"({"phoneme_id_map": {"a" [1] "b" [2]}})",
         ok().entry('a', {1}).entry('b', {2})},

        // Members passed over. An array element where nothing is consumed ends that array
        // at its place; the reader goes on from there.
        {"a \"}\" where an element belongs, at the top level",
         R"({"a": [1, }, "audio": {"sample_rate": 16000}})", ok()},
        {"a \"}\" where an element belongs, one level down",
         R"({"x": {"a": [1, }, "audio": {"sample_rate": 16000}})", ok().rate(16000)},
        {"a vertical tab between elements",
         "{\"a\": [1 \v 2], \"audio\": {\"sample_rate\": 16000}}", ok()},
        {"a member name that is not a string fails the skip",
         R"({"x": {1: 2}, "audio": {"sample_rate": 16000}})", ok()},
        {"nesting within the bound is passed over",
         "{\"x\": " + nested(config_reader::MAX_SKIP_DEPTH, "[", "]") +
             ", \"audio\": {\"sample_rate\": 16000}}",
         ok().rate(16000)},
        {"nesting past the bound ends the read",
         "{\"x\": " + nested(config_reader::MAX_SKIP_DEPTH + 1, "[", "]") +
             ", \"audio\": {\"sample_rate\": 16000}}",
         ok()},
        {"a million open arrays do not exhaust the stack",
         "{\"x\": " + std::string(1000000, '[') + ", \"audio\": {\"sample_rate\": 16000}}", ok()},
        {"a million open objects do not exhaust the stack",
         "{\"espeak\": {\"voice\": \"de\"}, \"x\": " + nested(1000000, "{\"a\":", "") + "}",
         ok().voice("de")},
    };
}

TEST(ParseModelConfig, TextsGiveTheirRecords) {
    TempDir dir;
    // One record serves all cases. parse_text fills it with garbage before each read, so nothing
    // carries over from the case before.
    auto cfg = std::make_unique<voice_config>();
    for (const config_case &c : config_cases()) {
        // Only the first 200 bytes go into the trace, because some inputs hold a million brackets.
        SCOPED_TRACE(std::string(c.name) + "\n  input: " +
                     (c.text.size() > 200 ? c.text.substr(0, 200) + "..." : c.text));
        // The result is passed on to expect_record rather than checked here, so a wrong result is
        // reported next to the fields it came with.
        const int result = parse_text(dir, c.text, cfg.get());
        expect_record(result, *cfg, c.want);
    }
}

// --- A configuration shaped like the ones voices ship with --------------------------------

struct realistic_config {
    std::string text;
    expected want;
};

// A few hundred map entries, pretty-printed; keys raw and as escapes of either case;
// members the reader passes over before, between and after the ones it reads.
realistic_config make_realistic_config() {
    // The list comes to 310 code points: 16 here, 26 letters, 96 IPA, 112 combining marks, 57
    // Greek and the last three. Their position matters, because the index decides how a key is
    // written and which ids it gets.
    std::vector<int32_t> cps = {'_', '^', '$', ' ', '!', '\'', '(', ')',
                                ',', '-', '.', ':', ';', '?',  '"', '\\'};
    for (int32_t c = 'a'; c <= 'z'; ++c)
        cps.push_back(c);
    for (int32_t c = 0x250; c <= 0x2AF; ++c) // IPA extensions
        cps.push_back(c);
    for (int32_t c = 0x300; c <= 0x36F; ++c) // combining marks
        cps.push_back(c);
    for (int32_t c = 0x391; c <= 0x3C9; ++c) // Greek
        cps.push_back(c);
    cps.push_back(0x2191);
    cps.push_back(0x2193);
    // Lies above U+FFFF, so it takes four bytes in UTF-8 and cannot be written as a single
    // four-digit escape.
    cps.push_back(0x1F600);

    realistic_config r;
    // Each setting differs from its default, so a section that is missed shows up in the record.
    expected want =
        ok().voice("en-gb-x-rp").noise_scale(0.333f).length_scale(1.1f).noise_w(0.6f).rate(16000);
    std::string map = "  \"phoneme_id_map\": {\n";
    for (size_t i = 0; i < cps.size(); ++i) {
        const int32_t cp = cps[i];
        std::string key;
        char buf[16];
        // Written raw, a quote would end the key and a backslash would start an escape, so these
        // two need a backslash in front.
        if (cp == '"' || cp == '\\') {
            key = std::string("\\") + static_cast<char>(cp);
        } else if (cp >= 0x80 && cp < 0x10000 && i % 2 == 1) {
            std::snprintf(buf, sizeof buf, i % 4 == 1 ? "\\u%04x" : "\\u%04X",
                          static_cast<unsigned>(cp));
            key = buf;
        } else {
            key = utf8(cp);
        }
        // This code point has index 51, so its key is an escape followed by raw bytes. The reader
        // has to take the first character from the escape and pass over the rest up to the closing
        // quote.
        if (cp == 0x259)
            key += "\xCB\x90"; // a long vowel: only the first character counts
        // The index itself is the first id, so it differs from entry to entry and a lookup that
        // lands on the wrong entry is noticed.
        std::vector<int64_t> ids = {static_cast<int64_t>(i)};
        // The two conditions vary the length of the lists from one to three ids. Index 0 gets 0,
        // 1000 and 7, index 5 gets 5 and 1005, index 7 gets 7 twice, and index 1 gets only itself.
        if (i % 5 == 0)
            ids.push_back(static_cast<int64_t>(i) + 1000);
        if (i % 7 == 0)
            ids.push_back(7);
        map += "    \"" + key + "\": [\n";
        // No comma follows the last id, because the reader would take a trailing comma for one
        // more element with id 0.
        for (size_t k = 0; k < ids.size(); ++k)
            map += "      " + std::to_string(ids[k]) + (k + 1 < ids.size() ? ",\n" : "\n");
        // Every array is followed by a comma, the last one included, because the duplicate added
        // after the loop comes next.
        map += "    ],\n";
        want = want.entry(cp, ids);
    }
    // A later duplicate: the lookup must still give the first.
    map += "    \"a\": [\n      999\n    ]\n  },\n";
    // The letter a is at index 16 and has the single id 16 there, so a lookup that returned 999
    // would have found the later entry.
    want = want.entry('a', {999});

    // Braces and escaped quotes inside strings, and the audio object nested in notes, must be
    // passed over as plain values. The inference and audio sections come after the map, so a
    // reader that loses its place in the map or the notes also loses these settings.
    r.text = "{\n"
             "  \"dataset\": \"reading \\\"aloud\\\" \\u2014 read by {someone}\",\n"
             "  \"training\": {\"epochs\": 2000, \"layers\": [[1, 2, {\"k\": \"v}\"}], [], {}],\n"
             "               \"ok\": true, \"none\": null, \"rate\": -1.5e3},\n"
             "  \"espeak\": {\n    \"voice\": \"en-gb-x-rp\"\n  },\n"
             "  \"num_symbols\": 256,\n"
             "  \"speaker_id_map\": {},\n" +
             map +
             "  \"notes\": [\"espeak\", {\"audio\": {\"sample_rate\": 8000}}],\n"
             "  \"inference\": {\n    \"noise_scale\": 0.333,\n    \"length_scale\": 1.1,\n"
             "    \"noise_w\": 0.6,\n    \"comment\": \"tuned\"\n  },\n"
             "  \"audio\": {\n    \"sample_rate\": 16000,\n    \"quality\": \"medium\"\n  }\n"
             "}\n";
    r.want = want;
    return r;
}

TEST(ParseModelConfig, RealWorldShapedConfig) {
    TempDir dir;
    const realistic_config r = make_realistic_config();
    // Guards the fixture itself: with the duplicate it holds 311 entries, and a list that shrinks
    // too far would no longer test a map of real size.
    ASSERT_GT(r.want.entries_.size(), 250u);
    // Has to stop the test before expect_record, because make_record writes one slot per entry
    // without checking the limit.
    ASSERT_LE(r.want.entries_.size(), static_cast<size_t>(MAX_PHONEME_ENTRIES));
    auto cfg = std::make_unique<voice_config>();
    const int result = parse_text(dir, r.text, cfg.get());
    expect_record(result, *cfg, r.want);

    // Every code point looks up the ids of its first entry.
    for (const expected_entry &e : r.want.entries_) {
        SCOPED_TRACE("code point U+" + std::to_string(e.codepoint));
        int64_t out[MAX_IDS_PER_PHONEME] = {};
        // Uses the record just read rather than one made by hand, so this checks that the reader
        // and the lookup agree on how entries are stored.
        const int n = lookup_phoneme_ids(cfg.get(), e.codepoint, out, MAX_IDS_PER_PHONEME);
        // The search cannot come up empty, since e is itself in the list. For the second a it
        // finds the earlier entry, which is the one the lookup has to return.
        const auto &first =
            *std::find_if(r.want.entries_.begin(), r.want.entries_.end(),
                          [&](const expected_entry &x) { return x.codepoint == e.codepoint; });
        EXPECT_EQ(first.ids, std::vector<int64_t>(out, out + n));
    }
}

// Every construct the reader meets, cut at every length: each cut must read without
// fault (the sanitizers see any read past the buffer, which is exactly the file's size)
// and give 0 with no more entries than the whole.
TEST(ParseModelConfig, EveryPrefixReadsCleanly) {
    const std::string text = R"({"dataset": "a \"b\" \u00e9 \\", "odd": "\u12\"x",
 "nested": {"k": [1, [2, {"x": null}], "s\"}"], "e": {}},
 "espeak": {"voice": "de-\u0063h", "other": [true]},
 "inference": {"noise_scale": 0.5, "length_scale": 1e0, "noise_w": -0.25},
 "audio" {"sample_rate" 16000 "quality": "x"},
 "phoneme_id_map": {"_": [0], "\u0259": [1, 2], "\"": [3,], "ˈ": [4 5], "😀": ["x", 6], "": []},
 "tail": [1, }, "audio": {"sample_rate": 8000}}
)";
    TempDir dir;
    auto cfg = std::make_unique<voice_config>();
    const int whole = parse_text(dir, text, cfg.get());
    // The length scale is not listed because 1e0 equals the default of 1. The whole text is
    // checked first, so the loop below starts from a known result of six entries.
    expect_record(whole, *cfg,
                  ok().voice("de-ch")
                      .noise_scale(0.5f)
                      .noise_w(-0.25f)
                      .rate(16000)
                      .entry('_', {0})
                      .entry(0x259, {1, 2})
                      .entry('"', {3, 0})
                      .entry(0x2C8, {4})
                      .entry(0x1F600, {0, 6})
                      .entry(0, {}));

    const std::string path = dir.file("cut.json");
    // Starts at 1 because an empty text is refused, while a lone brace is already accepted. The
    // full length was checked above.
    for (size_t len = 1; len < text.size(); ++len) {
        // The view takes each prefix without copying the text first.
        write_file(path, std::string_view(text).substr(0, len));
        ASSERT_EQ(0, parse_model_config(path.c_str(), cfg.get()))
            << "cut at " << len << " after: " << text.substr(0, len);
        // Six is the number of entries in the whole text. A cut inside the map may give fewer, and
        // the entry being read at the cut may hold only part of its ids.
        ASSERT_LE(cfg->num_phonemes, 6) << "cut at " << len;
    }
}

// --- Caps ------------------------------------------------------------------------------

TEST(ParseModelConfig, MapKeepsAtMost512Entries) {
    TempDir dir;
    // Entries past the cap are passed over whatever their value, and the read goes on.
    std::string text = "{\"phoneme_id_map\": {";
    expected want = ok().rate(16000);
    for (int i = 0; i < MAX_PHONEME_ENTRIES + 8; ++i) {
        // Consecutive code points give a distinct key for each entry, so a slot that was
        // overwritten or shifted shows in the comparison.
        const int32_t cp = 0x4E00 + i;
        std::string value = "[" + std::to_string(i) + "]";
        // Index 513 lies past the cap, so this number is just skipped. Within the cap, a value
        // that is not an array would end the read and the rate at the end would be lost.
        if (i == MAX_PHONEME_ENTRIES + 1)
            value = "7";
        // An object with an array inside shows that values past the cap are skipped as a whole,
        // with their nesting, and not only up to the next comma.
        if (i == MAX_PHONEME_ENTRIES + 2)
            value = R"({"nested": [1, 2]})";
        text += "\"" + utf8(cp) + "\": " + value + ", ";
        // Only indexes 0 to 511 are expected in the record. The eight after them must leave no
        // trace.
        if (i < MAX_PHONEME_ENTRIES)
            want = want.entry(cp, {i});
    }
    // The second map finds no free slot, so its entry is dropped as well. The sample rate behind
    // it proves that the reader went on to the end.
    text += "}, \"phoneme_id_map\": {\"a\": [1]}, \"audio\": {\"sample_rate\": 16000}}";
    auto cfg = std::make_unique<voice_config>();
    const int result = parse_text(dir, text, cfg.get());
    expect_record(result, *cfg, want);

    int64_t out[MAX_IDS_PER_PHONEME];
    // The first dropped key is 0x4E00 + 512, that is U+5000. The lookup must find nothing for it.
    EXPECT_EQ(
        0, lookup_phoneme_ids(cfg.get(), 0x4E00 + MAX_PHONEME_ENTRIES, out, MAX_IDS_PER_PHONEME));
    EXPECT_EQ(0, lookup_phoneme_ids(cfg.get(), 'a', out, MAX_IDS_PER_PHONEME));
}

// --- Files the reader refuses ------------------------------------------------------------

struct refused_file {
    const char *name;
    // The path is kept apart from the name because the expected message has to contain it exactly.
    std::string path;
    // Empty when the reader refuses the file without printing anything, as it does for readable
    // text that is not an object.
    std::string message; // what stderr must say, exactly
};

TEST(ParseModelConfig, RefusedFilesLeaveTheDefaults) {
    TempDir dir;
    const std::string missing = dir.file("missing.json");
    const std::string not_object = dir.file("list.json");
    write_file(not_object, "[1, 2]");
    const std::string fifo = dir.file("fifo.json");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // Sparse files whose size no buffer should be made for: reading them would take the
    // memory (or the time) of the whole size.
    const std::string over_limit = dir.file("over.json");
    const std::string huge = dir.file("huge.json");
    for (auto [path, size] :
         {std::pair{over_limit, config_reader::MAX_CONFIG_BYTES + 1}, std::pair{huge, 1LL << 40}}) {
        write_file(path, "{");
        ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(size))) << path;
    }
    const std::vector<refused_file> cases = {
        {"missing file", missing, "Cannot open config: " + missing + "\n"},
        {"not an object", not_object, ""},
        {"a directory", dir.path(), "Cannot read config: " + dir.path() + ": not a regular file\n"},
        {"a FIFO with no writer (must not block)", fifo,
         "Cannot read config: " + fifo + ": not a regular file\n"},
        {"just over the size limit", over_limit,
         "Cannot read config: " + over_limit + ": " +
             std::to_string(config_reader::MAX_CONFIG_BYTES + 1) + " bytes, more than the " +
             std::to_string(config_reader::MAX_CONFIG_BYTES) + " allowed\n"},
        {"a terabyte", huge,
         "Cannot read config: " + huge + ": " + std::to_string(1LL << 40) +
             " bytes, more than the " + std::to_string(config_reader::MAX_CONFIG_BYTES) +
             " allowed\n"},
    };
    auto cfg = std::make_unique<voice_config>();
    for (const refused_file &c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(cfg.get(), 0xA5, sizeof *cfg);
        int result = 0;
        const std::string err =
            capture_stderr([&] { result = parse_model_config(c.path.c_str(), cfg.get()); });
        EXPECT_EQ(c.message, err);
        expect_record(result, *cfg, refused());
    }
}

TEST(ParseModelConfig, NullArgumentsFail) {
    auto cfg = std::make_unique<voice_config>();
    std::memset(cfg.get(), 0xA5, sizeof *cfg);
    int result = 0;
    // A null path still comes with a record to fill, and that record must be reset to the defaults
    // like for any other refusal.
    std::string err = capture_stderr([&] { result = parse_model_config(nullptr, cfg.get()); });
    EXPECT_EQ("Cannot open config: (null)\n", err);
    expect_record(result, *cfg, refused());

    // The test creates no x.json, yet the message is about the record, so a missing record has to
    // be reported in place of a failure to open the file.
    err = capture_stderr([&] { result = parse_model_config("x.json", nullptr); });
    EXPECT_EQ(-1, result);
    EXPECT_EQ("Cannot read config: x.json: no record to fill\n", err);
}

// A host that sets a locale with a decimal comma must still get 0.5 from "0.5".
TEST(ParseModelConfig, NumbersReadTheSameInAnyLocale) {
    TempDir dir;
    // Defines only the numeric category, with U+002C, the comma, as the decimal point and U+002E,
    // the full stop, as the thousands separator. The full stop in 0.5 therefore does not count as
    // a decimal point in this locale.
    write_file(dir.file("comma.src"),
               "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"<U002E>\"\ngrouping 3;3\n"
               "END LC_NUMERIC\n");
    // localedef warns about the categories the source lacks, and writes LC_NUMERIC anyway.
    const std::string cmd = "localedef -c -f UTF-8 -i '" + dir.file("comma.src") + "' '" +
                            dir.file("xx_XX.UTF-8") + "' >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
    // Points the C library at the temporary directory, where localedef put its output. It has to
    // be set before newlocale, which does the search.
    setenv("LOCPATH", dir.path().c_str(), 1);
    // The lambda, called at once, gives the leak-check exception a scope of its own, so it covers
    // newlocale and nothing else in the test.
    const locale_t comma = [] {
#if defined(__SANITIZE_ADDRESS__)
        __lsan::ScopedDisabler keep; // glibc never frees the path list it makes from LOCPATH
#endif
        // Takes just the numeric category from the new locale. With no base locale given, the
        // others come from the C locale.
        return newlocale(LC_NUMERIC_MASK, "xx_XX.UTF-8", static_cast<locale_t>(0));
    }();
    // Removed as soon as the locale is loaded, so later locale searches in this process do not
    // look in the temporary directory.
    unsetenv("LOCPATH");
    // Skipping returns from the test here, before the thread's locale has been changed, so nothing
    // needs undoing.
    if (comma == static_cast<locale_t>(0))
        GTEST_SKIP() << "localedef could not make a locale with a decimal comma";
    // Changes the locale of the calling thread only, not of the whole process.
    const locale_t previous = uselocale(comma);
    struct restore {
        locale_t previous, comma;
        // Runs on every way out, including the early return of a failed assertion. The order
        // matters: the thread must stop using the comma locale before it is freed.
        ~restore() {
            uselocale(previous);
            freelocale(comma);
        }
    } guard{previous, comma};
    // strtof stops at the full stop and returns 0, which proves that the locale is active. Without
    // this check the test could pass in a locale that changes nothing.
    ASSERT_EQ(0.0f, std::strtof("0.5", nullptr)) << "the locale does not use a decimal comma";

    auto cfg = std::make_unique<voice_config>();
    // A reader that followed the locale would stop at each full stop and give 0, 1 and 0 for the
    // three scales.
    const int result = parse_text(dir, R"({"inference": {"noise_scale": 0.5, "length_scale": 1.25,
        "noise_w": 0.75}, "audio": {"sample_rate": 16000}})",
                                  cfg.get());
    expect_record(result, *cfg,
                  ok().noise_scale(0.5f).length_scale(1.25f).noise_w(0.75f).rate(16000));
}

// --- The primitives --------------------------------------------------------------------

// An exact-size heap copy, so the sanitizers catch a read past the terminating NUL.
std::unique_ptr<char[]> exact_copy(const std::string &s) {
    // The one extra byte holds the terminating NUL. Being exactly this long, the block leaves no
    // slack in which a read too far could go unnoticed.
    auto copy = std::make_unique<char[]>(s.size() + 1);
    std::memcpy(copy.get(), s.c_str(), s.size() + 1);
    return copy;
}

struct string_case {
    const char *input;
    // Counts the terminating NUL, so at most capacity - 1 bytes of text are kept.
    size_t capacity;
    std::string out; // exact bytes kept, NUL-terminated after them
    int end;         // offset of the returned position; -1: null
};

TEST(ParseString, Table) {
    const std::vector<string_case> cases = {
        // Not at a double quote: fails and leaves out as it was.
        {"abc", 16, "", -1},
        {"", 16, "", -1},
        {" \"a\"", 16, "", -1},
        // Plain and unterminated.
        {R"("abc"x)", 16, "abc", 5},
        {R"("")", 16, "", 2},
        {R"("abc)", 16, "abc", 4},
        {"\"", 16, "", 1},
        // Escapes.
        {R"("a\nb\tc\rd")", 16, "a\nb\tc\rd", 12},
        {R"("\"\\\/\b\f\q"x)", 16, "\"\\/bfq", 14},
        {R"("ab\)", 16, "ab", 4},
        // \u and four characters, whatever they are.
        {R"("\u0041")", 16, "A", 8},
        {R"("\u00e9\u00E9")", 16, "\xC3\xA9\xC3\xA9", 14},
        {R"("\u07ff\u0800")", 16, "\xDF\xBF\xE0\xA0\x80", 14},
        {R"("\u20ac")", 16, "\xE2\x82\xAC", 8},
        {R"("\ud83d\ude00")", 16, "\xED\xA0\xBD\xED\xB8\x80", 14},
        {R"("\u41"x"y)", 16, "A", 8},
        {R"("\u zz"ab"c)", 16, std::string("\0ab", 3), 10},
        {R"("\u-041")", 16, "\xEF\xBE\xBF", 8},
        {R"("\u0)", 16, std::string("\0", 1), 4},
        {R"("\u)", 16, std::string("\0", 1), 3},
        // Capacity: capacity - 1 bytes kept; an encoded character fits whole or not at all.
        {R"("abcdef")", 4, "abc", 8},
        {R"("ab\u00e9c")", 4, "abc", 11},
        {R"("ab\u00e9c")", 5, "ab\xC3\xA9", 11},
        {R"("\u20ac")", 3, "", 8},
        {R"("abc")", 1, "", 5},
    };
    for (const string_case &c : cases) {
        SCOPED_TRACE(std::string("input: ") + c.input +
                     "  capacity: " + std::to_string(c.capacity));
        const auto input = exact_copy(c.input);
        auto out = std::make_unique<char[]>(c.capacity);
        std::memset(out.get(), 'k', c.capacity);
        out[c.capacity - 1] = '\0';
        const char *end = config_reader::parse_string(input.get(), out.get(), c.capacity);
        if (c.end < 0) {
            EXPECT_EQ(nullptr, end);
            EXPECT_EQ(std::string(c.capacity - 1, 'k'), std::string(out.get()));
            continue;
        }
        ASSERT_NE(nullptr, end);
        EXPECT_EQ(c.end, end - input.get());
        ASSERT_LT(c.out.size(), c.capacity);
        EXPECT_EQ(c.out, std::string(out.get(), c.out.size()));
        EXPECT_EQ('\0', out[c.out.size()]);
    }
}

TEST(ParseString, WithoutOutputOnlyConsumes) {
    const auto input = exact_copy(R"("a\u00e9\"b"c)");
    EXPECT_EQ(input.get() + 12, config_reader::parse_string(input.get(), nullptr, 0));
    char one = 'k';
    EXPECT_EQ(input.get() + 12, config_reader::parse_string(input.get(), &one, 0));
    EXPECT_EQ('k', one);
}

struct float_case {
    const char *input;
    float value;
    // Offset where reading goes on. It is never negative here, as parse_float is expected to
    // return a position for each of these inputs, even an empty one.
    int end;
};

TEST(ParseFloat, Table) {
    const std::vector<float_case> cases = {
        {"0.5,", 0.5f, 3},
        {" \t\r\n-1.25e1]", -12.5f, 11},
        {"1.5x 2", 1.5f, 4},
        {"abc}", 0.0f, 3},
        {"\"0.5\", 1", 0.0f, 5},
        {"1e999,", HUGE_VALF, 5},
        {",", 0.0f, 0},
        {"}", 0.0f, 0},
        {"", 0.0f, 0},
        // A vertical tab is not whitespace here, yet ends the number's text.
        {"\v2", 2.0f, 0},
    };
    for (const float_case &c : cases) {
        SCOPED_TRACE(std::string("input: ") + printable(c.input));
        const auto input = exact_copy(c.input);
        float value = -99.0f;
        const char *end = config_reader::parse_float(input.get(), &value);
        EXPECT_EQ(c.value, value);
        EXPECT_EQ(c.end, end - input.get());
    }
}

struct skip_case {
    std::string input;
    long end; // offset of the returned position; -1: null
};

TEST(SkipValue, Table) {
    const int bound = config_reader::MAX_SKIP_DEPTH;
    const std::vector<skip_case> cases = {
        // End of the text.
        {"", 0},
        {" \n", 2},
        // Strings.
        {R"("a\"b",)", 6},
        {R"("unterminated)", 13},
        // Bare values stop at , ] } and at any C-locale space.
        {"true,", 4},
        {"-1.5e3]", 6},
        {"null}", 4},
        {"word next", 4},
        {"nul\vl", 3},
        {",", 0},
        {"}", 0},
        // Objects.
        {"{}x", 2},
        {"{ }x", 3},
        {"{", 1},
        {R"({"a": [1, {"b": null}], "c": "}"}x)", 33},
        {R"({"a" 1 "b" 2}x)", 13},
        {R"({"a":1,)", 7},
        {R"({1: 2})", -1},
        {R"({"a": {1}})", -1},
        // Arrays.
        {"[]x", 2},
        {"[1,2]x", 5},
        {"[", 1},
        {"[1,", 3},
        {"[,]x", 3},
        {"[1,,2]x", 6},
        {R"([1, "]", [2]]x)", 13},
        // An element where nothing is consumed ends the array there.
        {"[1, }x", 4},
        {"[1 \v 2]", 3},
        {"[\f]", 1},
        // Nesting.
        {nested(bound, "[", "]"), 2L * bound},
        {nested(bound, "{\"a\":", "}"), 6L * bound},
        {nested(bound + 1, "[", "]"), -1},
        {nested(bound + 1, "{\"a\":", "}"), -1},
        {std::string(1000000, '['), -1},
    };
    for (const skip_case &c : cases) {
        SCOPED_TRACE("input: " + printable(c.input.substr(0, 80).c_str()));
        const auto input = exact_copy(c.input);
        const char *end = config_reader::skip_value(input.get());
        EXPECT_EQ(c.end, end ? end - input.get() : -1);
    }
}

// --- The lookup --------------------------------------------------------------------------

std::unique_ptr<voice_config> lookup_record() {
    // Holds the cases a lookup can meet: a code point entered twice with different ids, an entry
    // without ids, and one that fills all eight id slots. The first a must stay ahead of the
    // second, since the table expects its ids.
    return make_record(ok().entry('a', {1, 2, 3})
                           .entry('b', {})
                           .entry('a', {9})
                           .entry(0x259, {4, 5, 6, 7, 8, 9, 10, 11}));
}

struct lookup_case {
    int codepoint;
    // How many ids the caller has room for. Zero and negative values are allowed and must give no
    // ids.
    int max;
    std::vector<int64_t> ids;
};

TEST(LookupPhonemeIds, Table) {
    const auto cfg = lookup_record();
    const std::vector<lookup_case> cases = {
        {'a', 8, {1, 2, 3}}, // the first of two entries
        {'a', 2, {1, 2}},    // cut to max
        {'a', 0, {}},
        {'a', -1, {}},
        {'b', 8, {}}, // an entry with no ids
        {'z', 8, {}}, // no entry
        {0x259, 8, {4, 5, 6, 7, 8, 9, 10, 11}},
        {0x259, 3, {4, 5, 6}},
    };
    for (const lookup_case &c : cases) {
        SCOPED_TRACE("code point " + std::to_string(c.codepoint) + ", max " +
                     std::to_string(c.max));
        // One slot more than an entry can hold, so that a write just past the limit lands in the
        // array, where the loop below finds it.
        int64_t out[MAX_IDS_PER_PHONEME + 1];
        // Equal to none of the ids in the record, so each slot the lookup writes can be told from
        // one it left alone.
        std::fill(std::begin(out), std::end(out), -77);
        const int n = lookup_phoneme_ids(cfg.get(), c.codepoint, out, c.max);
        // Has to stop the test on a wrong count, because the next line uses n as the length to
        // read from out.
        ASSERT_EQ(static_cast<int>(c.ids.size()), n);
        EXPECT_EQ(c.ids, std::vector<int64_t>(out, out + n));
        // Covers the slots from n up to and including the extra one. For a with max 2, slots 2 to
        // 8 must still hold the filler, although the entry has a third id.
        for (int k = n; k <= MAX_IDS_PER_PHONEME; ++k)
            EXPECT_EQ(-77, out[k]) << "written past the ids at " << k;
    }
}

TEST(LookupPhonemeIds, NoRecordOrNoOutputGiveZero) {
    const auto cfg = lookup_record();
    int64_t out[MAX_IDS_PER_PHONEME] = {};
    // The code point is in the record, so with valid pointers both calls would find three ids. The
    // 0 therefore comes from the null argument alone.
    EXPECT_EQ(0, lookup_phoneme_ids(nullptr, 'a', out, MAX_IDS_PER_PHONEME));
    EXPECT_EQ(0, lookup_phoneme_ids(cfg.get(), 'a', nullptr, MAX_IDS_PER_PHONEME));
}

} // namespace
