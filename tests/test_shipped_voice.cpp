// SPDX-License-Identifier: GPL-3.0-or-later
// The committed voices (voices/*.onnx): the contract the engine relies on (inputs, output,
// the frames each id lasts, the empty text, every scale, speakers), run straight through the
// ONNX Runtime C API, and each voice spoken through the library.
#include "brimlark.h"
#include "ort_util.h"
#include "voice_config.h"
#include "test_util.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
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

// Every committed voice, with what its configuration must say and texts whose phonemes
// cover its language: each sound, stress and length mark eSpeak NG writes for it.
struct Shipped {
    const char *stem;      // voices/STEM.onnx
    const char *language;  // its eSpeak NG voice
    std::vector<const char *> speakers;  // names of a multi-speaker voice, in id order
    const char *fricatives;  // a short text whose sounds are mostly noise
    std::vector<const char *> texts;
};

void PrintTo(const Shipped &voice, std::ostream *out) { *out << voice.stem; }

const std::vector<Shipped> &shipped_voices() {
    static const std::vector<Shipped> voices = {
        {"en-us", "en-us", {}, "Six fish.",
         {"The quick brown fox jumps over the lazy dog.",
          "Judge Gwendolyn's azure vase was measured: 1,234.5 cm, on 3 June 2024.",
          "Thoughtful children enjoyed the zoo's bright yellow oysters and shrimp.",
          "Dr. Wright isn't sure whether the boy's pleasure or the cat's hunger is bigger."}},
        {"en-us-multi", "en-us", {"slt", "kal", "ked", "flite-awb"}, "Six fish.",
         {"The quick brown fox jumps over the lazy dog.",
          "Judge Gwendolyn's azure vase was measured: 1,234.5 cm, on 3 June 2024.",
          "Thoughtful children enjoyed the zoo's bright yellow oysters and shrimp.",
          "Dr. Wright isn't sure whether the boy's pleasure or the cat's hunger is bigger."}},
        {"ca", "ca", {}, "Sis fesols.",
         {"El veí de la cantonada ha comprat quatre taronges i un pa de pessic.",
          "Jove xef, porti whisky amb quinze glaçons d'hidrogen, coi!",
          "Què vols dir amb això? L'església és a prop del riu, però el camí és llarg.",
          "Els nens juguen al jardí mentre la mare fa la truita de patates."}},
        {"cs", "cs", {}, "Šest šišek.",
         {"Příliš žluťoučký kůň úpěl ďábelské ódy.",
          "Dědeček řekl, že v úterý půjdeme do města na trh.",
          "Hřebec ve výběhu bručel, když se mu chtělo žrát.",
          "Ještě včera jsme se dívali na hvězdy nad horami."}},
        {"fi", "fi", {}, "Sisko sössöttää.",
         {"Wieniläinen sioux'ta puhuva ökyzombie diggaa Åsan roquefort-tacoja.",
          "Fahrenheit ja Celsius yrjösivät Åsan backgammon-peliin, Volkswagenissa, daiquirin "
          "ja ZX81:n yhteisvaikutuksesta.",
          "Onko huomenna aikaa tulla kylään? Kello on jo yli kahdeksan.",
          "Tuuli puhalsi mereltä, ja lapset juoksivat rannalla iloisina."}},
        {"it", "it", {}, "Sei sassi.",
         {"Quel vituperabile xenofobo zelante assaggia il whisky ed esclama alleluja.",
          "Gli gnocchi sono già pronti, ma la zuppa è ancora troppo calda.",
          "Perché non vieni con noi al mare questa estate?",
          "Il cielo sopra la città era grigio e pieno di nuvole."}},
        {"ru", "ru", {}, "Шесть шишек.",
         {"Съешь же ещё этих мягких французских булок, да выпей чаю.",
          "В чащах юга жил бы цитрус? Да, но фальшивый экземпляр!",
          "Эх, чужак, общий съём цен шляп — вдрызг!",
          "Вечером мы гуляли по набережной и смотрели на корабли."}},
    };
    return voices;
}

std::string voice_name(const testing::TestParamInfo<Shipped> &info) {
    std::string name = info.param.stem;
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

// The source tree's voices/, beside this file's directory.
std::string shipped_path(const Shipped &voice, const std::string &suffix = "") {
    const std::string source = __FILE__;
    return source.substr(0, source.find_last_of('/')) + "/../voices/" + voice.stem + ".onnx" +
           suffix;
}

// The configuration's "audio": {"hop_length": H}, the samples of one frame of the
// "durations" output, as the library reads it; 0 when it says none.
int64_t hop_length(const Shipped &voice) {
    auto cfg = std::make_unique<voice_config>();
    voice_metadata meta;
    if (read_voice_configuration(shipped_path(voice, ".json").c_str(), cfg.get(), &meta) != 0)
        return 0;
    return meta.hop_length;
}

// Both outputs of one run: the waveform and the frames each id lasts.
struct Timed {
    std::string error;
    std::vector<float> samples;
    ONNXTensorElementDataType durations_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::vector<int64_t> durations_shape;
    std::vector<int64_t> durations;
};

// A voice with several speakers is fed `speaker` as its sid.
Timed run_timed(OrtSession *session, std::vector<int64_t> ids, const float (&scales)[3],
                bool has_sid, int64_t speaker) {
    const OrtApi *api = ort();
    Timed out;
    OrtMemoryInfo *raw_memory = nullptr;
    out.error = status_message(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_memory));
    OrtPtr<OrtMemoryInfo> memory(raw_memory);
    if (!out.error.empty())
        return out;
    int64_t length = static_cast<int64_t>(ids.size());
    int64_t sid = speaker;
    float feed_scales[3] = {scales[0], scales[1], scales[2]};
    const int64_t ids_shape[] = {1, length};
    const int64_t one[] = {1};
    const int64_t three[] = {3};
    const char *names[] = {"input", "input_lengths", "scales", "sid"};
    OrtValue *raw[4] = {};
    out.error = status_message(api->CreateTensorWithDataAsOrtValue(
        memory.get(), ids.data(), ids.size() * sizeof(int64_t), ids_shape, 2,
        ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &raw[0]));
    if (out.error.empty())
        out.error = status_message(api->CreateTensorWithDataAsOrtValue(
            memory.get(), &length, sizeof length, one, 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &raw[1]));
    if (out.error.empty())
        out.error = status_message(api->CreateTensorWithDataAsOrtValue(
            memory.get(), feed_scales, sizeof feed_scales, three, 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
            &raw[2]));
    if (out.error.empty())
        out.error = status_message(api->CreateTensorWithDataAsOrtValue(
            memory.get(), &sid, sizeof sid, one, 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &raw[3]));
    OrtPtr<OrtValue> inputs[4] = {OrtPtr<OrtValue>(raw[0]), OrtPtr<OrtValue>(raw[1]),
                                  OrtPtr<OrtValue>(raw[2]), OrtPtr<OrtValue>(raw[3])};
    if (!out.error.empty())
        return out;
    const char *output_names[] = {"output", "durations"};
    OrtValue *raw_outputs[2] = {};
    out.error = status_message(api->Run(session, nullptr, names, raw, has_sid ? 4 : 3,
                                        output_names, 2, raw_outputs));
    OrtPtr<OrtValue> samples(raw_outputs[0]), durations(raw_outputs[1]);
    if (!out.error.empty())
        return out;
    ort_util::Tensor output, frames;
    out.error = ort_util::read_tensor(samples.get(), &output);
    if (out.error.empty())
        out.error = ort_util::read_tensor(durations.get(), &frames);
    if (!out.error.empty())
        return out;
    out.samples.assign(static_cast<float *>(output.data), static_cast<float *>(output.data) + output.count);
    out.durations_type = frames.type;
    out.durations_shape = frames.shape;
    if (out.durations_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
        out.error = "durations are not int64";
        return out;
    }
    const auto *frame_counts = static_cast<int64_t *>(frames.data);
    out.durations.assign(frame_counts, frame_counts + frames.count);
    return out;
}

std::string two_threads(OrtSessionOptions *options) {
    return status_message(ort()->SetIntraOpNumThreads(options, 2));
}

// One environment for the program and one session per voice: loading is the slow part.
class ShippedVoice : public testing::TestWithParam<Shipped> {
  protected:
    static void SetUpTestSuite() {
        OrtEnv *env = nullptr;
        env_error_ = status_message(ort()->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "shipped", &env));
        env_.reset(env);
    }
    static void TearDownTestSuite() {
        sessions_.clear();
        env_.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(env_) << env_error_;
        auto &slot = sessions_[GetParam().stem];
        if (!slot) {
            std::string error;
            slot = ort_util::open_session(env_.get(), shipped_path(GetParam()), &error, two_threads);
            ASSERT_TRUE(slot) << shipped_path(GetParam()) << ": " << error;
        }
        session_ = slot.get();
        ASSERT_EQ(parse_model_config(shipped_path(GetParam(), ".json").c_str(), &config()), 0)
            << shipped_path(GetParam(), ".json");
        ASSERT_EQ(phonemize_init(nullptr), 0);
    }

    // Large: not on the stack.
    static voice_config &config() {
        static voice_config cfg;
        return cfg;
    }

    // The ids the engine feeds for a text, through the library's own phonemizer and map.
    static std::vector<int64_t> ids_for(const char *text) {
        const test_util::engine_feed feed = test_util::engine_ids(config(), text);
        EXPECT_GE(feed.phonemes, 0) << text;
        return feed.ids;
    }

    // One run of the model on `ids` with the given scales (speaker 0 of a multi-speaker voice).
    Output run(std::vector<int64_t> ids, const float (&scales)[3], int64_t speaker = 0) const {
        Feed feed;
        feed.ids = std::move(ids);
        std::copy(std::begin(scales), std::end(scales), feed.scales);
        if (!GetParam().speakers.empty())
            feed.sid = speaker;
        return ort_util::run(session_, feed);
    }

    const char *sentence() const { return GetParam().texts.front(); }

    static OrtPtr<OrtEnv> env_;
    static std::string env_error_;
    static std::map<std::string, OrtPtr<OrtSession>> sessions_;
    OrtSession *session_ = nullptr;
};
OrtPtr<OrtEnv> ShippedVoice::env_;
std::string ShippedVoice::env_error_;
std::map<std::string, OrtPtr<OrtSession>> ShippedVoice::sessions_;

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

TEST_P(ShippedVoice, DeclaresTheEngineInputsTheWaveformAndDurations) {
    std::vector<TensorInfo> want = {{"input", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, 2},
                                    {"input_lengths", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, 1},
                                    {"scales", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 1}};
    if (!GetParam().speakers.empty())
        want.push_back({"sid", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, 1});
    const std::vector<TensorInfo> inputs = declared(session_, false);
    ASSERT_EQ(inputs.size(), want.size())
        << "input, input_lengths, scales, and sid for a voice with several speakers";
    const std::vector<TensorInfo> outputs = declared(session_, true);
    ASSERT_EQ(outputs.size(), 2u) << "output, and durations for the word timings";
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(inputs[i].name, want[i].name) << "input " << i;
        EXPECT_EQ(inputs[i].type, want[i].type) << want[i].name;
        EXPECT_EQ(inputs[i].rank, want[i].rank) << want[i].name;
    }
    EXPECT_EQ(outputs[0].name, "output");
    EXPECT_EQ(outputs[0].type, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    EXPECT_EQ(outputs[1].name, "durations");
    EXPECT_EQ(outputs[1].type, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
    EXPECT_EQ(outputs[1].rank, 2u);
}

// "durations" times the very samples of "output": one count per id fed, none negative,
// and their sum in frames of the configuration's hop_length is the waveform but for its
// one closing frame, at every length scale, for every speaker, and for the empty text.
// The waveform read beside them is the one read alone.
TEST_P(ShippedVoice, DurationsTimeTheWaveformFrameByFrame) {
    const int64_t hop = hop_length(GetParam());
    ASSERT_EQ(hop, 256) << shipped_path(GetParam(), ".json") << ": audio.hop_length";
    const size_t n_speakers = std::max<size_t>(1, GetParam().speakers.size());
    const float scales[][3] = {{0.667f, 1.0f, 0.8f}, {0.667f, 0.8f, 0.8f}, {0.667f, 1.5f, 0.8f},
                               {0.0f, 3.0f, 0.0f}};
    for (const char *text : {sentence(), GetParam().texts.back(), ""}) {
        const std::vector<int64_t> ids = ids_for(text);
        for (const auto &scale : scales) {
            for (size_t speaker = 0; speaker < n_speakers; speaker++) {
                SCOPED_TRACE(testing::Message() << '"' << text << "\" length scale " << scale[1]
                                                << " speaker " << speaker);
                Timed timed = run_timed(session_, ids, scale, !GetParam().speakers.empty(),
                                        static_cast<int64_t>(speaker));
                ASSERT_EQ(timed.error, "");
                ASSERT_EQ(timed.durations_shape, (std::vector<int64_t>{1, static_cast<int64_t>(ids.size())}));
                int64_t frames = 0;
                for (int64_t d : timed.durations) {
                    EXPECT_GE(d, 0);
                    frames += d;
                }
                EXPECT_EQ(static_cast<int64_t>(timed.samples.size()), (frames + 1) * hop);
                if (text[0] != '\0') {
                    EXPECT_GT(frames, 0);
                }
                Output alone = run(ids, scale, static_cast<int64_t>(speaker));
                ASSERT_EQ(alone.error, "");
                EXPECT_EQ(alone.values, std::vector<double>(timed.samples.begin(), timed.samples.end()));
            }
        }
    }
}

TEST_P(ShippedVoice, EmptyTextGivesAShortQuietWaveform) {
    const std::vector<int64_t> ids = ids_for("");
    int64_t start = -1, pad = -1, end = -1;
    ASSERT_EQ(lookup_phoneme_ids(&config(), '^', &start, 1), 1);
    ASSERT_EQ(lookup_phoneme_ids(&config(), '_', &pad, 1), 1);
    ASSERT_EQ(lookup_phoneme_ids(&config(), '$', &end, 1), 1);
    ASSERT_EQ(ids, (std::vector<int64_t>{start, pad, end}));

    Output empty = run(ids, kDefaults);
    ASSERT_EQ(empty.error, "");
    ASSERT_FALSE(empty.shape.empty());
    EXPECT_EQ(empty.shape.back(), static_cast<int64_t>(empty.values.size()));
    EXPECT_GT(empty.values.size(), 0u) << "the engine needs at least one sample";
    EXPECT_LT(empty.values.size(), static_cast<size_t>(kRate / 2)) << "half a second of nothing";
    EXPECT_TRUE(all_finite(empty.values));

    Output speech = run(ids_for(sentence()), kDefaults);
    ASSERT_EQ(speech.error, "");
    EXPECT_LT(peak(empty.values), 0.25 * peak(speech.values))
        << "the empty text is far quieter than speech";
}

// Every scale the engine may feed: the output stays finite and speech-like, and its length
// follows the length scale (the second value) alone.
TEST_P(ShippedVoice, EveryScaleGivesFiniteSpeechOfTheScaledLength) {
    const std::vector<int64_t> ids = ids_for(sentence());
    Output base = run(ids, kDefaults);
    ASSERT_EQ(base.error, "");
    const double seconds = static_cast<double>(base.values.size()) / kRate;
    EXPECT_GT(seconds, 1.5) << "a sentence of several words";
    EXPECT_LT(seconds, 6.0) << "a sentence of several words";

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
        Output out = run(ids, c.scales);
        ASSERT_EQ(out.error, "");
        EXPECT_TRUE(all_finite(out.values));
        const double ratio = static_cast<double>(out.values.size()) / base.values.size();
        EXPECT_NEAR(ratio, c.length_ratio, 0.1 * c.length_ratio + 0.02);
        EXPECT_GT(peak(out.values), 0.0);
    }
}

TEST_P(ShippedVoice, NoiseScaleSetsTheNoiseAndNothingElse) {
    const std::vector<int64_t> ids = ids_for(GetParam().fricatives);
    const float silent[3] = {0.0f, 1.0f, 0.8f};
    const float noisy[3] = {1.0f, 1.0f, 0.8f};
    Output quiet = run(ids, silent);
    Output loud = run(ids, noisy);
    ASSERT_EQ(quiet.error, "");
    ASSERT_EQ(loud.error, "");
    ASSERT_EQ(quiet.values.size(), loud.values.size());
    double quiet_energy = 0, loud_energy = 0;
    for (size_t i = 0; i < quiet.values.size(); i++) {
        quiet_energy += quiet.values[i] * quiet.values[i];
        loud_energy += loud.values[i] * loud.values[i];
    }
    EXPECT_GT(loud_energy, 1.2 * quiet_energy) << "fricatives are noise: " << GetParam().fricatives;
}

// The noise comes from fixed tables inside the graph: the same feed, the same samples.
TEST_P(ShippedVoice, IsDeterministic) {
    const std::vector<int64_t> ids = ids_for(sentence());
    Output first = run(ids, kDefaults);
    Output second = run(ids, kDefaults);
    ASSERT_EQ(first.error, "");
    ASSERT_EQ(second.error, "");
    EXPECT_EQ(first.values, second.values);
}

// Every phoneme eSpeak NG writes for varied text of the voice's language has an id: an
// unmapped one would be dropped without a word, and the voice would mumble past it.
TEST_P(ShippedVoice, MapsEveryPhonemeOfVariedTextOfItsLanguage) {
    EXPECT_STREQ(config().voice, GetParam().language);
    EXPECT_EQ(config().sample_rate, kRate);
    for (const char *text : GetParam().texts) {
        SCOPED_TRACE(text);
        std::vector<int32_t> phonemes(MAX_SYNTH_PHONEMES);
        const int n = phonemize_text(config().voice, text, phonemes.data(), MAX_SYNTH_PHONEMES);
        ASSERT_GT(n, 0);
        for (int i = 0; i < n; i++) {
            int64_t id = -1;
            EXPECT_EQ(lookup_phoneme_ids(&config(), phonemes[i], &id, 1), 1)
                << "code point U+" << std::hex << phonemes[i];
        }
    }
}

// Through the object interface, as a host calls it: the configuration's language and
// speakers, every speaker found by its name, and each one a voice of its own.
TEST_P(ShippedVoice, NamesItsLanguageAndSpeakers) {
    brimlark_voice *voice = brimlark_voice_load(shipped_path(GetParam()).c_str(), nullptr);
    ASSERT_NE(voice, nullptr) << brimlark_last_error();
    std::unique_ptr<brimlark_voice, decltype(&brimlark_voice_free)> owner(voice, &brimlark_voice_free);
    brimlark_voice_info info{};
    ASSERT_EQ(brimlark_voice_get_info(voice, &info), BRIMLARK_OK);
    EXPECT_STREQ(info.language, GetParam().language);
    EXPECT_EQ(info.sample_rate, kRate);
    const std::vector<const char *> &speakers = GetParam().speakers;
    EXPECT_EQ(info.num_speakers, speakers.empty() ? 1 : static_cast<int32_t>(speakers.size()));
    EXPECT_EQ(info.has_speaker_input != 0, !speakers.empty());
    std::vector<std::vector<double>> heard;
    for (size_t n = 0; n < speakers.size(); n++) {
        SCOPED_TRACE(speakers[n]);
        EXPECT_EQ(brimlark_voice_speaker_id(voice, speakers[n]), static_cast<int32_t>(n));
        Output out = run(ids_for(sentence()), kDefaults, static_cast<int64_t>(n));
        ASSERT_EQ(out.error, "");
        for (const std::vector<double> &other : heard)
            EXPECT_NE(out.values, other) << "two speakers with the same samples";
        heard.push_back(out.values);
    }
    EXPECT_LT(brimlark_voice_speaker_id(voice, "no such speaker"), 0);
}

INSTANTIATE_TEST_SUITE_P(Voices, ShippedVoice, testing::ValuesIn(shipped_voices()), voice_name);

// Through the classic engine, as a host calls it: a WAV at the voice's rate, about as
// long as the sentence takes to say, with sound in most of it.
TEST(ShippedVoiceEngine, SpeaksASentenceToAWavFile) {
    for (const Shipped &shipped : shipped_voices()) {
        SCOPED_TRACE(shipped.stem);
        ASSERT_EQ(tts_load_model(shipped_path(shipped).c_str(), nullptr, nullptr), 0);
        const std::string path = testing::TempDir() + "shipped_voice.wav";
        ASSERT_EQ(tts_to_file(shipped.texts.front(), path.c_str(), shipped.speakers.empty() ? -1 : 0,
                              1.0f),
                  0);
        tts_cleanup();
        float *raw = nullptr;
        size_t count = 0;
        int rate = 0;
        ASSERT_EQ(wav_read_float(path.c_str(), &raw, &count, &rate), 0);
        std::unique_ptr<float, decltype(&std::free)> samples(raw, &std::free);
        std::remove(path.c_str());
        EXPECT_EQ(rate, kRate);
        EXPECT_GT(count, static_cast<size_t>(kRate));
        EXPECT_LT(count, static_cast<size_t>(8 * kRate));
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
}

} // namespace
