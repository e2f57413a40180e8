// SPDX-License-Identifier: GPL-3.0-or-later
// The synthesis engine end to end, with the generated test voices.
#include "brimlark.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using test_util::capture_stderr;
using test_util::file_exists;
using test_util::normalised;
using test_util::read_file;
using test_util::TempDir;
using test_util::voice_path;

namespace {

// Loads a voice for one test and releases it whatever the test does.
class VoiceTest : public testing::Test {
  protected:
    // GoogleTest runs this even when an ASSERT has ended the test early, so a model still loaded
    // cannot make the next test's load be refused. Tests that clean up themselves or load nothing
    // also pass through here, which relies on a repeated cleanup being harmless.
    void TearDown() override { tts_cleanup(); }

    // An ASSERT in a helper returns from the helper alone: after a failed load the test body goes
    // on, and its speak() calls then fail as well.
    void load(const std::string &name) { ASSERT_TRUE(test_util::load_test_voice(name)); }

    // Speaks into a file of the test's directory; returns the result and keeps the log.
    int speak(const char *text, int speaker, float speed, const std::string &file = "out.wav") {
        // Set before the call, so that after a failure a test can still ask whether this very file
        // was left behind. Each call replaces both the path and the log of the one before.
        out_ = dir_.file(file);
        int rc = -1;
        log_ = capture_stderr([&] { rc = tts_to_file(text, out_.c_str(), speaker, speed); });
        return rc;
    }

    TempDir dir_;
    std::string out_;
    std::string log_;
};

// The ids the engine should feed for a text, worked out by the library's own front end.
std::vector<int64_t> expected_ids(const std::string &config, const char *text) {
    // Static, so the config stays off the stack; each call parses into the same object again.
    // Callers load the voice first, because phonemizing fails until the library has started eSpeak
    // NG.
    static voice_config cfg;
    EXPECT_EQ(parse_model_config(config.c_str(), &cfg), 0);
    const test_util::engine_feed feed = test_util::engine_ids(cfg, text);
    // Zero phonemes would leave just the framing ids, and a comparison against them would prove
    // little about the text.
    EXPECT_GT(feed.phonemes, 0);
    return feed.ids;
}

} // namespace

// --- What the engine feeds the model -----------------------------------------------------

TEST_F(VoiceTest, EchoShowsIdsLengthsScalesAndSpeed) {
    load("echo");
    const char *text = "Hello there, world.";
    const std::vector<int64_t> ids = expected_ids(voice_path("echo.onnx.json"), text);
    ASSERT_GE(ids.size(), 3u);

    // The speed argument reaches the model unchanged as the length scale: 1.5 is fed as 1.5, not
    // as its inverse. Zero, negative and NaN values fall back to 1.0.
    struct Case {
        float speed;
        float length_scale_sent;
    };
    const float nan = std::nanf("");
    const Case cases[] = {{1.0f, 1.0f}, {0.0f, 1.0f}, {-2.0f, 1.0f}, {nan, 1.0f}, {1.5f, 1.5f}, {0.5f, 0.5f}};
    for (const Case &c : cases) {
        SCOPED_TRACE("speed " + std::to_string(c.speed));
        ASSERT_EQ(speak(text, -1, c.speed), 0) << log_;
        // The echo voice returns its inputs as its samples, so the WAV shows what was fed. The
        // order matters: n ids, then n itself, then the three scales, n + 4 samples in all.
        std::vector<float> fed(ids.begin(), ids.end());
        fed.push_back(static_cast<float>(ids.size()));
        fed.insert(fed.end(), {0.667f, c.length_scale_sent, 0.8f});
        const test_util::wav_file wav = test_util::read_wav(out_);
        ASSERT_TRUE(wav.ok);
        // The engine scales the echoed values to their peak, so the expectation goes through the
        // same conversion. With a peak of 100, for instance, 0.667 would land at 218 and 0.8 at
        // 262, still far enough apart to tell the scales from each other.
        EXPECT_EQ(wav.samples, normalised(fed));
    }
    // The log is that of the last case, but the ids do not depend on speed. The newline in the
    // pattern keeps a count of 12 from matching 120.
    EXPECT_NE(log_.find("Phoneme IDs: " + std::to_string(ids.size()) + "\n"), std::string::npos) << log_;
}

TEST_F(VoiceTest, SpeakerIdIsFedOnlyWhenZeroOrMore) {
    load("echo_sid");
    const char *text = "Hi.";
    const std::vector<int64_t> ids = expected_ids(voice_path("echo_sid.onnx.json"), text);
    // Speaker 0 is a real speaker, so the boundary for feeding "sid" lies between -1 and 0. The
    // echoed speaker comes after the scales, which makes n + 5 samples.
    for (int speaker : {0, 3}) {
        SCOPED_TRACE("speaker " + std::to_string(speaker));
        ASSERT_EQ(speak(text, speaker, 1.0f), 0) << log_;
        std::vector<float> fed(ids.begin(), ids.end());
        fed.insert(fed.end(), {static_cast<float>(ids.size()), 0.667f, 1.0f, 0.8f,
                               static_cast<float>(speaker)});
        EXPECT_EQ(test_util::read_wav(out_).samples, normalised(fed));
    }
    // A voice that needs "sid" gets none for -1: the runtime refuses, the call fails.
    EXPECT_EQ(speak(text, -1, 1.0f, "none.wav"), -1);
    EXPECT_NE(log_.find("ONNX Runtime error: "), std::string::npos) << log_;
    // The failing call has its own file name: out.wav already exists from the successful calls
    // above and would hide the result.
    EXPECT_FALSE(file_exists(out_));
}

// The converse of the missing "sid": the runtime also refuses an input the model does not declare,
// so callers must pass -1 for a single-speaker voice.
TEST_F(VoiceTest, SingleSpeakerVoiceRejectsASpeakerInput) {
    load("echo");
    EXPECT_EQ(speak("Hi.", 0, 1.0f), -1);
    EXPECT_NE(log_.find("ONNX Runtime error: "), std::string::npos) << log_;
}

// A text beyond one inference used to be cut at 4,096 ids and reported as written.
TEST_F(VoiceTest, LongTextIsSpokenWholeSentenceBySentence) {
    load("echo");
    const char *sentence = "Sphinx of black quartz, judge my vow.";
    std::string text;
    size_t sentences = 0;
    // Each round adds 38 bytes, the 37 of the sentence and a space, so the loop stops at 211
    // sentences and 8,018 bytes. The trailing space must not count as another sentence.
    while (text.size() < 8000) {
        text += std::string(sentence) + " ";
        ++sentences;
    }
    ASSERT_EQ(speak(text.c_str(), -1, 1.0f), 0) << log_.substr(0, 2000);
    // The echo voice speaks each sentence's ids, lengths and scales; 0.2 s between them.
    const std::vector<int64_t> ids = expected_ids(voice_path("echo.onnx.json"), sentence);
    std::vector<float> fed(ids.begin(), ids.end());
    fed.insert(fed.end(), {static_cast<float>(ids.size()), 0.667f, 1.0f, 0.8f});
    // All sentences are identical, so they share one peak and one expected block of samples serves
    // for each of them.
    const std::vector<int16_t> one = normalised(fed);
    // 0.2 s at 22,050 Hz is 4,410 samples.
    const size_t silence = 22050 / 5;
    const test_util::wav_file wav = test_util::read_wav(out_);
    // Silence stands between sentences and not after the last: 211 sentences have 210 gaps. This
    // has to be an ASSERT, since the loop below computes iterators from these sizes and would run
    // past the end of a shorter file.
    ASSERT_EQ(wav.samples.size(), sentences * one.size() + (sentences - 1) * silence);
    for (size_t i = 0; i < sentences; ++i) {
        SCOPED_TRACE("sentence " + std::to_string(i));
        const auto at = wav.samples.begin() + static_cast<std::ptrdiff_t>(i * (one.size() + silence));
        ASSERT_TRUE(std::equal(one.begin(), one.end(), at));
    }
    EXPECT_NE(log_.find("Text longer than one inference"), std::string::npos) << log_.substr(0, 2000);
}

// --- Normalisation and the written file --------------------------------------------------

TEST_F(VoiceTest, PeakNormalisation) {
    struct Case {
        const char *voice;
        std::vector<int16_t> samples;
    };
    // The gain is 32767 over the peak, and the conversion drops the fraction. With a peak of 0.25
    // the gain is 131068, so 0.1 becomes 13106.8 and is stored as 13106. The 0.01 floor also keeps
    // an all-zero output from dividing by zero. With an infinite peak finite samples times 0 give
    // 0, while infinity times 0 is NaN, which is written as 0 too.
    const Case cases[] = {
        {"peak", {13106, -6553, 32767, -26213, 0}},  // 0.25 becomes full scale
        {"negpeak", {13106, -32767, 26213, -13106}}, // a negative peak gives -32767
        {"quiet", {16383, -6553, 3276}},             // below the 0.01 floor: gain 3276700
        {"zeros", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"nan", {32767, 0, -16383, 6553}},           // NaN is 0 and ignored for the peak
        {"inf", {0, 0, 0}},                          // infinite peak: gain 0
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.voice);
        load(c.voice);
        ASSERT_EQ(speak("Test.", -1, 1.0f), 0) << log_;
        const test_util::wav_file wav = test_util::read_wav(out_);
        ASSERT_TRUE(wav.ok);
        EXPECT_EQ(wav.samples, c.samples);
        EXPECT_EQ(wav.sample_rate, 22050);
        EXPECT_EQ(wav.channels, 1);
        EXPECT_EQ(wav.bits, 16);
        // A second load is refused while a model is loaded, so each case must release its voice
        // before the next one.
        tts_cleanup();
    }
}

TEST_F(VoiceTest, ZeroSamplesGiveAnEmptyWav) {
    load("empty");
    ASSERT_EQ(speak("Test.", -1, 1.0f), 0) << log_;
    // 44 bytes is the bare WAV header without sample data. A model that returns no samples counts
    // as success, not as a failed call.
    EXPECT_EQ(read_file(out_).size(), 44u);
    EXPECT_NE(log_.find("Generated 0 audio samples\n"), std::string::npos) << log_;
    EXPECT_NE(log_.find("Wrote " + out_ + " (0.00 seconds)\n"), std::string::npos) << log_;
}

TEST_F(VoiceTest, DurationAndHeaderUseTheVoicesSampleRate) {
    load("duration");
    ASSERT_EQ(speak("Test.", -1, 1.0f), 0) << log_;
    const test_util::wav_file wav = test_util::read_wav(out_);
    ASSERT_TRUE(wav.ok);
    EXPECT_EQ(wav.sample_rate, 16000);
    // 24,000 samples at 16,000 Hz last 1.50 s; had the engine assumed 22,050 Hz, the log would say
    // 1.09.
    EXPECT_EQ(wav.samples.size(), 24000u);
    EXPECT_NE(log_.find("(1.50 seconds)\n"), std::string::npos) << log_;
}

TEST_F(VoiceTest, EveryOutputRankGivesItsLastDimension) {
    struct Case {
        const char *voice;
        size_t samples_per_id;
    };
    // The sample count is the last dimension whatever the rank. These voices produce a fixed
    // number of samples per id, so 20 ids would give 320 samples at 16 each and 1,280 at 64.
    const Case cases[] = {{"shape_n", 16}, {"shape_1_n", 16}, {"single", 64}};
    const char *text = "Good morning.";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.voice);
        load(c.voice);
        const size_t ids = expected_ids(voice_path(std::string(c.voice) + ".onnx.json"), text).size();
        ASSERT_EQ(speak(text, -1, 1.0f), 0) << log_;
        EXPECT_EQ(test_util::read_wav(out_).samples.size(), c.samples_per_id * ids);
        tts_cleanup();
    }
}

TEST_F(VoiceTest, OutputsThatAreNotAFloatWaveformAreRefused) {
    struct Case {
        const char *voice;
        const char *message;
    };
    // For the third voice the message guards against trusting the last dimension alone: a shape of
    // 2 x 0 x 5 ends in 5 but holds 2 * 0 * 5 = 0 values, so reading five samples would run off an
    // empty buffer.
    const Case cases[] = {
        {"output_double", "Model output has element type"},
        {"output_int16", "Model output has element type"},
        {"shape_2_0_5", "exceeds the 0 values it holds"},
        {"scalar_output", "Model output has no dimensions"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.voice);
        load(c.voice);
        EXPECT_EQ(speak("Test.", -1, 1.0f), -1);
        EXPECT_NE(log_.find(c.message), std::string::npos) << log_;
        EXPECT_EQ(log_.find("Wrote"), std::string::npos) << log_;
        // All cases share out.wav in one directory, so a file left by one of them would also fail
        // those after it.
        EXPECT_FALSE(file_exists(out_));
        tts_cleanup();
    }
}

TEST_F(VoiceTest, MultiSpeakerVoiceSpeaksEachSpeakerDifferently) {
    load("multi");
    ASSERT_EQ(speak("Hello.", 0, 1.0f, "a.wav"), 0) << log_;
    // Read before the next speak(), which points out_ at b.wav.
    const std::string a = read_file(out_);
    ASSERT_EQ(speak("Hello.", 2, 1.0f, "b.wav"), 0) << log_;
    EXPECT_NE(a, read_file(out_));
}

// --- Failures of one call ----------------------------------------------------------------

TEST_F(VoiceTest, CallFailuresLeaveNoFile) {
    EXPECT_EQ(speak("Hello.", -1, 1.0f), -1);
    EXPECT_EQ(log_, "No model loaded\n");
    EXPECT_FALSE(file_exists(out_));

    load("single");
    EXPECT_EQ(speak("", -1, 1.0f), -1);
    EXPECT_NE(log_.find("Phonemization failed\n"), std::string::npos) << log_;
    EXPECT_FALSE(file_exists(out_));

    // Synthesis succeeded but the file cannot be created: the call fails.
    EXPECT_EQ(speak("Hello.", -1, 1.0f, "missing-dir/out.wav"), -1);
    EXPECT_NE(log_.find("Cannot create WAV file: "), std::string::npos) << log_;
    EXPECT_EQ(log_.find("Wrote"), std::string::npos) << log_;

    // Called directly because speak() builds its path from a std::string and cannot pass a null
    // one.
    EXPECT_EQ(tts_to_file(nullptr, out_.c_str(), -1, 1.0f), -1);
    EXPECT_EQ(tts_to_file("Hello.", nullptr, -1, 1.0f), -1);

    // The voice still works afterwards.
    EXPECT_EQ(speak("Hello.", -1, 1.0f), 0) << log_;
}

TEST(Placeholders, CloningAndConversionFail) {
    std::string log = capture_stderr([] { EXPECT_EQ(tts_to_file_clone("a", "b.wav", "c.wav"), -1); });
    EXPECT_EQ(log, "tts_to_file_clone: not implemented (requires XTTS ONNX model)\n");
    log = capture_stderr([] { EXPECT_EQ(tts_voice_convert("a.wav", "b.wav", "c.wav"), -1); });
    EXPECT_EQ(log, "tts_voice_convert: not implemented (requires FreeVC ONNX model + WavLM)\n");
}

// --- Loading and releasing ---------------------------------------------------------------

TEST_F(VoiceTest, LoadLogsTheConfigurationAndRefusesASecondLoad) {
    const std::string model = voice_path("single.onnx");
    std::string log = capture_stderr([&] { EXPECT_EQ(tts_load_model(model.c_str(), nullptr, nullptr), 0); });
    EXPECT_NE(log.find("Loaded config: voice=en-us, sample_rate=22050, phonemes="), std::string::npos) << log;
    EXPECT_NE(log.find("Inference: noise_scale=0.667, length_scale=1.000, noise_w=0.800\n"),
              std::string::npos) << log;
    EXPECT_NE(log.find("Loading ONNX model: " + model + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Model loaded successfully.\n"), std::string::npos) << log;

    log = capture_stderr([&] { EXPECT_EQ(tts_load_model(model.c_str(), nullptr, nullptr), -1); });
    // Comparing the whole log shows that the refusal comes before the configuration is parsed or
    // logged again. The speak() below then checks that the first model survived it.
    EXPECT_EQ(log, "Model already loaded. Call tts_cleanup() first.\n");
    EXPECT_EQ(speak("Still here.", -1, 1.0f), 0) << log_;
}

TEST_F(VoiceTest, DefaultConfigurationIsTheModelPathPlusJson) {
    const std::string dir = dir_.file("a");
    // The copy gets a new name in its own directory, so the configuration can be found only by
    // adding .json to the model path. Its rate of 16,000 tells it apart from the explicit one
    // below, which has 22,050.
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "' && cp '" + voice_path("duration.onnx") + "' '" +
                           dir + "/b.onnx' && cp '" + voice_path("duration.onnx.json") + "' '" + dir +
                           "/b.onnx.json'").c_str()), 0);
    const std::string model = dir + "/b.onnx";
    std::string log = capture_stderr([&] { EXPECT_EQ(tts_load_model(model.c_str(), nullptr, nullptr), 0); });
    EXPECT_NE(log.find("sample_rate=16000"), std::string::npos) << log;

    // An explicit configuration wins over the default one.
    tts_cleanup();
    const std::string other = voice_path("single.onnx.json");
    log = capture_stderr([&] { EXPECT_EQ(tts_load_model(model.c_str(), other.c_str(), nullptr), 0); });
    EXPECT_NE(log.find("sample_rate=22050"), std::string::npos) << log;
}

TEST_F(VoiceTest, MissingConfigurationFailsBeforeTouchingTheDependencies) {
    const std::string model = voice_path("single.onnx");
    const std::string config = dir_.file("nope.json");
    std::string log = capture_stderr([&] { EXPECT_EQ(tts_load_model(model.c_str(), config.c_str(), nullptr), -1); });
    EXPECT_EQ(log, "Cannot open config: " + config + "\nFailed to parse model config: " + config + "\n");
    // eSpeak NG was not started.
    int32_t out[8];
    // When tests share a process, this holds only if the cleanup after earlier tests shuts down
    // eSpeak NG as well as the model.
    log = capture_stderr([&] { EXPECT_EQ(phonemize_text("en-us", "a", out, 8), -1); });
    EXPECT_EQ(log, "espeak-ng not initialized\n");
    EXPECT_EQ(speak("Hello.", -1, 1.0f), -1);
    EXPECT_EQ(log_, "No model loaded\n");
}

TEST_F(VoiceTest, BrokenModelFailsAndAGoodOneLoadsAfterIt) {
    const std::string bad = voice_path("not_a_model.onnx");
    std::string log = capture_stderr([&] { EXPECT_EQ(tts_load_model(bad.c_str(), nullptr, nullptr), -1); });
    const size_t loading = log.find("Loading ONNX model: " + bad + "\n");
    EXPECT_NE(loading, std::string::npos) << log;
    // Searching from the loading message checks the order too: the runtime's error must come after
    // it. If that message is missing, the search starts at npos and fails as well.
    EXPECT_NE(log.find("ONNX Runtime error: ", loading), std::string::npos) << log;
    EXPECT_EQ(speak("Hello.", -1, 1.0f), -1);
    EXPECT_EQ(log_, "No model loaded\n");

    // Without a cleanup in between: what the failed attempt made is released, not leaked.
    load("single");
    EXPECT_EQ(speak("Hello.", -1, 1.0f), 0) << log_;
}

TEST_F(VoiceTest, CleanupIsSafeAnyTimeAndAllowsAReload) {
    tts_cleanup();
    tts_cleanup();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Rounds 0 and 2 load the multi-speaker voice and use speaker 1; round 1 loads the
        // single-speaker one, which needs -1. Switching voices would show state left over from the
        // previous load.
        load(round % 2 ? "single" : "multi");
        EXPECT_EQ(speak("Hello.", round % 2 ? -1 : 1, 1.0f), 0) << log_;
        tts_cleanup();
        tts_cleanup();
        EXPECT_EQ(speak("Hello.", -1, 1.0f), -1);
        EXPECT_EQ(log_, "No model loaded\n");
    }
}
