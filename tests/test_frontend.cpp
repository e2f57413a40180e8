// SPDX-License-Identifier: GPL-3.0-or-later
// The text front end as the object interface uses it: clause breaks and punctuation in the
// ids (the echo voices show them), the lexicon before eSpeak NG, the edges of the speech
// the committed en-us voice makes, and the classic functions reading with eSpeak NG alone.
#include "brimlark.h"
#include "test_util.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

using test_util::capture_stderr;
using test_util::read_file;
using test_util::TempDir;
using test_util::voice_ids;
using test_util::voice_ptr;
using test_util::voice_path;
using test_util::write_file;

namespace {

voice_ptr load(const std::string &model, const brimlark_voice_params *params = nullptr) {
    voice_ptr v(brimlark_voice_load(model.c_str(), params));
    EXPECT_NE(v, nullptr) << model << ": " << brimlark_last_error();
    return v;
}

std::string shipped_voice() {
    const std::string source = __FILE__;
    return source.substr(0, source.find_last_of('/')) + "/../voices/en-us.onnx";
}

// The echo voice's configuration declaring punctuation ids: the six marks get ids 60..65.
std::string punctuation_config(const std::string &dir) {
    std::string cfg = read_file(voice_path("echo.onnx.json"));
    cfg.insert(cfg.find('{') + 1, "\"punctuation_ids\": true,");
    const std::string key = "\"phoneme_id_map\": {";
    cfg.insert(cfg.find(key) + key.size(),
               "\",\": [60], \".\": [61], \"?\": [62], \"!\": [63], \";\": [64], \":\": [65],");
    const std::string path = dir + "/punct.onnx.json";
    write_file(path, cfg);
    return path;
}

// eSpeak NG's own phonemes of a text, as the classic function gives them.
std::u32string espeak(const char *text) {
    std::vector<int32_t> out(MAX_SYNTH_PHONEMES);
    const int n = phonemize_text("en-us", text, out.data(), MAX_SYNTH_PHONEMES);
    EXPECT_GE(n, 0) << text;
    return std::u32string(out.begin(), out.begin() + std::max(n, 0));
}

// The framed ids of each piece's phonemes, pieces one after another.
std::vector<int64_t> framed(const voice_config &cfg, const std::vector<std::u32string> &pieces) {
    std::vector<int64_t> all;
    for (const std::u32string &p : pieces) {
        std::vector<int32_t> cps(p.begin(), p.end());
        std::vector<int64_t> ids(MAX_SYNTH_IDS);
        const int n = phonemes_to_ids(cps.data(), static_cast<int>(cps.size()), &cfg, ids.data(),
                                      MAX_SYNTH_IDS);
        all.insert(all.end(), ids.begin(), ids.begin() + n);
    }
    return all;
}

struct chunks {
    std::vector<std::vector<int16_t>> samples; // each without its leading silence
    std::vector<size_t> silence;
    int32_t rate = 0;
};

chunks synthesize(brimlark_voice *voice, const char *text, const brimlark_synth_params &p) {
    chunks out;
    const int status = brimlark_synthesize(
        voice, text, &p,
        [](const brimlark_chunk *c, void *user) {
            auto *o = static_cast<chunks *>(user);
            o->samples.emplace_back(c->samples + c->silence_count, c->samples + c->sample_count);
            o->silence.push_back(c->silence_count);
            o->rate = c->sample_rate;
            return 0;
        },
        &out);
    EXPECT_EQ(status, BRIMLARK_OK) << brimlark_last_error();
    return out;
}

// Samples at an edge of a chunk quieter than 1 % of the loudest sample of the chunk.
size_t quiet_run(const std::vector<int16_t> &s, bool from_end) {
    int peak = 1;
    for (int16_t v : s)
        peak = std::max(peak, std::abs(static_cast<int>(v)));
    size_t n = 0;
    while (n < s.size() &&
           std::abs(static_cast<int>(s[from_end ? s.size() - 1 - n : n])) * 100 < peak)
        ++n;
    return n;
}

} // namespace

// --- Clauses ---------------------------------------------------------------------------------

// Between clauses the voice is fed a word break and, when its configuration declares
// punctuation ids and its map has the mark, the clause's closing punctuation.
TEST(FrontEnd, ClauseBreaksAndPunctuationReachTheIds) {
    TempDir dir;
    const std::string punct_cfg = punctuation_config(dir.path());
    brimlark_voice_params p = brimlark_voice_default_params();
    p.config_path = punct_cfg.c_str();
    voice_ptr punct = load(voice_path("echo.onnx"), &p);
    voice_ptr old = load(voice_path("echo.onnx"));
    ASSERT_TRUE(punct && old);
    voice_config punct_map{}, old_map{};
    ASSERT_EQ(parse_model_config(punct_cfg.c_str(), &punct_map), 0);
    ASSERT_EQ(parse_model_config(voice_path("echo.onnx.json").c_str(), &old_map), 0);

    const std::u32string yes = espeak("Yes"), sir = espeak("sir"), is_it = espeak("Is it"),
                         one = espeak("one"), two = espeak("two"), three = espeak("three");
    struct Case {
        const char *text;
        std::vector<std::u32string> with_punctuation; // one entry per inference
        std::vector<std::u32string> without;
    };
    const Case cases[] = {
        {"Yes, sir.", {yes + U", " + sir + U"."}, {yes + U" " + sir}},
        {"Is it? Yes!", {is_it + U"?", yes + U"!"}, {is_it, yes}},
        {"one; two: three", {one + U"; " + two + U": " + three}, {one + U" " + two + U" " + three}},
        // A closing quote after the comma; repeats collapsed; an ellipsis without its own
        // id is fed as a period.
        {"\"Yes,\" sir!!!", {yes + U", " + sir + U"!"}, {yes + U" " + sir}},
        {"Yes... sir", {yes + U". " + sir}, {yes + U" " + sir}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(voice_ids(punct.get(), c.text), framed(punct_map, c.with_punctuation));
        EXPECT_EQ(voice_ids(old.get(), c.text), framed(old_map, c.without));
    }
}

// The classic functions keep eSpeak NG's reading byte for byte: clauses joined with
// nothing, numbers and abbreviations as eSpeak NG reads them, full-scale peaks.
TEST(FrontEnd, TheClassicFunctionsReadWithESpeakNgAlone) {
    ASSERT_TRUE(phonemize_init(nullptr) == 0);
    EXPECT_EQ(espeak("Yes, sir."), espeak("Yes") + espeak("sir"));
    const char *text = "Dr. Smith paid $5, twice.";
    voice_config cfg{};
    ASSERT_EQ(parse_model_config(voice_path("echo.onnx.json").c_str(), &cfg), 0);
    const test_util::engine_feed feed = test_util::engine_ids(cfg, text);
    ASSERT_TRUE(test_util::load_test_voice("echo"));
    TempDir dir;
    const std::string out = dir.file("classic.wav");
    capture_stderr([&] { EXPECT_EQ(tts_to_file(text, out.c_str(), -1, 1.0f), 0); });
    tts_cleanup();
    std::vector<float> fed(feed.ids.begin(), feed.ids.end());
    fed.push_back(static_cast<float>(feed.ids.size()));
    fed.insert(fed.end(), {0.667f, 1.0f, 0.8f});
    const test_util::wav_file wav = test_util::read_wav(out);
    ASSERT_TRUE(wav.ok) << wav.error;
    EXPECT_EQ(wav.samples, test_util::normalised(fed));
    // The object interface reads the same text otherwise.
    voice_ptr v = load(voice_path("echo.onnx"));
    EXPECT_NE(voice_ids(v.get(), text), feed.ids);
    phonemize_terminate();
}

// --- The lexicon -----------------------------------------------------------------------------

TEST(FrontEnd, LexiconEntriesOverrideESpeakNg) {
    TempDir dir;
    write_file(dir.file("lexicon"), "# test words\ntomato /təmˈɑːtoʊ/\nnginx  engine x\n");
    brimlark_voice_params p = brimlark_voice_default_params();
    const std::string lexicon = dir.file("lexicon");
    p.lexicon_path = lexicon.c_str();
    voice_ptr with = load(voice_path("echo.onnx"), &p);
    voice_ptr without = load(voice_path("echo.onnx"));
    ASSERT_TRUE(with && without);
    voice_config cfg{};
    ASSERT_EQ(parse_model_config(voice_path("echo.onnx.json").c_str(), &cfg), 0);

    // IPA goes to the voice as written, in the middle of a clause and at its end.
    EXPECT_EQ(voice_ids(with.get(), "A tomato, please."),
              framed(cfg, {espeak("A") + U" təmˈɑːtoʊ " + espeak("please")}));
    EXPECT_EQ(voice_ids(with.get(), "Tomato"), framed(cfg, {U"təmˈɑːtoʊ"}));
    EXPECT_NE(voice_ids(without.get(), "tomato"), framed(cfg, {U"təmˈɑːtoʊ"}));
    // A respelling is read by eSpeak NG in the word's place.
    EXPECT_EQ(voice_ids(with.get(), "I run NGINX."), voice_ids(without.get(), "I run engine x."));

    char *normalized = nullptr;
    char *used = nullptr;
    ASSERT_EQ(brimlark_voice_normalize_text(with.get(), "nginx and a tomato", &normalized, &used),
              BRIMLARK_OK);
    EXPECT_STREQ(normalized, "engine x and a tomato");
    EXPECT_EQ(std::string(used), "nginx (" + lexicon + ":3)\ntomato (" + lexicon + ":2)\n");
    brimlark_free(normalized);
    brimlark_free(used);
}

// The user's lexicon comes from $XDG_CONFIG_HOME, the voice's from beside its model; a file
// that cannot be read fails the load with the line at fault.
TEST(FrontEnd, LexiconsOfTheUserAndTheVoice) {
    TempDir dir;
    const char *saved = std::getenv("XDG_CONFIG_HOME");
    const std::string saved_value = saved != nullptr ? saved : "";
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    ASSERT_EQ(mkdir(dir.file("brimlark").c_str(), 0755), 0);
    write_file(dir.file("brimlark/lexicon"), "gif jif\n");
    const std::string model = dir.file("echo.onnx");
    ASSERT_EQ(symlink(voice_path("echo.onnx").c_str(), model.c_str()), 0);
    write_file(model + ".json", read_file(voice_path("echo.onnx.json")));
    write_file(model + ".lexicon", "gif gift\nsql sequel\n");
    {
        voice_ptr v = load(model);
        voice_ptr plain = load(voice_path("echo.onnx"));
        ASSERT_TRUE(v && plain);
        // The user's entry wins over the voice's for the same word.
        EXPECT_EQ(voice_ids(v.get(), "a gif"), voice_ids(plain.get(), "a jif"));
        EXPECT_EQ(voice_ids(v.get(), "SQL"), voice_ids(plain.get(), "sequel"));
    }
    write_file(dir.file("brimlark/lexicon"), "gif jif\nbad /unclosed\n");
    brimlark_voice *v = nullptr;
    const std::string log = capture_stderr([&] { v = brimlark_voice_load(model.c_str(), nullptr); });
    EXPECT_EQ(v, nullptr);
    EXPECT_NE(std::string(brimlark_last_error()).find("brimlark/lexicon:2: IPA must stand between two slashes"),
              std::string::npos)
        << brimlark_last_error();
    brimlark_voice_free(v);
    if (saved != nullptr)
        setenv("XDG_CONFIG_HOME", saved_value.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

// --- Speech edges ----------------------------------------------------------------------------

// Between sentences the quiet heard is the silence asked for: the model's own leading and
// trailing silence is cut to a margin that the pause includes.
TEST(FrontEnd, SentencePausesAreTheConfiguredSilence) {
    voice_ptr v = load(shipped_voice());
    ASSERT_TRUE(v);
    const char *text = "The first sentence is here. And the second one follows. A third.";
    for (float seconds : {0.05f, 0.2f, 0.5f, 1.0f}) {
        SCOPED_TRACE(seconds);
        brimlark_synth_params p = brimlark_synth_default_params();
        p.sentence_silence = seconds;
        const chunks c = synthesize(v.get(), text, p);
        ASSERT_EQ(c.samples.size(), 3u);
        for (size_t i = 1; i < c.samples.size(); ++i) {
            const size_t gap = quiet_run(c.samples[i - 1], true) + c.silence[i] +
                               quiet_run(c.samples[i], false);
            EXPECT_NEAR(static_cast<double>(gap) / c.rate, seconds, 0.003) << "gap " << i;
        }
        // The utterance starts within the margin of its sound.
        EXPECT_LE(quiet_run(c.samples[0], false), static_cast<size_t>(0.011 * c.rate));
    }
}

// Every chunk ends faded to silence, and its peak is at -1 dBFS by default (0 dBFS on
// request).
TEST(FrontEnd, ChunksEndQuietAndPeakBelowFullScale) {
    voice_ptr v = load(shipped_voice());
    ASSERT_TRUE(v);
    const char *texts[] = {"Stop.", "What is that?", "The cat sat on the mat, and then it left.",
                           "Hush"};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        brimlark_synth_params p = brimlark_synth_default_params();
        for (float level : {-1.0f, 0.0f}) {
            p.peak_level = level;
            const chunks c = synthesize(v.get(), text, p);
            ASSERT_FALSE(c.samples.empty());
            for (const std::vector<int16_t> &s : c.samples) {
                ASSERT_GT(s.size(), 100u);
                int peak = 0;
                for (int16_t x : s)
                    peak = std::max(peak, std::abs(static_cast<int>(x)));
                EXPECT_NEAR(peak, 32767.0 * std::pow(10.0, level / 20.0), 1.0);
                // The last millisecond: under -50 dBFS on average, the last sample silent.
                const size_t ms = static_cast<size_t>(c.rate / 1000);
                double sum = 0;
                for (size_t k = s.size() - ms; k < s.size(); ++k)
                    sum += std::abs(static_cast<int>(s[k]));
                EXPECT_LT(sum / ms, 32767.0 * 0.00316) << "last millisecond";
                EXPECT_EQ(s.back(), 0);
            }
        }
    }
    brimlark_synth_params p = brimlark_synth_default_params();
    p.peak_level = 0.5f;
    int16_t *samples = nullptr;
    size_t count = 0;
    EXPECT_EQ(brimlark_synthesize_to_buffer(v.get(), "Hi.", &p, &samples, &count), BRIMLARK_ERR_ARGUMENT);
    EXPECT_NE(std::string(brimlark_last_error()).find("peak level must be -60 to 0 dBFS, not 0.5"),
              std::string::npos)
        << brimlark_last_error();
}

// A voice without punctuation ids can pause at commas: each clause is then its own chunk,
// the clause silence before the next.
TEST(FrontEnd, ClauseSilenceForVoicesWithoutPunctuationIds) {
    voice_ptr v = load(shipped_voice());
    ASSERT_TRUE(v);
    brimlark_synth_params p = brimlark_synth_default_params();
    p.clause_silence = 0.12f;
    const chunks c = synthesize(v.get(), "Well, I think so; yes. Next.", p);
    ASSERT_EQ(c.samples.size(), 4u);
    const double expected[] = {0.0, 0.12, 0.12, 0.2};
    for (size_t i = 1; i < c.samples.size(); ++i) {
        const size_t gap =
            quiet_run(c.samples[i - 1], true) + c.silence[i] + quiet_run(c.samples[i], false);
        EXPECT_NEAR(static_cast<double>(gap) / c.rate, expected[i], 0.003) << "gap " << i;
    }
    p.clause_silence = -1.0f;
    int16_t *samples = nullptr;
    size_t count = 0;
    EXPECT_EQ(brimlark_synthesize_to_buffer(v.get(), "Hi.", &p, &samples, &count), BRIMLARK_ERR_ARGUMENT);
}

// --- Messages --------------------------------------------------------------------------------

// A phoneme the voice's map lacks is named once, at INFO, with the text it came from.
TEST(FrontEnd, PhonemesTheVoiceCannotSayAreNamed) {
    TempDir dir;
    std::string cfg = read_file(voice_path("echo.onnx.json"));
    const size_t eth = cfg.find("\"\u00f0\"");
    ASSERT_NE(eth, std::string::npos);
    cfg.erase(eth, cfg.find(']', eth) + 2 - eth);
    write_file(dir.file("no_eth.json"), cfg);
    brimlark_voice_params p = brimlark_voice_default_params();
    const std::string path = dir.file("no_eth.json");
    p.config_path = path.c_str();
    voice_ptr v = load(voice_path("echo.onnx"), &p);
    ASSERT_TRUE(v);
    std::vector<std::pair<int, std::string>> lines;
    brimlark_set_log(
        [](int level, const char *line, void *user) {
            static_cast<std::vector<std::pair<int, std::string>> *>(user)->emplace_back(level, line);
        },
        &lines);
    int16_t *samples = nullptr;
    size_t count = 0;
    const int status = brimlark_synthesize_to_buffer(v.get(), "This is the other one. That too.",
                                                     nullptr, &samples, &count);
    brimlark_set_log(brimlark_log_stderr, nullptr);
    brimlark_free(samples);
    EXPECT_EQ(status, BRIMLARK_OK);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, BRIMLARK_LOG_INFO);
    EXPECT_EQ(lines[0].second, "The voice cannot say \u00f0 (dropped) in \"This is the other one.\"");
}

TEST(FrontEnd, NormalizeTextRefusesWhatIsNotUtf8) {
    char *out = nullptr;
    ASSERT_EQ(brimlark_normalize_text("Chapter IV costs $5.", "en", &out), BRIMLARK_OK);
    EXPECT_STREQ(out, "Chapter four costs five dollars.");
    brimlark_free(out);
    ASSERT_EQ(brimlark_normalize_text("Kapitel 5.", "de", &out), BRIMLARK_OK);
    EXPECT_STREQ(out, "Kapitel 5.");
    brimlark_free(out);
    capture_stderr([&] {
        EXPECT_EQ(brimlark_normalize_text("ok \xC3( bad", "en", &out), BRIMLARK_ERR_ARGUMENT);
    });
    EXPECT_EQ(out, nullptr);
    EXPECT_STREQ(brimlark_last_error(), "brimlark_normalize_text: invalid UTF-8 at byte 3 of the text");
    capture_stderr([&] { EXPECT_EQ(brimlark_normalize_text(nullptr, "en", &out), BRIMLARK_ERR_ARGUMENT); });
}
