// SPDX-License-Identifier: GPL-3.0-or-later
// The phonemizer: eSpeak NG's lifecycle, the clause filter, and text to IPA code points
// checked against the espeak-ng command.
#include "phonemize.h"
#include "test_util.h"
#include "utf8.h"

#include <espeak-ng/speak_lib.h>

#include <cstring>
#include <malloc.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using test_util::capture_stderr;
using test_util::TempDir;

namespace {

constexpr int OUT_CAPACITY = 32768;

std::string to_utf8(const std::vector<int32_t> &codepoints) {
    std::string s;
    char bytes[UTF8_MAX_BYTES];
    for (int32_t cp : codepoints)
        s.append(bytes, static_cast<size_t>(utf8_encode(static_cast<uint32_t>(cp), bytes)));
    return s;
}

// Bytes as they can be read in a message, however long.
std::string escaped(const std::string &bytes) { return test_util::printable(bytes, bytes.size()); }

// phonemize_text into a vector; `result` gets the return value.
std::vector<int32_t> phonemize(const char *voice, const std::string &text, int max, int *result) {
    std::vector<int32_t> out(max > 0 ? max : 1);
    *result = phonemize_text(voice, text.c_str(), out.data(), max);
    out.resize(*result > 0 ? *result : 0);
    return out;
}

std::string phonemize_utf8(const char *voice, const std::string &text) {
    int result = 0;
    const std::vector<int32_t> out = phonemize(voice, text, OUT_CAPACITY, &result);
    EXPECT_GE(result, 0) << "voice " << voice << ", text " << escaped(text);
    return to_utf8(out);
}

// The data directory that eSpeak NG uses by default (the espeak-ng-data directory itself).
std::string default_data_dir() {
    static std::string dir;
    if (!dir.empty())
        return dir;
    phonemize_terminate();
    EXPECT_EQ(phonemize_init(nullptr), 0);
    const char *path = nullptr;
    espeak_Info(&path);
    dir = path != nullptr ? path : "";
    phonemize_terminate();
    return dir;
}

// phonemize_text as it answers while eSpeak NG is not up: -1 and the reason.
testing::AssertionResult refused_as_not_initialized() {
    int32_t out[4];
    int result = 0;
    const std::string err = capture_stderr([&] { result = phonemize_text("en-us", "hi", out, 4); });
    if (result == -1 && err == "espeak-ng not initialized\n")
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "phonemize_text gave " << result << " and printed \""
                                       << escaped(err) << "\"";
}

std::string parent_of(const std::string &path) { return path.substr(0, path.rfind('/')); }

std::string data_path_in_use() {
    const char *path = nullptr;
    espeak_Info(&path);
    return path != nullptr ? path : "";
}

// A directory that holds an espeak-ng-data link to the real data: a second, distinct data path.
void link_data_into(const std::string &dir) {
    ASSERT_EQ(symlink(default_data_dir().c_str(), (dir + "/espeak-ng-data").c_str()), 0) << dir;
}

class Phonemizer : public testing::Test {
  protected:
    void SetUp() override {
        phonemize_terminate();
        ASSERT_FALSE(default_data_dir().empty()) << "eSpeak NG reports no data directory";
    }
    void TearDown() override {
        phonemize_assume_version(nullptr);
        phonemize_terminate();
    }
};

} // namespace

// --- The clause filter on crafted clause strings ------------------------------------------

struct ClauseCase {
    const char *name;
    std::string bytes; // the clause string, without its NUL
    std::vector<int32_t> expected;
};

TEST(PhonemizeClause, DecodesAndFilters) {
    const ClauseCase cases[] = {
        // Plain decoding by lead byte
        {"empty", "", {}},
        {"ascii", "abc", {'a', 'b', 'c'}},
        {"two and three bytes", "həlˈoʊ", {'h', 0x259, 'l', 0x2C8, 'o', 0x28A}},
        {"four bytes", "\xF0\x9F\x98\x80", {0x1F600}},
        {"overlong passes", "\xC0\xAF", {0x2F}},
        {"surrogate passes", "\xED\xA0\x80", {0xD800}},
        // Stray bytes stand for their own value
        {"stray continuation bytes", "a\x80\xBFz", {'a', 0x80, 0xBF, 'z'}},
        {"bytes F8..FF", "\xF8\xFC\xFF", {0xF8, 0xFC, 0xFF}},
        // Parentheses skip a stretch and do not nest
        {"language switch", "(en)hə(ru)x", {'h', 0x259, 'x'}},
        {"no nesting", "x(y(z)w)", {'x', 'w', ')'}},
        {"stray close", "a)b", {'a', ')', 'b'}},
        {"empty stretch", "()x", {'x'}},
        {"unclosed open hides the rest", "ab(cd", {'a', 'b'}},
        {"overlong open acts as open", "a\xC0\xA8x)y", {'a', 'y'}},
        {"stray bytes inside a stretch", "(\x80\xFF)z", {'z'}},
        // U+200D and U+FEFF are dropped, inside a stretch and out
        {"joiner and BOM outside", "a\u200Dx\uFEFFy", {'a', 'x', 'y'}},
        {"joiner and BOM inside", "(\u200D\uFEFF)\u200Dz", {'z'}},
        // A form cut short by the NUL is dropped, and nothing past the NUL is read
        {"two-byte lead at the end", "a\xC3", {'a'}},
        {"three-byte form cut after one continuation", "a\xE2\x82", {'a'}},
        {"four-byte form cut after two", "\xF0\x9F\x98", {}},
        {"cut form inside a stretch", "x(\xE2", {'x'}},
    };
    for (const ClauseCase &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": \"" + escaped(c.bytes) + "\"");
        // The clause ends exactly at the end of its allocation: AddressSanitizer reports
        // any read past the NUL.
        auto clause = std::make_unique<char[]>(c.bytes.size() + 1);
        std::memcpy(clause.get(), c.bytes.c_str(), c.bytes.size() + 1);
        std::vector<int32_t> out(16, -7);
        const int count = phonemize_clause(clause.get(), out.data(), 0, 16);
        out.resize(count);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(PhonemizeClause, StopsAtCapacityAndAppendsAfterCount) {
    int32_t out[6] = {-1, -1, -1, -1, -1, -1};
    out[0] = 'p';
    EXPECT_EQ(phonemize_clause("abcdef", out, 1, 4), 4);
    EXPECT_EQ(std::vector<int32_t>(out, out + 6),
              (std::vector<int32_t>{'p', 'a', 'b', 'c', -1, -1}))
        << "nothing past max";
    EXPECT_EQ(phonemize_clause("xyz", out, 4, 4), 4) << "a full output stays full";
    EXPECT_EQ(phonemize_clause("xyz", out, 0, 0), 0) << "max 0";
    EXPECT_EQ(out[4], -1);
}

TEST(PhonemizeClause, SkipStateEndsWithItsClause) {
    int32_t out[8];
    int count = phonemize_clause("a(b", out, 0, 8);
    count = phonemize_clause("c)d", out, count, 8);
    EXPECT_EQ(std::vector<int32_t>(out, out + count), (std::vector<int32_t>{'a', 'c', ')', 'd'}));
}

// --- The version that decides how eSpeak NG is stopped -----------------------------------

TEST(PhonemizeStopsOnce, ByVersion) {
    const struct {
        const char *version;
        bool stops_once;
    } cases[] = {
        {"1.51", true},  {"1.51.1", true}, {"1.50", true},    {"1.49.2", true},
        {"0.9", true},   {"1.52", false},  {"1.52.0", false}, {"1.52.0.1-dev", false},
        {"1.53", false}, {"2.0", false},   {"", true},        {"unknown", true},
        {"1", true},     {nullptr, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version != nullptr ? c.version : "(null)");
        EXPECT_EQ(phonemize_stops_once(c.version), c.stops_once);
    }
}

// --- Lifecycle -----------------------------------------------------------------------------

TEST_F(Phonemizer, TerminateWithoutInitDoesNothing) {
    phonemize_terminate();
    phonemize_terminate();
    EXPECT_TRUE(refused_as_not_initialized());
}

TEST_F(Phonemizer, SecondInitKeepsTheFirst) {
    const std::string first = parent_of(default_data_dir());
    ASSERT_EQ(phonemize_init(first.c_str()), 0);
    TempDir empty;
    int result = -1;
    const std::string err = capture_stderr([&] { result = phonemize_init(empty.path().c_str()); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, "") << "the second path is not even looked at";
    EXPECT_EQ(data_path_in_use(), default_data_dir());
    EXPECT_FALSE(phonemize_utf8("en-us", "hello").empty());
}

TEST_F(Phonemizer, RestartsFromASecondDataPath) {
    const std::string first = parent_of(default_data_dir());
    ASSERT_EQ(phonemize_init(first.c_str()), 0);
    const std::string before = phonemize_utf8("en-us", "Hello world.");
    phonemize_terminate();

    EXPECT_TRUE(refused_as_not_initialized());

    TempDir second;
    link_data_into(second.path());
    ASSERT_EQ(phonemize_init(second.path().c_str()), 0);
    EXPECT_EQ(data_path_in_use(), second.path() + "/espeak-ng-data");
    EXPECT_EQ(phonemize_utf8("en-us", "Hello world."), before);
    phonemize_terminate();

    EXPECT_TRUE(refused_as_not_initialized());
}

TEST_F(Phonemizer, TakesTheDataDirectoryOrItsParent) {
    const std::string forms[] = {default_data_dir(), parent_of(default_data_dir()),
                                 parent_of(default_data_dir()) + "/"};
    for (const std::string &path : forms) {
        SCOPED_TRACE(path);
        ASSERT_EQ(phonemize_init(path.c_str()), 0);
        EXPECT_FALSE(phonemize_utf8("en-us", "hello").empty());
        phonemize_terminate();
    }
}

// Left to espeak_Initialize, each of these would end the process (eSpeak NG exits when the
// data is missing), let eSpeak NG quietly use other data than the one asked for, or pass
// for a success: after an earlier start in the process espeak_Initialize returns that
// start's sample rate although the load failed, and with voices but no phoneme tables the
// next conversion crashed. The fixture has started and stopped eSpeak NG once already.
TEST_F(Phonemizer, RefusesDataPathsWithoutData) {
    TempDir dir;
    const std::string empty = dir.file("empty");
    ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
    const std::string voices_only = dir.file("voices-only");
    ASSERT_EQ(mkdir(voices_only.c_str(), 0700), 0);
    for (const char *part : {"voices", "lang", "en_dict"}) {
        const std::string from = default_data_dir() + "/" + part;
        ASSERT_EQ(symlink(from.c_str(), (voices_only + "/" + part).c_str()), 0) << from;
    }
    const std::string file = dir.file("file");
    test_util::write_file(file, "not a directory");
    std::string deep = dir.path();
    while (deep.size() < 170)
        deep += "/deeper";
    ASSERT_EQ(std::system(("mkdir -p '" + deep + "'").c_str()), 0);
    link_data_into(deep);

    const struct {
        const char *name;
        std::string path;
        const char *message;
    } cases[] = {
        {"empty directory", empty, "Failed to initialize espeak-ng (code 2)\n"},
        {"voices but no phoneme tables", voices_only, "Failed to initialize espeak-ng (code 2)\n"},
        {"missing", dir.file("missing"), "espeak-ng data path is not a directory: "},
        {"regular file", file, "espeak-ng data path is not a directory: "},
        {"too long for eSpeak NG", deep, "espeak-ng data path is too long ("},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.path);
        int result = 0;
        const std::string err = capture_stderr([&] { result = phonemize_init(c.path.c_str()); });
        EXPECT_EQ(result, -1);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        int32_t out[4];
        capture_stderr([&] { EXPECT_EQ(phonemize_text("en-us", "hi", out, 4), -1); });
        ASSERT_EQ(phonemize_init(default_data_dir().c_str()), 0) << "a later call tries again";
        EXPECT_FALSE(phonemize_utf8("en-us", "hello").empty());
        phonemize_terminate();
    }
}

// In a process of its own, where this is eSpeak NG's first start: eSpeak NG would exit(1).
TEST(PhonemizeInitDeathTest, EmptyDataDirectoryFailsAndTheProcessLives) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir empty;
    EXPECT_EXIT(
        {
            const int result = phonemize_init(empty.path().c_str());
            rmdir(empty.path().c_str()); // exit skips the destructor
            std::exit(result == -1 ? 42 : 1);
        },
        testing::ExitedWithCode(42), "Failed to initialize espeak-ng \\(code 2\\)");
}

TEST_F(Phonemizer, UnknownVoiceFailsEveryCall) {
    ASSERT_EQ(phonemize_init(nullptr), 0);
    int32_t out[16];
    for (int call = 0; call < 2; ++call) {
        int result = 0;
        const std::string err =
            capture_stderr([&] { result = phonemize_text("xx-no-such-voice", "hello", out, 16); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(err, "Failed to set espeak voice: xx-no-such-voice\n");
    }
    int result = 0;
    capture_stderr([&] { result = phonemize_text("xx-no-such-voice", "", out, 16); });
    EXPECT_EQ(result, -1) << "the voice is set before an empty text returns 0";
    EXPECT_FALSE(phonemize_utf8("en-us", "hello").empty()) << "eSpeak NG is still up";
}

// An eSpeak NG before 1.52 hangs in a second espeak_Terminate. Here the installed eSpeak NG
// plays such a version; the test shows that it is stopped only to change the data path,
// once, and otherwise kept up and taken up again.
TEST_F(Phonemizer, OldESpeakIsStoppedAtMostOnce) {
    phonemize_assume_version("1.51");
    TempDir second;
    TempDir third;
    link_data_into(second.path());
    link_data_into(third.path());
    const std::string first = parent_of(default_data_dir());

    ASSERT_EQ(phonemize_init(first.c_str()), 0);
    const std::string hello = phonemize_utf8("en-us", "Hello world.");
    phonemize_terminate();
    EXPECT_TRUE(refused_as_not_initialized());

    ASSERT_EQ(phonemize_init(first.c_str()), 0);
    EXPECT_NE(espeak_GetCurrentVoice()->name, nullptr)
        << "same path: kept up, not initialised afresh (which clears the voice)";
    EXPECT_EQ(phonemize_utf8("en-us", "Hello world."), hello);
    phonemize_terminate();

    ASSERT_EQ(phonemize_init(second.path().c_str()), 0) << "the one stop changes the path";
    EXPECT_EQ(data_path_in_use(), second.path() + "/espeak-ng-data");
    EXPECT_EQ(espeak_GetCurrentVoice()->name, nullptr) << "initialised afresh";
    EXPECT_EQ(phonemize_utf8("en-us", "Hello world."), hello);
    phonemize_terminate();

    int result = 0;
    std::string err = capture_stderr([&] { result = phonemize_init(third.path().c_str()); });
    EXPECT_EQ(result, -1) << "a second stop would hang";
    EXPECT_NE(err.find("Cannot restart espeak-ng 1.51"), std::string::npos) << err;
    EXPECT_NE(err.find(third.path()), std::string::npos) << err;
    EXPECT_TRUE(refused_as_not_initialized());

    ASSERT_EQ(phonemize_init(second.path().c_str()), 0) << "the path in use still works";
    EXPECT_EQ(phonemize_utf8("en-us", "Hello world."), hello);
}

// --- Text to phonemes ---------------------------------------------------------------------

TEST_F(Phonemizer, RejectsMissingArguments) {
    ASSERT_EQ(phonemize_init(nullptr), 0);
    int32_t out[4];
    const struct {
        const char *name;
        const char *voice;
        const char *text;
        int32_t *out;
        int max;
        const char *message;
    } cases[] = {
        {"null voice", nullptr, "hi", out, 4, "Failed to set espeak voice: no voice name given\n"},
        {"null text", "en-us", nullptr, out, 4, "phonemize_text: no text given\n"},
        {"null output", "en-us", "hi", nullptr, 4, "phonemize_text: no output array given\n"},
        {"negative max", "en-us", "hi", out, -1, "phonemize_text: negative capacity -1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int result = 0;
        const std::string err =
            capture_stderr([&] { result = phonemize_text(c.voice, c.text, c.out, c.max); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(err, c.message);
    }
    EXPECT_EQ(phonemize_text("en-us", "hello", out, 0), 0) << "max 0";
    EXPECT_EQ(phonemize_text("en-us", "", out, 4), 0) << "empty text";
    EXPECT_EQ(phonemize_text("en-us", " ... ", out, 4), 0) << "no phonemes";
}

TEST_F(Phonemizer, CapsTheOutputAtMax) {
    ASSERT_EQ(phonemize_init(nullptr), 0);
    const std::string text = "One sentence, and then another one that is rather longer. The end.";
    int full = 0;
    const std::vector<int32_t> all = phonemize("en-us", text, OUT_CAPACITY, &full);
    ASSERT_GE(full, 40);

    std::vector<int32_t> out(8, -1);
    EXPECT_EQ(phonemize_text("en-us", text.c_str(), out.data(), 5), 5);
    EXPECT_EQ(std::vector<int32_t>(out.begin(), out.begin() + 5),
              std::vector<int32_t>(all.begin(), all.begin() + 5));
    EXPECT_EQ(out[5], -1) << "nothing past max";
}

TEST_F(Phonemizer, ReadsAtMost8191BytesOfText) {
    ASSERT_EQ(phonemize_init(nullptr), 0);
    std::string prefix;
    while (prefix.size() < static_cast<size_t>(PHONEMIZE_TEXT_MAX) - 1)
        prefix += "hi ";
    prefix.resize(PHONEMIZE_TEXT_MAX - 1);
    // "é" straddles the cut: only its lead byte is in the first 8191 bytes.
    const std::string whole = prefix + "\xC3\xA9 and then some more words";
    EXPECT_EQ(phonemize_utf8("en-us", whole), phonemize_utf8("en-us", prefix + "\xC3"));
    EXPECT_NE(phonemize_utf8("en-us", whole), phonemize_utf8("en-us", prefix));
}

TEST_F(Phonemizer, UsesTheVoiceOfEachCall) {
    ASSERT_EQ(phonemize_init(nullptr), 0);
    const std::string english = phonemize_utf8("en-us", "Station");
    const std::string german = phonemize_utf8("de", "Station");
    EXPECT_NE(english, german);
    EXPECT_EQ(phonemize_utf8("en-us", "Station"), english);

    int32_t out[16];
    capture_stderr([&] { EXPECT_EQ(phonemize_text("xx-no-such-voice", "Station", out, 16), -1); });
    EXPECT_EQ(phonemize_utf8("en-us", "Station"), english) << "after a failed voice";
}

// The voice is set only when it changes, so nothing of one text may carry over to the next:
// a text after a language switch reads as it does after a fresh setting of the voice.
TEST_F(Phonemizer, ConsecutiveTextsKeepNoState) {
    ASSERT_EQ(phonemize_init(nullptr), 0);
    const char *const texts[] = {"Привет, мир.", "Я люблю hello world.", "Как дела?",
                                 "(Скобки) и 42."};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        phonemize_utf8("en-us", "reset");
        const std::string fresh = phonemize_utf8("ru", text);
        phonemize_utf8("ru", "Я люблю hello world.");
        EXPECT_EQ(phonemize_utf8("ru", text), fresh);
    }
}

// Regression: eSpeak NG held back the character after a text's last clause end (the second
// "." of "..", a one-letter last clause) and began the next text with it: one client's last
// letter went missing and was spoken at the start of the next client's file.
TEST_F(Phonemizer, NothingOfOneTextReachesTheNext) {
    ASSERT_EQ(phonemize_init(nullptr), 0);
    for (const char *voice : {"en-us", "sk", "cs", "de"}) {
        const std::string fresh = phonemize_utf8(voice, "Hello");
        for (const char *first : {"Hello..", "a.. b..", "Hello. H", "Hello, H", "Hello. 5", "Hello. I"}) {
            SCOPED_TRACE(std::string(voice) + " after " + first);
            phonemize_utf8(voice, first);
            EXPECT_EQ(phonemize_utf8(voice, "Hello"), fresh);
        }
    }
    // The held-back letter stays in its own text.
    EXPECT_NE(phonemize_utf8("en-us", "Hello. H"), phonemize_utf8("en-us", "Hello."));
}

// Regression: eSpeak NG 1.52 aborted the whole process on a word of 68 or more "'s" suffixes
// (136 bytes): a 136-byte /tts request ended the server.
TEST_F(Phonemizer, AWordOfManySuffixesDoesNotEndTheProcess) {
    ASSERT_EQ(phonemize_init(nullptr), 0);
    for (const char *suffix : {"s'", "'s", "ness"}) {
        std::string word;
        for (int i = 0; i < 2000; ++i)
            word += suffix;
        SCOPED_TRACE(suffix);
        int result = 0;
        phonemize("en-us", word, OUT_CAPACITY, &result);
        EXPECT_GT(result, 0);
    }
}

TEST(PhonemizePrepareText, SplitsLongWordsAtCharactersAndEndsWithASpace) {
    const std::string a100(100, 'a');
    std::string e60; // after one 'x': lead bytes at odd offsets, byte 100 a continuation byte
    for (int i = 0; i < 60; ++i)
        e60 += "\xC3\xA9";
    struct Case {
        std::string text, expected;
    };
    const Case cases[] = {
        {"", ""},
        {"Hi.", "Hi. "},
        {a100, a100 + " "},
        {a100 + "b", a100 + " b "},
        {a100 + a100 + "b", a100 + " " + a100 + " b "},
        {std::string(99, 'a') + " " + a100, std::string(99, 'a') + " " + a100 + " "},
        {"x" + e60, "x" + e60.substr(0, 100) + " " + e60.substr(100) + " "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(escaped(c.text));
        char work[PHONEMIZE_TEXT_BUFFER_SIZE];
        const size_t length = phonemize_prepare_text(c.text.c_str(), work);
        EXPECT_EQ(std::string(work, length), c.expected);
        EXPECT_EQ(work[length], '\0');
    }
    // The longest text, one word of two-byte characters, still fits the working copy.
    std::string longest;
    while (longest.size() < static_cast<size_t>(PHONEMIZE_TEXT_MAX) + 10)
        longest += "\xC3\xA9";
    std::vector<char> work(PHONEMIZE_TEXT_BUFFER_SIZE + 64, '#');
    const size_t length = phonemize_prepare_text(longest.c_str(), work.data());
    EXPECT_LT(length, PHONEMIZE_TEXT_BUFFER_SIZE);
    EXPECT_EQ(work[PHONEMIZE_TEXT_BUFFER_SIZE], '#');
}

// Regression: setting the voice on every call leaked a 1344-byte copy of it inside eSpeak NG
// per call once its 170-entry wave command queue had wrapped (about 1 MB per 1000 calls).
// AddressSanitizer builds report such a leak at exit; elsewhere the heap tells.
TEST_F(Phonemizer, RepeatedCallsDoNotLeak) {
    ASSERT_EQ(phonemize_init(nullptr), 0);
    int32_t out[64];
    ASSERT_GT(phonemize_text("en-us", "Hello world.", out, 64), 0);
    const size_t before = mallinfo2().uordblks;
    for (int call = 0; call < 1000; ++call)
        ASSERT_GT(phonemize_text("en-us", "Hello world.", out, 64), 0);
    const size_t after = mallinfo2().uordblks;
    EXPECT_LT(after > before ? after - before : 0, 64u * 1024) << "heap growth in bytes";
}

// The espeak-ng command is another client of the same eSpeak NG and data. It prints each
// clause on a line of its own, where the library joins the clause strings with nothing, and
// it keeps the language-switch annotations such as "(en)" that the library drops; so line
// feeds and parenthesised stretches are removed from its output before comparing. Only
// texts that both clients translate alike are here: the command goes through synthesis,
// which stresses some clauses differently (an exclamation after "...") and spells Mandarin
// tones otherwise.
TEST_F(Phonemizer, MatchesTheEspeakNgCommand) {
    if (!test_util::have_program("espeak-ng"))
        GTEST_SKIP() << "no espeak-ng command";
    int status = 0;
    ASSERT_EQ(phonemize_init(nullptr), 0);

    const struct {
        const char *voice;
        const char *text;
    } cases[] = {
        // Sentences, clauses, punctuation
        {"en-us", "Hello world."},
        {"en-us", "Hello, world; how are you? Fine: thanks!"},
        {"en-us", "Dr. Smith lives at 221B Baker St."},
        {"en-us", "It costs $12.50 (about 10 euros)."},
        // Numbers
        {"en-us", "I have 42 apples and 3.5 pears."},
        {"en-us", "The year 1999, then 2024."},
        // Non-ASCII
        {"en-us", "Café naïve résumé"},
        {"de", "Grüße aus München, sagte die Frau."},
        {"fr", "Ça va très bien, merci. Et toi?"},
        {"es", "¿Dónde está la biblioteca? Aquí."},
        {"ru", "Привет, мир."},
        {"el", "Καλημέρα κόσμε."},
        {"ja", "こんにちは"},
        // Language switches, whose annotations the library drops
        {"ru", "Я люблю hello world."},
        {"fr", "Le weekend, je regarde un football match."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.voice) + ": " + c.text);
        std::string quoted = c.text;
        for (size_t at = 0; (at = quoted.find('\'', at)) != std::string::npos; at += 4)
            quoted.replace(at, 1, "'\\''");
        const std::string command = test_util::run_output(
            std::string("espeak-ng -q --ipa -v ") + c.voice + " -- '" + quoted + "'", &status);
        ASSERT_EQ(status, 0);
        std::string expected;
        bool annotation = false;
        for (char ch : command) {
            if (ch == '(')
                annotation = true;
            else if (ch == ')')
                annotation = false;
            else if (ch != '\n' && !annotation)
                expected += ch;
        }
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(phonemize_utf8(c.voice, c.text), expected);
    }
}
