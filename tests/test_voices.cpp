// SPDX-License-Identifier: GPL-3.0-or-later
// The generated test and demo voices, run straight through the ONNX Runtime C API with the
// session settings the engine uses. Other tests rely on the shapes and values pinned here.
#include "ort_util.h"
#include "test_util.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using ort_util::declared;
using ort_util::Feed;
using ort_util::ort;
using ort_util::OrtDeleter;
using ort_util::OrtPtr;
using ort_util::Output;
using ort_util::run;
using ort_util::status_message;
using ort_util::TensorInfo;

// One environment for the whole program, released before the runtime's own statics go.
OrtEnv *g_env = nullptr;
// Holds g_env for the whole run: googletest calls SetUp before the first test and TearDown after
// the last, so every open_voice call in a test finds the environment ready. Sessions are local to
// their tests and are gone before it is released.
class OrtEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        // A fatal failure here makes googletest skip the tests, so none of them runs with an
        // environment that could not be created.
        ASSERT_EQ(status_message(ort()->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "test_voices", &g_env)),
                  "");
    }
    void TearDown() override {
        OrtDeleter()(g_env);
        g_env = nullptr;
    }
};
// Registered during static initialisation, which comes before the tests are run. Googletest takes
// ownership of the object, so nothing here may delete it.
testing::Environment *const g_env_registration =
    testing::AddGlobalTestEnvironment(new OrtEnvironment);

// The session settings the engine uses.
std::string engine_settings(OrtSessionOptions *options) {
    // An empty string stands for success throughout. Each later setting is applied only while the
    // error is still empty, so the message returned is that of the first call that failed.
    const OrtApi *api = ort();
    std::string error = status_message(api->SetSessionGraphOptimizationLevel(options, ORT_DISABLE_ALL));
    if (error.empty())
        error = status_message(api->DisableCpuMemArena(options));
    if (error.empty())
        error = status_message(api->DisableMemPattern(options));
    return error;
}

// Creates a session as the engine does; on failure returns null and the message in `error`.
OrtPtr<OrtSession> open_voice(const std::string &name, std::string *error) {
    // The name has no extension and may hold a folder, as in "demo/demo". Each call opens a new
    // session with engine_settings applied to its options.
    return ort_util::open_session(g_env, test_util::voice_path(name + ".onnx"), error, engine_settings);
}

// Largest absolute value in the half-open range [from, to), cut off at the end of the data. An
// empty range gives 0. A NaN sample is passed over, because fmax returns its other argument, so
// this cannot be used to detect one.
double peak(const std::vector<double> &values, size_t from = 0, size_t to = SIZE_MAX) {
    double p = 0;
    for (size_t i = from; i < values.size() && i < to; i++)
        p = std::fmax(p, std::fabs(values[i]));
    return p;
}

// Shapes are compared as text so that a mismatch prints readably, such as "[1, 1, 448]". A scalar,
// having no dimensions, gives "[]".
std::string shape_text(const std::vector<int64_t> &shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); i++)
        s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

// Opens and runs a voice; fails the test on any error.
#define RUN_VOICE(out, name, feed)                                                               \
    std::string open_error_;                                                                     \
    OrtPtr<OrtSession> session_ = open_voice(name, &open_error_);                                \
    ASSERT_TRUE(session_) << name << ": " << open_error_;                                        \
    Output out = run(session_.get(), feed);                                                      \
    ASSERT_EQ(out.error, "") << name

// Must equal the number of ids in a default Feed, since the expected shapes below are built from
// it: 64 samples per id make 448 for "single".
constexpr int64_t kN = 7;  // the default feed's id count
constexpr double kPi = 3.14159265358979323846;

// --- What every voice declares, and the shape it returns ---------------------------------

struct VoiceCase {
    const char *name;
    // Whether the model declares a fourth input, "sid". It decides both the expected input list
    // and whether the contract test feeds a speaker.
    bool sid;
    ONNXTensorElementDataType type;
    // Its length is also the rank expected of the declared output, so an empty list means a scalar
    // of rank 0.
    std::vector<int64_t> shape;  // for the default feed of 7 ids
};

// Googletest finds this by argument-dependent lookup and uses it to name the case in failure
// messages, in place of a dump of its bytes.
void PrintTo(const VoiceCase &c, std::ostream *os) { *os << c.name; }

constexpr auto kFloat = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;

// Also the list of configurations checked by VoiceConfig, so a voice added here needs an
// .onnx.json file too. The echo lengths count the extra values returned after the ids: 7 ids,
// their length and three scales make 11, and the speaker makes 12.
const VoiceCase kVoices[] = {
    {"single", false, kFloat, {1, 1, 64 * kN}},
    {"multi", true, kFloat, {1, 1, 64 * kN}},
    {"echo", false, kFloat, {1, 1, kN + 4}},
    {"echo_sid", true, kFloat, {1, 1, kN + 5}},
    {"echo_scales", false, kFloat, {1, 1, kN + 4}},
    {"shape_n", false, kFloat, {16 * kN}},
    {"shape_1_n", false, kFloat, {1, 16 * kN}},
    {"empty", false, kFloat, {1, 1, 0}},
    {"peak", false, kFloat, {1, 1, 5}},
    {"negpeak", false, kFloat, {1, 1, 4}},
    {"quiet", false, kFloat, {1, 1, 3}},
    {"zeros", false, kFloat, {1, 1, 8}},
    {"nan", false, kFloat, {1, 1, 4}},
    {"inf", false, kFloat, {1, 1, 3}},
    {"duration", false, kFloat, {1, 1, 24000}},
    {"output_double", false, ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE, {1, 1, 16 * kN}},
    {"output_int16", false, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16, {1, 1, 16 * kN}},
    {"shape_2_0_5", false, kFloat, {2, 0, 5}},
    {"scalar_output", false, kFloat, {}},
    {"demo/demo", false, kFloat, {1, 1, 1323 * kN}},
};

class VoiceContract : public testing::TestWithParam<VoiceCase> {};

TEST_P(VoiceContract, DeclaresTheModelInputsAndReturnsItsShape) {
    const VoiceCase &c = GetParam();
    std::string error;
    OrtPtr<OrtSession> session = open_voice(c.name, &error);
    ASSERT_TRUE(session) << c.name << ": " << error;

    // The flag chooses the side of the model: false lists inputs, true lists outputs. The order is
    // checked as well as the names, since entries are compared by index.
    std::vector<TensorInfo> inputs = declared(session.get(), false);
    std::vector<TensorInfo> want = {{"input", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, 2},
                                    {"input_lengths", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, 1},
                                    {"scales", kFloat, 1}};
    if (c.sid)
        want.push_back({"sid", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, 1});
    // Fatal, because the loop below indexes both lists by the size of the expected one.
    ASSERT_EQ(inputs.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(inputs[i].name, want[i].name) << "input " << i;
        EXPECT_EQ(inputs[i].type, want[i].type) << want[i].name;
        EXPECT_EQ(inputs[i].rank, want[i].rank) << want[i].name;
    }
    std::vector<TensorInfo> outputs = declared(session.get(), true);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].name, "output");
    EXPECT_EQ(outputs[0].type, c.type);
    EXPECT_EQ(outputs[0].rank, c.shape.size());

    // Every input fed, as the engine does, even those that the graph leaves unused.
    Feed feed;
    // Set only for voices that declare the input; the others run with no speaker at all.
    if (c.sid)
        feed.sid = 1;
    Output out = run(session.get(), feed);
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.type, c.type);
    // The shape is compared, not just the sample count: {1, 1, 0} and {2, 0, 5} both hold no
    // samples but are different results.
    EXPECT_EQ(shape_text(out.shape), shape_text(c.shape));
}

INSTANTIATE_TEST_SUITE_P(Voice, VoiceContract, testing::ValuesIn(kVoices),
                         [](const testing::TestParamInfo<VoiceCase> &info) {
                             // Googletest allows only letters, digits and underscores in a
                             // parameter name, so the slash in "demo/demo" has to go.
                             std::string name = info.param.name;
                             return name == "demo/demo" ? std::string("demo") : name;
                         });

TEST(VoiceLoad, TextInsteadOfAModelFailsWithAMessage) {
    std::string error;
    OrtPtr<OrtSession> session = open_voice("not_a_model", &error);
    EXPECT_FALSE(session);
    EXPECT_NE(error, "");
}

// The session itself opens without trouble; it is the run without a speaker that has to report an
// error.
TEST(VoiceLoad, MultiSpeakerVoiceRequiresTheSpeaker) {
    std::string error;
    OrtPtr<OrtSession> session = open_voice("multi", &error);
    ASSERT_TRUE(session) << error;
    EXPECT_NE(run(session.get(), Feed{}).error, "");
}

// --- Fixed waveforms -------------------------------------------------------------------------

struct FixedCase {
    const char *name;
    std::vector<double> values;
};

void PrintTo(const FixedCase &c, std::ostream *os) { *os << c.name; }

class VoiceFixed : public testing::TestWithParam<FixedCase> {};

TEST_P(VoiceFixed, GivesItsSamplesWhateverTheInput) {
    const FixedCase &c = GetParam();
    // Two feeds that differ in both ids and length show that neither the samples nor their number
    // depend on the input.
    for (std::vector<int64_t> ids : {std::vector<int64_t>{1, 0, 2}, std::vector<int64_t>{5}}) {
        Feed feed;
        feed.ids = ids;
        // The macro declares its session, error string and output in the current scope, so it can
        // appear once per scope, and its assertions return from the enclosing function. Here each
        // pass of the loop opens a new session.
        RUN_VOICE(out, c.name, feed);
        // Guards the indexing below, and for the voices with no samples it is the whole check.
        ASSERT_EQ(out.values.size(), c.values.size()) << "ids " << ids.size();
        for (size_t i = 0; i < c.values.size(); i++) {
            SCOPED_TRACE("sample " + std::to_string(i));
            // NaN never equals itself, so it needs its own test; infinity compares equal and takes
            // the other branch. There the expected value is first narrowed to float, because 0.1
            // as a double differs from 0.1f widened back to double.
            if (std::isnan(c.values[i]))
                EXPECT_TRUE(std::isnan(out.values[i])) << out.values[i];
            else
                EXPECT_EQ(out.values[i], static_cast<double>(static_cast<float>(c.values[i])));
        }
    }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(Voice, VoiceFixed,
                         testing::Values(FixedCase{"peak", {0.1, -0.05, 0.25, -0.2, 0.0}},
                                         FixedCase{"negpeak", {0.1, -0.25, 0.2, -0.1}},
                                         FixedCase{"quiet", {0.005, -0.002, 0.001}},
                                         FixedCase{"zeros", std::vector<double>(8, 0.0)},
                                         FixedCase{"nan", {0.5, kNaN, -0.25, 0.1}},
                                         FixedCase{"inf", {0.5, kInf, -0.25}},
                                         FixedCase{"scalar_output", {0.5}},
                                         FixedCase{"empty", {}},
                                         FixedCase{"shape_2_0_5", {}}),
                         [](const testing::TestParamInfo<FixedCase> &info) {
                             return std::string(info.param.name);
                         });

// --- Echo voices: exactly what was fed ---------------------------------------------------

TEST(VoiceEcho, ReturnsIdsLengthScalesAndSpeaker) {
    struct Case {
        const char *name;
        std::vector<int64_t> ids;
        std::optional<int64_t> sid;
    } cases[] = {
        {"echo", {1, 0, 10, 0, 11, 0, 2}, std::nullopt},
        {"echo", {42}, std::nullopt},
        {"echo_scales", {1, 0, 2}, std::nullopt},
        {"echo_sid", {1, 0, 10, 0, 2}, 3},
        {"echo_sid", {7}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(c.ids.size()) + " ids");
        Feed feed;
        feed.ids = c.ids;
        // These scales are exact in binary, as are the small ids, so the echoed values can be
        // compared for equality with no tolerance.
        feed.scales[0] = 0.25f;
        feed.scales[1] = 1.5f;
        feed.scales[2] = 0.125f;
        feed.sid = c.sid;
        RUN_VOICE(out, c.name, feed);
        // Builds the expected order: ids, their count, the three scales, then the speaker if there
        // is one. For ids {7} and speaker 0 that is 7, 1, 0.25, 1.5, 0.125, 0.
        std::vector<double> want(c.ids.begin(), c.ids.end());
        want.push_back(static_cast<double>(c.ids.size()));
        want.insert(want.end(), {0.25, 1.5, 0.125});
        if (c.sid)
            want.push_back(static_cast<double>(*c.sid));
        EXPECT_EQ(out.values, want);
    }
}

// --- Voices whose samples follow the ids --------------------------------------------------

// single: 64 samples per id, 0.3 sin(2 pi f k / 64) with f = ((id + 7 sid) mod 31) + 1 (sid
// 0 for single); shape voices: 16 per id, 0.25 sin(2 pi f k / 16) with f = (id mod 7) + 1.
std::vector<double> tones(const std::vector<int64_t> &ids, int per_id, int modulus,
                          double amplitude, int64_t sid = 0) {
    std::vector<double> w;
    for (int64_t id : ids) {
        // The remainder is taken twice because C++ gives a negative one for a negative id: with
        // modulus 31, -3 stays -3, becomes 28 after adding 31, and gives f = 29. The result lies
        // between 1 and the modulus, so no id is silent through f = 0.
        int64_t f = ((id + 7 * sid) % modulus + modulus) % modulus + 1;
        for (int k = 0; k < per_id; k++)
            w.push_back(amplitude * std::sin(2 * kPi * static_cast<double>(f * k) / per_id));
    }
    return w;
}

// The assertions return from this helper only, not from the calling test, which carries on. Within
// the helper the first bad sample ends the comparison, so one shifted tone does not print hundreds
// of failures.
void expect_near_all(const std::vector<double> &got, const std::vector<double> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        ASSERT_NEAR(got[i], want[i], 1e-5) << "sample " << i;
}

TEST(VoiceTones, FollowTheIdsWithAKnownPeak) {
    struct Case {
        const char *name;
        int per_id, modulus;
        double amplitude;
        std::optional<int64_t> sid;
    } cases[] = {
        {"single", 64, 31, 0.3, std::nullopt},
        {"multi", 64, 31, 0.3, 0},
        {"multi", 64, 31, 0.3, 3},
        {"shape_n", 16, 7, 0.25, std::nullopt},
        {"shape_1_n", 16, 7, 0.25, std::nullopt},
        {"output_double", 16, 7, 0.25, std::nullopt},
    };
    // Covers the edges of the id mapping: with modulus 31 and speaker 0, 30 gives the highest f of
    // 31, 31 wraps to 1, 51 gives 21, and -3 tests the negative case.
    const std::vector<int64_t> ids = {1, 0, 10, 0, 11, 0, 2, 30, 31, 51, -3};
    for (const Case &c : cases) {
        // The -1 is only a label for cases without a speaker; the expected tones use 0 for them.
        SCOPED_TRACE(std::string(c.name) + " sid " + std::to_string(c.sid.value_or(-1)));
        Feed feed;
        feed.ids = ids;
        feed.sid = c.sid;
        RUN_VOICE(out, c.name, feed);
        expect_near_all(out.values, tones(ids, c.per_id, c.modulus, c.amplitude, c.sid.value_or(0)));
        // Every id's stretch reaches the peak, so a normaliser sees the same gain throughout.
        for (size_t p = 0; p < ids.size(); p++)
            EXPECT_NEAR(peak(out.values, p * c.per_id, (p + 1) * c.per_id), c.amplitude, 1e-6)
                << "id " << ids[p];
    }
}

TEST(VoiceTones, Int16OutputIsTheShortToneScaled) {
    Feed feed;
    RUN_VOICE(out, "output_int16", feed);
    // The tone peaks at 0.25, so the scaled samples reach 2000. The tolerance of one whole unit
    // lets the conversion to integer round or truncate.
    std::vector<double> want = tones(feed.ids, 16, 7, 0.25);
    ASSERT_EQ(out.values.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_NEAR(out.values[i], want[i] * 8000.0, 1.0) << "sample " << i;
}

TEST(VoiceTones, SpeakerChangesTheMultiVoice) {
    std::string error;
    OrtPtr<OrtSession> session = open_voice("multi", &error);
    ASSERT_TRUE(session) << error;
    Feed feed;
    std::vector<std::vector<double>> by_speaker;
    // Speakers 0 to 3 shift each id by 0, 7, 14 and 21. These differ modulo 31, so every pair of
    // speakers must give different samples for the same ids.
    for (int64_t sid = 0; sid < 4; sid++) {
        feed.sid = sid;
        Output out = run(session.get(), feed);
        ASSERT_EQ(out.error, "") << "sid " << sid;
        for (size_t other = 0; other < by_speaker.size(); other++)
            EXPECT_NE(out.values, by_speaker[other]) << "sid " << sid << " vs " << other;
        by_speaker.push_back(out.values);
    }
    // Speaker 2 is run again after speaker 3 on the same session, which shows that an earlier run
    // leaves nothing behind that alters a later one.
    feed.sid = 2;
    EXPECT_EQ(run(session.get(), feed).values, by_speaker[2]) << "same speaker, same samples";
}

TEST(VoiceTones, DurationIsOneAndAHalfSecondsAt16k) {
    Feed feed;
    RUN_VOICE(out, "duration", feed);
    ASSERT_EQ(out.values.size(), 24000u);
    EXPECT_NEAR(peak(out.values), 0.5, 1e-5);
    EXPECT_NEAR(out.values[10], 0.5, 1e-5);  // 400 Hz: a quarter period is 10 samples
}

// --- The demo voice ------------------------------------------------------------------------

constexpr size_t kDemoPerId = 1323;  // 0.06 s at 22050 Hz

TEST(VoiceDemo, LengthFollowsTheLengthScale) {
    // Samples per id follow 1323 times the length scale, held between 1 and 44100. Zero, negative
    // and NaN scales all fall to a single sample, and 1e30 stops at 44100, which is two seconds
    // per id at 22050 Hz.
    struct Case {
        float length_scale;
        size_t per_id;
    } cases[] = {
        {1.0f, kDemoPerId}, {2.0f, 2 * kDemoPerId}, {0.5f, 662},  // round(661.5)
        {0.0f, 1}, {-1.0f, 1}, {std::nanf(""), 1}, {1e30f, 44100},
    };
    std::string error;
    OrtPtr<OrtSession> session = open_voice("demo/demo", &error);
    ASSERT_TRUE(session) << error;
    for (const Case &c : cases) {
        Feed feed;
        feed.scales[1] = c.length_scale;
        Output out = run(session.get(), feed);
        ASSERT_EQ(out.error, "") << "length scale " << c.length_scale;
        EXPECT_EQ(shape_text(out.shape), shape_text({1, 1, static_cast<int64_t>(c.per_id * feed.ids.size())}))
            << "length scale " << c.length_scale;
    }
}

TEST(VoiceDemo, PadIsSilentAndPhonemesSound) {
    std::string error;
    OrtPtr<OrtSession> session = open_voice("demo/demo", &error);
    ASSERT_TRUE(session) << error;
    for (float noise_scale : {0.0f, 0.667f}) {
        SCOPED_TRACE("noise scale " + std::to_string(noise_scale));
        Feed feed;
        feed.scales[0] = noise_scale;
        Output out = run(session.get(), feed);
        ASSERT_EQ(out.error, "");
        // Fatal, because the fade checks below index the samples directly.
        ASSERT_EQ(out.values.size(), kDemoPerId * feed.ids.size());
        for (size_t p = 0; p < feed.ids.size(); p++) {
            double p_peak = peak(out.values, p * kDemoPerId, (p + 1) * kDemoPerId);
            // Id 0 is the pad. It is compared with exactly zero at both noise scales, so noise
            // must not leak into the pauses.
            if (feed.ids[p] == 0) {
                EXPECT_EQ(p_peak, 0.0) << "pad at " << p;
            } else {
                EXPECT_GT(p_peak, 0.25) << "id " << feed.ids[p];
                // Without noise the tone may reach 0.3 plus a rounding margin; with noise the
                // limit is raised to 0.45.
                EXPECT_LT(p_peak, noise_scale == 0 ? 0.3 + 1e-6 : 0.45) << "id " << feed.ids[p];
                // Faded in and out: each tone starts and ends near zero.
                EXPECT_LT(std::fabs(out.values[p * kDemoPerId]), 0.01);
                EXPECT_LT(std::fabs(out.values[(p + 1) * kDemoPerId - 1]), 0.01);
            }
        }
    }
}

// --- Configurations -------------------------------------------------------------------------

TEST(VoiceConfig, EveryConfigurationIsJsonWithTheSpecialSymbols) {
    // Checked by the system Python's json module, which is independent of our reader.
    std::string files;
    for (const VoiceCase &c : kVoices)
        files += " '" + test_util::voice_path(std::string(c.name) + ".onnx.json") + "'";
    // This configuration has to be valid even though the model beside it does not load.
    files += " '" + test_util::voice_path("not_a_model.onnx.json") + "'";
    // Prints one line per file. The ids of all symbols, flattened and sorted, must equal 0 to
    // num_symbols - 1, so each id is used once with no gaps. A missing key or bad JSON raises an
    // exception, which gives a non-zero exit status.
    const char *script =
        "import json, sys\n"
        "for path in sys.argv[1:]:\n"
        "    c = json.load(open(path, encoding='utf-8'))\n"
        "    m = c['phoneme_id_map']\n"
        "    ids = sorted(i for v in m.values() for i in v)\n"
        "    print(path.rsplit('/', 1)[-1], m['_'], m['^'], m['$'], m[' '],\n"
        "          ids == list(range(c['num_symbols'])), c['audio']['sample_rate'],\n"
        "          c['espeak']['voice'], c['num_speakers'],\n"
        "          ' '.join(str(c['inference'][k]) for k in ('noise_scale', 'length_scale', 'noise_w')))\n";
    test_util::TempDir dir;
    test_util::write_file(dir.file("check.py"), script);
    // Starts as a failure, so a status that was never filled in cannot pass for success.
    int status = -1;
    std::string printed =
        test_util::run_output("/usr/bin/python3 '" + dir.file("check.py") + "'" + files, &status);
    ASSERT_EQ(status, 0) << printed;

    std::istringstream lines(printed);
    std::string line;
    size_t seen = 0;
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        seen++;
        std::string file = line.substr(0, line.find(' '));
        std::string rate = file == "duration.onnx.json" ? "16000" : "22050";
        // "echo_sid" takes a speaker input yet its configuration states one speaker; only "multi"
        // states four.
        std::string speakers = file == "multi.onnx.json" ? "4" : "1";
        // Python prints a JSON 1.0 as "1.0" and a JSON 1 as "1", so the text comparison also pins
        // how the number is written: "echo" has the decimal form, most others the integer.
        std::string scales = file == "echo_scales.onnx.json" ? "0.25 1.5 0.125"
                             : file == "echo.onnx.json"      ? "0.667 1.0 0.8"
                                                             : "0.667 1 0.8";
        EXPECT_EQ(line, file + " [0] [1] [2] [3] True " + rate + " en-us " + speakers + " " + scales);
    }
    // The loop checks only the lines it gets, so the count is needed to catch missing ones: 20
    // voices and "not_a_model" make 21.
    EXPECT_EQ(seen, std::size(kVoices) + 1);
}

} // namespace
