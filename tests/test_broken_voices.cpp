// SPDX-License-Identifier: GPL-3.0-or-later
// Damaged voices: models and configurations that are broken in one way each, and models cut
// short or with bytes flipped. Every one is refused with a message at load or at speak (or,
// where the design accepts it, speaks into a complete file), nothing crashes, and a good
// voice loads and speaks right after it.
#include "brimlark.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using test_util::capture_stderr;
using test_util::complete_wav;
using test_util::file_exists;
using test_util::read_file;
using test_util::TempDir;
using test_util::voice_path;
using test_util::write_file;

namespace {

enum class Outcome { refused_at_load, refused_at_speak, speaks };

const char *outcome_name(Outcome o) {
    switch (o) {
    case Outcome::refused_at_load:
        return "refused at load";
    case Outcome::refused_at_speak:
        return "refused at speak";
    case Outcome::speaks:
        return "speaks";
    }
    return "?";
}

const char *const kText = "Hi there, hello.";

// Loads `model` with `config` (paths under the voice directory) and speaks kText into
// `out`. Whatever happens, a failure has come with a message and left no file, and a
// success has written a complete one. The voice stays loaded for the caller to release.
Outcome load_and_speak(const std::string &model, const std::string &config, int speaker,
                       const std::string &out, std::string *log) {
    int rc = -1;
    *log = capture_stderr([&] { rc = tts_load_model(model.c_str(), config.c_str(), nullptr); });
    if (rc != 0) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(log->find("Model loaded successfully."), std::string::npos) << *log;
        std::string spoke = capture_stderr([&] { EXPECT_EQ(tts_to_file(kText, out.c_str(), -1, 1.0f), -1); });
        EXPECT_EQ(spoke, "No model loaded\n");
        EXPECT_FALSE(file_exists(out));
        return Outcome::refused_at_load;
    }
    *log = capture_stderr([&] { rc = tts_to_file(kText, out.c_str(), speaker, 1.0f); });
    if (rc != 0) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(log->find("Wrote "), std::string::npos) << *log;
        EXPECT_FALSE(file_exists(out)) << *log;
        return Outcome::refused_at_speak;
    }
    EXPECT_TRUE(complete_wav(out)) << *log;
    return Outcome::speaks;
}

// A good voice loads (after whatever the last attempt left behind, without a cleanup in
// between) and speaks a complete file.
void expect_good_voice_speaks(const TempDir &dir) {
    const std::string out = dir.file("good.wav");
    ASSERT_TRUE(test_util::load_test_voice("single"));
    int rc = -1;
    const std::string log = capture_stderr([&] { rc = tts_to_file("Hello.", out.c_str(), -1, 1.0f); });
    EXPECT_EQ(rc, 0) << log;
    EXPECT_TRUE(complete_wav(out)) << log;
    tts_cleanup();
    std::remove(out.c_str());
}

struct BrokenVoice {
    const char *model;  // under the voice directory
    const char *config; // under the voice directory
    int speaker;
    Outcome outcome;
    const char *message; // the start of the line that tells what is wrong, or a part of it
    const char *detail;  // null, or what else that line names (the runtime words the rest)
};

// The line of `log` that holds `message`, or "" if none does.
std::string line_with(const std::string &log, const std::string &message) {
    const size_t at = log.find(message);
    if (at == std::string::npos)
        return "";
    const size_t start = log.rfind('\n', at);
    const size_t begin = start == std::string::npos ? 0 : start + 1;
    return log.substr(begin, log.find('\n', at) - begin);
}

class BrokenVoices : public testing::Test {
  protected:
    void TearDown() override { tts_cleanup(); }

    void run(const BrokenVoice &c) {
        SCOPED_TRACE(std::string(c.model) + " with " + c.config);
        const std::string out = dir_.file("broken.wav");
        std::string log;
        const Outcome got = load_and_speak(voice_path(c.model), voice_path(c.config), c.speaker, out, &log);
        EXPECT_EQ(outcome_name(got), std::string(outcome_name(c.outcome))) << log;
        const std::string line = line_with(log, c.message);
        EXPECT_NE(line, "") << "expected \"" << c.message << "\" in:\n" << log;
        if (c.detail != nullptr) {
            EXPECT_NE(line.find(c.detail), std::string::npos) << "expected \"" << c.detail << "\" in: " << line;
        }
        std::remove(out.c_str());
        if (got != Outcome::refused_at_load)
            tts_cleanup(); // a failed load is followed by the good one without a cleanup
        expect_good_voice_speaks(dir_);
    }

    TempDir dir_;
};

constexpr Outcome kLoad = Outcome::refused_at_load;
constexpr Outcome kSpeak = Outcome::refused_at_speak;

TEST_F(BrokenVoices, DamagedConfigurations) {
    const char *const parse = "Failed to parse model config: ";
    const char *const no_ids = "Phoneme ID conversion failed\n";
    const BrokenVoice cases[] = {
        // No configuration to read, or none that is an object.
        {"single.onnx", "broken/no_such_config.json", -1, kLoad, "Cannot open config: ", "no_such_config.json"},
        {"single.onnx", "broken/config_directory.json", -1, kLoad, "Cannot read config: ", "not a regular file"},
        {"single.onnx", "broken/config_empty.json", -1, kLoad, parse, "config_empty.json"},
        {"single.onnx", "broken/config_whitespace.json", -1, kLoad, parse, "config_whitespace.json"},
        {"single.onnx", "broken/config_array.json", -1, kLoad, parse, "config_array.json"},
        {"single.onnx", "broken/config_string.json", -1, kLoad, parse, "config_string.json"},
        {"single.onnx", "broken/config_bom.json", -1, kLoad, parse, "config_bom.json"},
        // Read leniently up to the damage, which leaves no phoneme ids.
        {"single.onnx", "broken/config_cut_after_brace.json", -1, kSpeak, no_ids, nullptr},
        {"single.onnx", "broken/config_cut_in_audio.json", -1, kSpeak, no_ids, nullptr},
        {"single.onnx", "broken/config_cut_in_first_entry.json", -1, kSpeak, no_ids, nullptr},
        {"single.onnx", "broken/config_nul_before_map.json", -1, kSpeak, no_ids, nullptr},
        {"single.onnx", "broken/map_empty.json", -1, kSpeak, no_ids, nullptr},
        {"single.onnx", "broken/map_no_ids.json", -1, kSpeak, no_ids, nullptr},
        {"single.onnx", "broken/map_not_object.json", -1, kSpeak, no_ids, nullptr},
        {"single.onnx", "broken/voice_not_string.json", -1, kSpeak, no_ids, nullptr},
        // Sample rates that no WAV file can carry: refused before a file is made.
        {"single.onnx", "broken/sample_rate_zero.json", -1, kSpeak, "invalid sample rate 0\n", nullptr},
        {"single.onnx", "broken/sample_rate_negative.json", -1, kSpeak, "invalid sample rate -22050\n", nullptr},
        {"single.onnx", "broken/sample_rate_string.json", -1, kSpeak, "invalid sample rate 0\n", nullptr},
        {"single.onnx", "broken/sample_rate_wraps_to_zero.json", -1, kSpeak, "invalid sample rate 0\n", nullptr},
        // An eSpeak NG voice that does not exist.
        {"single.onnx", "broken/voice_unknown.json", -1, kSpeak, "Failed to set espeak voice: xx-brimlark-none\n", nullptr},
    };
    for (const BrokenVoice &c : cases)
        run(c);
}

TEST_F(BrokenVoices, DamagedModels) {
    const char *const good = "single.onnx.json";
    const char *const ort = "ONNX Runtime error: ";
    const BrokenVoice cases[] = {
        // The runtime cannot load these.
        {"broken/no_such_model.onnx", good, -1, kLoad, ort, "no_such_model.onnx"},
        {"broken/model_directory.onnx", good, -1, kLoad, ort, "model_directory.onnx"},
        {"broken/model_empty.onnx", good, -1, kLoad, ort, "model_empty.onnx"},
        {"broken/model_garbage.onnx", good, -1, kLoad, ort, "model_garbage.onnx"},
        {"broken/unknown_operator.onnx", good, -1, kLoad, ort, "BrimlarkNoSuchOperator"},
        {"broken/opset_unsupported.onnx", good, -1, kLoad, ort, "999"},
        {"broken/ir_version_unsupported.onnx", good, -1, kLoad, ort, "99"},
        {"broken/missing_weights.onnx", good, -1, kLoad, ort, "missing_weights.bin"},
        // They load, but the engine's tensors do not fit them.
        {"broken/no_input.onnx", good, -1, kSpeak, ort, "input"},
        {"broken/no_scales.onnx", good, -1, kSpeak, ort, "scales"},
        {"broken/no_output.onnx", good, -1, kSpeak, ort, "output"},
        {"broken/input_float32.onnx", good, -1, kSpeak, ort, "tensor(float)"},
        {"broken/input_int32.onnx", good, -1, kSpeak, ort, "tensor(int32)"},
        {"broken/input_rank1.onnx", good, -1, kSpeak, ort, "input"},
        {"broken/input_rank3.onnx", good, -1, kSpeak, ort, "input"},
        {"broken/scales_shape2.onnx", good, -1, kSpeak, ort, "scales"},
        {"broken/scales_int64.onnx", good, -1, kSpeak, ort, "tensor(int64)"},
        {"broken/needs_sid.onnx", good, -1, kSpeak, ort, "sid"},
        {"broken/extra_input.onnx", good, -1, kSpeak, ort, "noise"},
        {"broken/output_sequence.onnx", good, -1, kSpeak, ort, nullptr},
        // They fail while they run.
        {"broken/run_fails.onnx", good, -1, kSpeak, ort, "4097"},
        {"broken/id_beyond_table.onnx", good, -1, kSpeak, ort, "Gather"},
        // A good voice asked for a speaker that it has no input for.
        {"single.onnx", good, 0, kSpeak, ort, "sid"},
    };
    for (const BrokenVoice &c : cases)
        run(c);
}

// The id mapping frames the ids only with what the map has: a map without "^", "_" and "$"
// gives the phonemes' ids alone, and the voice speaks. The echo voice shows what it was fed.
TEST_F(BrokenVoices, MapWithoutFrameSymbolsSpeaksTheBareIds) {
    const std::string config = voice_path("broken/map_without_frame.json");
    const std::string model = voice_path("echo.onnx");
    const std::string out = dir_.file("bare.wav");
    std::string log;
    ASSERT_EQ(outcome_name(load_and_speak(model, config, -1, out, &log)), std::string("speaks")) << log;

    static voice_config cfg;
    ASSERT_EQ(parse_model_config(config.c_str(), &cfg), 0);
    std::vector<int32_t> phonemes(MAX_SYNTH_PHONEMES);
    const int n = phonemize_text(cfg.voice, kText, phonemes.data(), MAX_SYNTH_PHONEMES);
    ASSERT_GT(n, 0);
    size_t mapped = 0;
    for (int i = 0; i < n; ++i) {
        int64_t ids[MAX_IDS_PER_PHONEME];
        mapped += lookup_phoneme_ids(&cfg, phonemes[i], ids, MAX_IDS_PER_PHONEME) > 0 ? 1 : 0;
    }
    ASSERT_GT(mapped, 0u);
    // echo returns the ids, their count and the three scales: no pad, start or end id.
    EXPECT_NE(log.find("Phoneme IDs: " + std::to_string(mapped) + "\n"), std::string::npos) << log;
    EXPECT_EQ(read_file(out).size(), 44 + 2 * (mapped + 4));
    tts_cleanup();
    expect_good_voice_speaks(dir_);
}

// --- Models damaged byte by byte -----------------------------------------------------------

// The lines with which the engine and its modules refuse a voice.
bool names_a_fault(const std::string &log) {
    for (const char *line : {"ONNX Runtime error: ", "Model output has", "Model output's last dimension",
                             "Phoneme ID conversion failed", "Failed to write WAV file",
                             "Out of memory"})
        if (log.find(line) != std::string::npos)
            return true;
    return false;
}

struct Tally {
    int at_load = 0;
    int at_speak = 0;
    int spoke = 0;
};

// Every variant of the good model that `damage` makes, loaded with the good configuration.
template <typename Damage>
void try_variants(const TempDir &dir, size_t count, Damage damage, const char *what) {
    const std::string config = voice_path("single.onnx.json");
    const std::string model = dir.file("damaged.onnx");
    const std::string out = dir.file("damaged.wav");
    Tally tally;
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(std::string(what) + " " + std::to_string(i));
        write_file(model, damage(i));
        std::string log;
        switch (load_and_speak(model, config, -1, out, &log)) {
        case Outcome::refused_at_load:
            ++tally.at_load;
            EXPECT_NE(log.find("ONNX Runtime error: "), std::string::npos) << log;
            break;
        case Outcome::refused_at_speak:
            ++tally.at_speak;
            EXPECT_TRUE(names_a_fault(log)) << log;
            tts_cleanup();
            break;
        case Outcome::speaks:
            ++tally.spoke;
            tts_cleanup();
            break;
        }
        std::remove(out.c_str());
        expect_good_voice_speaks(dir);
        if (testing::Test::HasFatalFailure())
            break;
    }
    std::printf("%s: %zu variants, %d refused at load, %d refused at speak, %d spoke\n", what, count,
                tally.at_load, tally.at_speak, tally.spoke);
}

// Cuts and flips at a spread of places across the file (every byte would only repeat the
// same few outcomes, each costing a session). The last byte is always among the cuts.
std::vector<size_t> spread(size_t size, size_t stride, size_t first) {
    std::vector<size_t> at;
    for (size_t i = first; i < size; i += stride)
        at.push_back(i);
    return at;
}

TEST(DamagedModelBytes, CutShort) {
    TempDir dir;
    const std::string good = read_file(voice_path("single.onnx"));
    ASSERT_GT(good.size(), 100u);
    std::vector<size_t> lengths = spread(good.size(), 7, 0);
    lengths.push_back(good.size() - 1);
    try_variants(dir, lengths.size(), [&](size_t i) { return good.substr(0, lengths[i]); },
                 "model cut short");
}

TEST(DamagedModelBytes, BytesFlipped) {
    TempDir dir;
    const std::string good = read_file(voice_path("single.onnx"));
    ASSERT_GT(good.size(), 100u);
    // All bits of a byte, and only its lowest: a length, tag or id one off.
    const struct {
        unsigned char mask;
        size_t first;
    } flips[] = {{0xFF, 0}, {0x01, 2}};
    for (const auto &f : flips) {
        const std::vector<size_t> at = spread(good.size(), 5, f.first);
        const std::string what = "model with a byte xor " + std::to_string(f.mask);
        try_variants(dir, at.size(), [&](size_t i) {
            std::string bytes = good;
            bytes[at[i]] = static_cast<char>(bytes[at[i]] ^ f.mask);
            return bytes;
        }, what.c_str());
    }
}

} // namespace
