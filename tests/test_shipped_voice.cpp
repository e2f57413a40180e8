// SPDX-License-Identifier: GPL-3.0-or-later
// The committed demo voice, voices/en-us.onnx: the contract the engine relies on (inputs,
// output, the empty text, every scale), run straight through the ONNX Runtime C API, and
// the voice spoken through the library.
#include "brimlark.h"
#include "ort_util.h"
#include "test_util.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using ort_util::declared;
using ort_util::Feed;
using ort_util::ort;
using ort_util::OrtPtr;
using ort_util::Output;
using ort_util::status_message;
using ort_util::TensorInfo;

// The source tree's voices/, beside this file's directory.
std::string shipped(const std::string &suffix) {
    const std::string source = __FILE__;
    return source.substr(0, source.find_last_of('/')) + "/../voices/en-us.onnx" + suffix;
}

std::string two_threads(OrtSessionOptions *options) {
    return status_message(ort()->SetIntraOpNumThreads(options, 2));
}

// One environment and one session for the program: loading the voice is the slow part.
class ShippedVoice : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        OrtEnv *env = nullptr;
        load_error_ = status_message(ort()->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "shipped", &env));
        env_.reset(env);
        if (load_error_.empty())
            session_ = ort_util::open_session(env_.get(), shipped(""), &load_error_, two_threads);
    }
    static void TearDownTestSuite() {
        session_.reset();
        env_.reset();
    }
    void SetUp() override { ASSERT_TRUE(session_) << shipped("") << ": " << load_error_; }

    static OrtPtr<OrtEnv> env_;
    static OrtPtr<OrtSession> session_;
    static std::string load_error_;
};
OrtPtr<OrtEnv> ShippedVoice::env_;
OrtPtr<OrtSession> ShippedVoice::session_;
std::string ShippedVoice::load_error_;

// One run of the model on `ids` with the given scales.
Output run(OrtSession *session, std::vector<int64_t> ids, const float (&scales)[3]) {
    Feed feed;
    feed.ids = std::move(ids);
    std::copy(std::begin(scales), std::end(scales), feed.scales);
    return ort_util::run(session, feed);
}

voice_config load_config() {
    static voice_config cfg;  // large: not on the stack
    EXPECT_EQ(parse_model_config(shipped(".json").c_str(), &cfg), 0) << shipped(".json");
    return cfg;
}

// The ids the engine feeds for a text, through the library's own phonemizer and map.
std::vector<int64_t> ids_for(const char *text) {
    static voice_config cfg;
    cfg = load_config();
    EXPECT_EQ(phonemize_init(nullptr), 0);
    const test_util::engine_feed feed = test_util::engine_ids(cfg, text);
    EXPECT_GE(feed.phonemes, 0) << text;
    return feed.ids;
}

double peak(const std::vector<double> &v) {
    double p = 0;
    for (double x : v)
        p = std::max(p, std::fabs(x));
    return p;
}

bool all_finite(const std::vector<double> &v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

constexpr float kDefaults[3] = {0.667f, 1.0f, 0.8f};
constexpr int kRate = 22050;
const char *const kSentence = "The quick brown fox jumps over the lazy dog.";

TEST_F(ShippedVoice, DeclaresTheEngineInputsAndOneFloatOutput) {
    const std::vector<TensorInfo> want = {{"input", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, 2},
                                          {"input_lengths", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, 1},
                                          {"scales", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 1}};
    const std::vector<TensorInfo> inputs = declared(session_.get(), false);
    ASSERT_EQ(inputs.size(), 3u) << "a single-speaker voice declares input, input_lengths, scales";
    const std::vector<TensorInfo> outputs = declared(session_.get(), true);
    ASSERT_EQ(outputs.size(), 1u);
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(inputs[i].name, want[i].name) << "input " << i;
        EXPECT_EQ(inputs[i].type, want[i].type) << want[i].name;
        EXPECT_EQ(inputs[i].rank, want[i].rank) << want[i].name;
    }
    EXPECT_EQ(outputs[0].name, "output");
    EXPECT_EQ(outputs[0].type, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}

TEST_F(ShippedVoice, EmptyTextGivesAShortQuietWaveform) {
    const std::vector<int64_t> ids = ids_for("");
    voice_config cfg = load_config();
    int64_t start = -1, pad = -1, end = -1;
    ASSERT_EQ(lookup_phoneme_ids(&cfg, '^', &start, 1), 1);
    ASSERT_EQ(lookup_phoneme_ids(&cfg, '_', &pad, 1), 1);
    ASSERT_EQ(lookup_phoneme_ids(&cfg, '$', &end, 1), 1);
    ASSERT_EQ(ids, (std::vector<int64_t>{start, pad, end}));

    Output empty = run(session_.get(), ids, kDefaults);
    ASSERT_EQ(empty.error, "");
    ASSERT_FALSE(empty.shape.empty());
    EXPECT_EQ(empty.shape.back(), static_cast<int64_t>(empty.values.size()));
    EXPECT_GT(empty.values.size(), 0u) << "the engine needs at least one sample";
    EXPECT_LT(empty.values.size(), static_cast<size_t>(kRate / 2)) << "half a second of nothing";
    EXPECT_TRUE(all_finite(empty.values));

    Output speech = run(session_.get(), ids_for(kSentence), kDefaults);
    ASSERT_EQ(speech.error, "");
    EXPECT_LT(peak(empty.values), 0.25 * peak(speech.values))
        << "the empty text is far quieter than speech";
}

// Every scale the engine may feed: the output stays finite and speech-like, and its length
// follows the length scale (the second value) alone.
TEST_F(ShippedVoice, EveryScaleGivesFiniteSpeechOfTheScaledLength) {
    const std::vector<int64_t> ids = ids_for(kSentence);
    Output base = run(session_.get(), ids, kDefaults);
    ASSERT_EQ(base.error, "");
    const double seconds = static_cast<double>(base.values.size()) / kRate;
    EXPECT_GT(seconds, 1.5) << "nine words";
    EXPECT_LT(seconds, 5.0) << "nine words";

    struct Case {
        float scales[3];
        double length_ratio;  // expected output length over the default's
    };
    const Case cases[] = {
        // length scale
        {{0.667f, 0.8f, 0.8f}, 0.8},
        {{0.667f, 1.5f, 0.8f}, 1.5},
        {{0.667f, 3.0f, 0.8f}, 3.0},
        {{0.667f, 0.25f, 0.8f}, 0.25},
        // noise scale: the noise excitation, not the timing
        {{0.0f, 1.0f, 0.8f}, 1.0},
        {{1.0f, 1.0f, 0.8f}, 1.0},
        {{2.0f, 1.0f, 0.8f}, 1.0},
        // noise width: at most a slight jitter of the durations
        {{0.667f, 1.0f, 0.0f}, 1.0},
        {{0.667f, 1.0f, 1.0f}, 1.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "scales " << c.scales[0] << ", " << c.scales[1]
                                        << ", " << c.scales[2]);
        Output out = run(session_.get(), ids, c.scales);
        ASSERT_EQ(out.error, "");
        EXPECT_TRUE(all_finite(out.values));
        const double ratio = static_cast<double>(out.values.size()) / base.values.size();
        EXPECT_NEAR(ratio, c.length_ratio, 0.1 * c.length_ratio + 0.02);
        EXPECT_GT(peak(out.values), 0.0);
    }
}

TEST_F(ShippedVoice, NoiseScaleSetsTheNoiseAndNothingElse) {
    const std::vector<int64_t> ids = ids_for("Six fish.");
    const float silent[3] = {0.0f, 1.0f, 0.8f};
    const float noisy[3] = {1.0f, 1.0f, 0.8f};
    Output quiet = run(session_.get(), ids, silent);
    Output loud = run(session_.get(), ids, noisy);
    ASSERT_EQ(quiet.error, "");
    ASSERT_EQ(loud.error, "");
    ASSERT_EQ(quiet.values.size(), loud.values.size());
    double quiet_energy = 0, loud_energy = 0;
    for (size_t i = 0; i < quiet.values.size(); i++) {
        quiet_energy += quiet.values[i] * quiet.values[i];
        loud_energy += loud.values[i] * loud.values[i];
    }
    EXPECT_GT(loud_energy, 1.2 * quiet_energy) << "the fricatives of \"six fish\" are noise";
}

// The noise comes from fixed tables inside the graph: the same feed, the same samples.
TEST_F(ShippedVoice, IsDeterministic) {
    const std::vector<int64_t> ids = ids_for(kSentence);
    Output first = run(session_.get(), ids, kDefaults);
    Output second = run(session_.get(), ids, kDefaults);
    ASSERT_EQ(first.error, "");
    ASSERT_EQ(second.error, "");
    EXPECT_EQ(first.values, second.values);
}

// Every phoneme eSpeak NG writes for varied English has an id: an unmapped one would be
// dropped without a word, and the voice would mumble past it.
TEST_F(ShippedVoice, MapsEveryPhonemeOfVariedEnglish) {
    voice_config cfg = load_config();
    EXPECT_STREQ(cfg.voice, "en-us");
    EXPECT_EQ(cfg.sample_rate, kRate);
    const char *texts[] = {
        kSentence,
        "Judge Gwendolyn's azure vase was measured: 1,234.5 cm, on 3 June 2024.",
        "Thoughtful children enjoyed the zoo's bright yellow oysters and shrimp.",
        "Dr. Wright isn't sure whether the boy's pleasure or the cat's hunger is bigger.",
    };
    ASSERT_EQ(phonemize_init(nullptr), 0);
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        std::vector<int32_t> phonemes(MAX_SYNTH_PHONEMES);
        const int n = phonemize_text(cfg.voice, text, phonemes.data(), MAX_SYNTH_PHONEMES);
        ASSERT_GT(n, 0);
        for (int i = 0; i < n; i++) {
            int64_t id = -1;
            EXPECT_EQ(lookup_phoneme_ids(&cfg, phonemes[i], &id, 1), 1)
                << "code point U+" << std::hex << phonemes[i];
        }
    }
}

// Through the engine, as a host calls it: a WAV at the voice's rate, about as long as
// the sentence takes to say, with sound in most of it.
TEST(ShippedVoiceEngine, SpeaksASentenceToAWavFile) {
    ASSERT_EQ(tts_load_model(shipped("").c_str(), nullptr, nullptr), 0);
    const std::string path = testing::TempDir() + "shipped_voice.wav";
    ASSERT_EQ(tts_to_file("Hello world.", path.c_str(), -1, 1.0f), 0);
    tts_cleanup();
    float *raw = nullptr;
    size_t count = 0;
    int rate = 0;
    ASSERT_EQ(wav_read_float(path.c_str(), &raw, &count, &rate), 0);
    std::unique_ptr<float, decltype(&std::free)> samples(raw, &std::free);
    std::remove(path.c_str());
    EXPECT_EQ(rate, kRate);
    EXPECT_GT(count, static_cast<size_t>(kRate / 2));
    EXPECT_LT(count, static_cast<size_t>(2 * kRate));
    // Share of 10 ms windows within 30 dB of the loudest one: speech, not a click or a beep.
    const size_t window = kRate / 100;
    std::vector<double> energy;
    for (size_t at = 0; at + window <= count; at += window) {
        double e = 0;
        for (size_t i = at; i < at + window; i++)
            e += double(raw[i]) * raw[i];
        energy.push_back(e);
    }
    ASSERT_FALSE(energy.empty());
    const double loudest = *std::max_element(energy.begin(), energy.end());
    const auto sounding = std::count_if(energy.begin(), energy.end(),
                                        [&](double e) { return e > loudest * 1e-3; });
    EXPECT_GT(static_cast<double>(sounding) / energy.size(), 0.5);
}

} // namespace
