// SPDX-License-Identifier: GPL-3.0-or-later
// The object interface: voices, synthesis sentence by sentence, buffers and WAV files,
// threads, logging and errors. The echo voices make the exact ids visible: their output is
// the ids, the id count, the three scales (and the speaker).
#include "brimlark.h"
#include "test_util.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using test_util::capture_stderr;
using test_util::read_file;
using test_util::TempDir;
using test_util::voice_ids;
using test_util::voice_ptr;
using test_util::voice_path;

namespace {

// EXPECT is used because ASSERT cannot return from a function that has a result. After a failed
// load the test therefore goes on with a null pointer, with the library's reason already reported.
voice_ptr load(const char *name, const brimlark_voice_params *params = nullptr) {
    voice_ptr v(brimlark_voice_load(voice_path(std::string(name) + ".onnx").c_str(), params));
    EXPECT_NE(v, nullptr) << name << ": " << brimlark_last_error();
    return v;
}

// Holds copies rather than pointers, so a test can examine the chunks after the synthesis call has
// returned.
struct Chunk {
    std::vector<int16_t> samples; // without the leading silence
    size_t silence = 0;
    int32_t index = 0;
    std::string text; // the span of the text it speaks
};

// The status starts at -1 and is overwritten by the library's result; the chunks stay in the order
// the callback received them.
struct Outcome {
    int status = -1;
    std::vector<Chunk> chunks;
};

// The state handed to the callback through its user pointer. text must be the very string given to
// the synthesis call, because chunk offsets are counted from its start.
struct Collector {
    const char *text;
    Outcome *run;
    int stop_after = -1; // chunks to take before asking to stop; -1: all
};

// sample_count includes the leading silence: with silence_count 4410 and sample_count 5000, the
// last 590 samples are speech. A nonzero result asks the library to stop.
int collect(const brimlark_chunk *c, void *user) {
    auto *col = static_cast<Collector *>(user);
    Chunk chunk;
    chunk.silence = c->silence_count;
    chunk.samples.assign(c->samples + c->silence_count, c->samples + c->sample_count);
    // Silence is dropped from the stored samples, so this is the one place where it is checked to
    // be zeros.
    for (size_t i = 0; i < c->silence_count; ++i)
        EXPECT_EQ(c->samples[i], 0);
    chunk.index = c->index;
    chunk.text.assign(col->text + c->text_offset, c->text_length);
    col->run->chunks.push_back(std::move(chunk));
    // The test comes after the push, so the chunk in hand is kept: with stop_after 2 the first
    // chunk returns 0 and the second returns 1. The cast to int keeps a stop_after of -1 from
    // becoming a huge unsigned number in the comparison.
    return col->stop_after >= 0 && static_cast<int>(col->run->chunks.size()) >= col->stop_after;
}

// Runs one synthesis with collect as the callback. Null params select the library's defaults, and
// the default stop_after of -1 lets the whole text through.
Outcome synthesize(brimlark_voice *voice, const char *text, const brimlark_synth_params *params = nullptr,
               int stop_after = -1) {
    Outcome run;
    // col points at the local run, which is enough because the callback's last use of it comes
    // before the synthesis call returns.
    Collector col{text, &run, stop_after};
    run.status = brimlark_synthesize(voice, text, params, collect, &col);
    return run;
}

// What an echo voice speaks for ids: the values it was fed, peak-normalised to -1 dBFS.
std::vector<int16_t> echo(const std::vector<int64_t> &ids, std::vector<float> tail) {
    std::vector<float> fed(ids.begin(), ids.end());
    fed.push_back(static_cast<float>(ids.size()));
    fed.insert(fed.end(), tail.begin(), tail.end());
    return test_util::normalised(fed, -1.0f);
}

// Strips spaces, tabs and newlines at both ends, so that a chunk's span can be compared with the
// bare sentence.
std::string trimmed(const std::string &s) {
    const size_t b = s.find_first_not_of(" \t\n");
    const size_t e = s.find_last_not_of(" \t\n");
    // Text of white space alone has no first character to keep and gives an empty string.
    // Otherwise both ends are included: in "  Bye.  " b is 2 and e is 5, so 4 characters are
    // taken.
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

} // namespace

// --- Loading and describing voices --------------------------------------------------------

TEST(VoiceLoad, FailuresReturnNullWithTheirReason) {
    TempDir dir;
    brimlark_voice_params bad_data = brimlark_voice_default_params();
    bad_data.espeak_data_path = "/nonexistent/espeak-data";
    brimlark_voice_params bad_threads = brimlark_voice_default_params();
    bad_threads.inference_threads = -1;
    brimlark_voice_params missing_config = brimlark_voice_default_params();
    missing_config.config_path = "/nonexistent/echo.json";
    const std::string array_json = dir.file("array.json");
    test_util::write_file(array_json, "[1, 2]");
    brimlark_voice_params array_config = brimlark_voice_default_params();
    array_config.config_path = array_json.c_str();
    struct Case {
        std::string model;
        const brimlark_voice_params *params;
        std::string reason;
    } cases[] = {
        // The missing file is named, not the configuration that would be beside it.
        {voice_path("missing.onnx"), nullptr, "brimlark_voice_load: cannot open the model " +
                                                  voice_path("missing.onnx") + ": No such file or directory"},
        {voice_path("echo.onnx"), &missing_config, "Cannot open config: /nonexistent/echo.json"},
        {voice_path("echo.onnx"), &array_config, "Failed to parse model config: "},
        {voice_path("not_a_model.onnx"), nullptr, "ONNX Runtime error: "},
        {voice_path("echo.onnx"), &bad_data, "espeak-ng data path is not a directory"},
        {voice_path("echo.onnx"), &bad_threads, "inference threads"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        brimlark_voice *v = nullptr;
        const std::string log = capture_stderr([&] { v = brimlark_voice_load(c.model.c_str(), c.params); });
        EXPECT_EQ(v, nullptr);
        EXPECT_NE(std::string(brimlark_last_error()).find(c.reason), std::string::npos)
            << brimlark_last_error();
        // One line for one failure: the reader's reason is not followed by a line of its own.
        EXPECT_EQ(log, std::string(brimlark_last_error()) + "\n");
    }
    EXPECT_EQ(brimlark_voice_load(nullptr, nullptr), nullptr);
    // Nothing of the failures stays running: a good voice loads after them.
    voice_ptr v = load("echo");
}

TEST(VoiceLoad, InfoSpeakersAndNames) {
    voice_ptr multi = load("multi");
    voice_ptr single = load("echo");
    brimlark_voice_info info{};
    ASSERT_EQ(brimlark_voice_get_info(multi.get(), &info), BRIMLARK_OK);
    EXPECT_EQ(info.sample_rate, 22050);
    EXPECT_EQ(info.num_speakers, 4);
    EXPECT_NE(info.has_speaker_input, 0);
    EXPECT_STREQ(info.espeak_voice, "en-us");
    EXPECT_STREQ(info.language, "en-us");
    const char *names[] = {"ava", "ben", "cleo", "dev"};
    // Names and ids are checked in both directions, so a table that is shifted or reordered fails
    // even if it agrees with itself.
    for (int32_t i = 0; i < 4; ++i) {
        EXPECT_STREQ(brimlark_voice_speaker_name(multi.get(), i), names[i]);
        EXPECT_EQ(brimlark_voice_speaker_id(multi.get(), names[i]), i);
    }
    // With four speakers the valid ids are 0 to 3, so 4 is the first one out of range. An unknown
    // id gives null and an unknown name gives -1.
    EXPECT_EQ(brimlark_voice_speaker_name(multi.get(), 4), nullptr);
    EXPECT_EQ(brimlark_voice_speaker_id(multi.get(), "zed"), -1);

    ASSERT_EQ(brimlark_voice_get_info(single.get(), &info), BRIMLARK_OK);
    EXPECT_EQ(info.num_speakers, 1);
    EXPECT_EQ(info.has_speaker_input, 0);
    EXPECT_NEAR(info.noise_scale, 0.667f, 1e-6);
    EXPECT_EQ(brimlark_voice_get_info(nullptr, &info), BRIMLARK_ERR_ARGUMENT);
}

TEST(VoiceLoad, OneEspeakDataPathPerProcess) {
    // This voice has to stay loaded through the whole test: it is what keeps eSpeak NG running
    // from the default path while the second load asks for another.
    voice_ptr first = load("echo");
    // A directory that really exists, so the load gets past the check that the path is a directory
    // and fails on the conflict instead.
    TempDir other;
    brimlark_voice_params p = brimlark_voice_default_params();
    p.espeak_data_path = other.path().c_str();
    brimlark_voice *second = nullptr;
    capture_stderr([&] { second = brimlark_voice_load(voice_path("echo.onnx").c_str(), &p); });
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(std::string(brimlark_last_error()).find("already runs from"), std::string::npos)
        << brimlark_last_error();
    voice_ptr same = load("echo_sid"); // the same (default) data path is shared
}

// A failed classic load used to leave eSpeak NG running, so that the next load ignored its
// own data path.
TEST(ClassicLoad, AFailedLoadLeavesNothingRunning) {
    capture_stderr([] { EXPECT_EQ(tts_load_model(voice_path("not_a_model.onnx").c_str(), nullptr, nullptr), -1); });
    // The third argument is the eSpeak NG data path. Its error can only appear if this second load
    // really looks at the path, which shows that the first one left nothing behind.
    std::string log = capture_stderr([] {
        EXPECT_EQ(tts_load_model(voice_path("echo.onnx").c_str(), nullptr, "/nonexistent/espeak-data"), -1);
    });
    EXPECT_NE(log.find("espeak-ng data path is not a directory"), std::string::npos) << log;
    tts_cleanup();
}

// --- Sentence by sentence -----------------------------------------------------------------

// Each chunk speaks one sentence exactly as that sentence alone is spoken, and names it.
TEST(Synthesize, ChunksAreTheSentencesSpokenAlone) {
    voice_ptr v = load("echo");
    struct Case {
        const char *name;
        std::string text;
        std::vector<std::string> sentences;
    };
    const Case cases[] = {
        {"one word", "Hello", {"Hello"}},
        {"no sentence end", "hello there my friend", {"hello there my friend"}},
        {"three sentences", "Hello world. How are you? I am fine, thanks!",
         {"Hello world.", "How are you?", "I am fine, thanks!"}},
        {"white space around", "  \n Good morning.\n\n  Bye.  ", {"Good morning.", "Bye."}},
        {"only punctuation", "... ??? , ;", {}},
        {"empty", "", {}},
        {"non-ASCII", "Crème brûlée. Über alles.", {"Crème brûlée.", "Über alles."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = synthesize(v.get(), c.text.c_str());
        ASSERT_EQ(run.status, BRIMLARK_OK) << brimlark_last_error();
        ASSERT_EQ(run.chunks.size(), c.sentences.size());
        for (size_t i = 0; i < run.chunks.size(); ++i) {
            SCOPED_TRACE(c.sentences[i]);
            EXPECT_EQ(run.chunks[i].index, static_cast<int32_t>(i));
            EXPECT_EQ(trimmed(run.chunks[i].text), c.sentences[i]);
            EXPECT_EQ(run.chunks[i].silence, i == 0 ? 0u : 22050u / 5);
            EXPECT_EQ(run.chunks[i].samples, echo(voice_ids(v.get(), c.sentences[i]), {0.667f, 1.0f, 0.8f}));
        }
    }
}

TEST(Synthesize, AMegabyteTextIsSpokenWhole) {
    voice_ptr v = load("echo");
    const std::string sentence = "The quick brown fox jumps over the lazy dog.";
    std::string text;
    size_t sentences = 0;
    while (text.size() < (1u << 20)) {
        text += sentence + " ";
        ++sentences;
    }
    const std::vector<int16_t> one = echo(voice_ids(v.get(), sentence), {0.667f, 1.0f, 0.8f});
    struct State {
        const std::vector<int16_t> *one;
        size_t chunks = 0;
        size_t wrong = 0;
    } state{&one};
    const int status = brimlark_synthesize(
        v.get(), text.c_str(), nullptr,
        [](const brimlark_chunk *c, void *user) {
            auto *s = static_cast<State *>(user);
            const std::vector<int16_t> got(c->samples + c->silence_count, c->samples + c->sample_count);
            s->wrong += got != *s->one;
            ++s->chunks;
            return 0;
        },
        &state);
    EXPECT_EQ(status, BRIMLARK_OK) << brimlark_last_error();
    EXPECT_EQ(state.chunks, sentences);
    EXPECT_EQ(state.wrong, 0u);
}

// A sentence beyond one inference is split at word ends into pieces that each fit.
TEST(Synthesize, ASentenceTooLongForOneInferenceIsSplitAtWords) {
    voice_ptr v = load("echo");
    std::string text;
    // Each round adds 39 characters, which makes 154 rounds and 6006 characters with no sentence
    // end anywhere. Any split must therefore come from the length limit.
    while (text.size() < 6000)
        text += "alpha bravo charlie delta echo foxtrot ";
    const Outcome run = synthesize(v.get(), text.c_str());
    ASSERT_EQ(run.status, BRIMLARK_OK) << brimlark_last_error();
    ASSERT_GT(run.chunks.size(), 1u);
    size_t words = 0;
    for (const Chunk &c : run.chunks) {
        // ids, their count and three scales: the ids of one inference stay within bounds.
        EXPECT_LE(c.samples.size(), static_cast<size_t>(MAX_SYNTH_IDS) + 4);
        // Despite its name, words adds up samples: the ids of each piece plus four further values.
        // The total must exceed the bound of one inference, or the text would not have needed
        // splitting.
        words += c.samples.size();
    }
    EXPECT_GT(words, static_cast<size_t>(MAX_SYNTH_IDS));
}

TEST(Synthesize, CancelStopsAfterTheCurrentChunk) {
    voice_ptr v = load("echo");
    const char *text = "One. Two. Three. Four. Five.";
    // collect returns nonzero on the second of five sentences. That chunk is still kept, the third
    // never arrives, and the status tells a stop by request from both success and an error.
    const Outcome run = synthesize(v.get(), text, nullptr, 2);
    EXPECT_EQ(run.status, BRIMLARK_CANCELLED);
    EXPECT_EQ(run.chunks.size(), 2u);
    EXPECT_STREQ(brimlark_status_string(BRIMLARK_CANCELLED), "cancelled");
}

TEST(Synthesize, ParametersReachTheModel) {
    voice_ptr echo_voice = load("echo");
    voice_ptr sid_voice = load("echo_sid");
    const char *text = "Hi.";
    const std::vector<int64_t> ids = voice_ids(echo_voice.get(), text);

    brimlark_synth_params p = brimlark_synth_default_params();
    p.length_scale = 1.5f;
    p.noise_scale = 0.25f;
    p.noise_w = 0.0f;
    Outcome run = synthesize(echo_voice.get(), text, &p);
    ASSERT_EQ(run.chunks.size(), 1u);
    EXPECT_EQ(run.chunks[0].samples, echo(ids, {0.25f, 1.5f, 0.0f}));

    // A model that takes a speaker gets speaker 0 by default, or the one asked for.
    run = synthesize(sid_voice.get(), text);
    ASSERT_EQ(run.chunks.size(), 1u) << brimlark_last_error();
    EXPECT_EQ(run.chunks[0].samples, echo(ids, {0.667f, 1.0f, 0.8f, 0.0f}));
    p = brimlark_synth_default_params();
    p.speaker = 3;
    run = synthesize(sid_voice.get(), text, &p);
    ASSERT_EQ(run.chunks.size(), 1u) << brimlark_last_error();
    EXPECT_EQ(run.chunks[0].samples, echo(ids, {0.667f, 1.0f, 0.8f, 3.0f}));

    // Normalisation off: the model's values times 32767, clipped.
    p = brimlark_synth_default_params();
    p.normalize = BRIMLARK_NORMALIZE_OFF;
    voice_ptr peak = load("peak");
    run = synthesize(peak.get(), text, &p);
    ASSERT_EQ(run.chunks.size(), 1u);
    EXPECT_EQ(run.chunks[0].samples, (std::vector<int16_t>{3276, -1638, 8191, -6553, 0}));
}

TEST(Synthesize, BadParametersAreRefusedWithAReason) {
    voice_ptr single = load("echo");
    voice_ptr multi = load("multi");
    struct Case {
        const char *name;
        brimlark_voice *voice;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        // Each one spoils a single field of a fresh set of defaults.
        void (*set)(brimlark_synth_params &);
        const char *reason;
    };
    const Case cases[] = {
        {"zero length scale", single.get(), [](brimlark_synth_params &p) { p.length_scale = 0.0f; }, "length scale"},
        {"NaN length scale", single.get(), [](brimlark_synth_params &p) { p.length_scale = std::nanf(""); }, "length scale"},
        {"infinite noise", single.get(), [](brimlark_synth_params &p) { p.noise_scale = INFINITY; }, "finite"},
        {"speaker of a single voice", single.get(), [](brimlark_synth_params &p) { p.speaker = 2; }, "one speaker"},
        {"speaker out of range", multi.get(), [](brimlark_synth_params &p) { p.speaker = 4; }, "speakers 0 to 3"},
        {"negative speaker", multi.get(), [](brimlark_synth_params &p) { p.speaker = -5; }, "not a speaker"},
        {"negative silence", single.get(), [](brimlark_synth_params &p) { p.sentence_silence = -1.0f; }, "silence"},
        {"unknown normalisation", single.get(), [](brimlark_synth_params &p) { p.normalize = 9; }, "normalisation"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        brimlark_synth_params p = brimlark_synth_default_params();
        c.set(p);
        Outcome run;
        capture_stderr([&] { run = synthesize(c.voice, "Hello.", &p); });
        EXPECT_EQ(run.status, BRIMLARK_ERR_ARGUMENT);
        // A refusal has to come before any audio: not one chunk may reach the callback.
        EXPECT_TRUE(run.chunks.empty());
        EXPECT_NE(std::string(brimlark_last_error()).find(c.reason), std::string::npos)
            << brimlark_last_error();
    }
    capture_stderr([&] {
        // The user pointer is null here, and collect would dereference it, so these calls must be
        // refused before the callback is ever used.
        EXPECT_EQ(brimlark_synthesize(nullptr, "x", nullptr, collect, nullptr), BRIMLARK_ERR_ARGUMENT);
        EXPECT_EQ(brimlark_synthesize(single.get(), nullptr, nullptr, collect, nullptr), BRIMLARK_ERR_ARGUMENT);
        EXPECT_EQ(brimlark_synthesize(single.get(), "x", nullptr, nullptr, nullptr), BRIMLARK_ERR_ARGUMENT);
    });
}

// --- Buffers and files --------------------------------------------------------------------

TEST(Synthesize, BufferAndWavFileHoldTheChunksJoined) {
    voice_ptr v = load("echo");
    TempDir dir;
    const char *text = "First sentence. Second one here? And a third!";
    const Outcome run = synthesize(v.get(), text);
    ASSERT_EQ(run.status, BRIMLARK_OK);
    // Puts back as zeros the silence that collect split off, which rebuilds the stream that the
    // buffer and the file should hold.
    std::vector<int16_t> joined;
    for (const Chunk &c : run.chunks) {
        joined.insert(joined.end(), c.silence, 0);
        joined.insert(joined.end(), c.samples.begin(), c.samples.end());
    }

    int16_t *samples = nullptr;
    size_t count = 0;
    ASSERT_EQ(brimlark_synthesize_to_buffer(v.get(), text, nullptr, &samples, &count), BRIMLARK_OK);
    EXPECT_EQ(std::vector<int16_t>(samples, samples + count), joined);
    brimlark_free(samples);

    const std::string path = dir.file("out.wav");
    ASSERT_EQ(brimlark_synthesize_to_wav(v.get(), text, path.c_str(), nullptr), BRIMLARK_OK)
        << brimlark_last_error();
    const std::string bytes = read_file(path);
    ASSERT_TRUE(test_util::complete_wav(path));
    EXPECT_EQ(test_util::le32(bytes, 24), 22050u);
    // The size is asserted first because the comparison below reads 2 * joined.size() bytes after
    // the 44-byte header. It compares raw memory, so it expects a little-endian machine, like the
    // samples in the file.
    ASSERT_EQ(bytes.size(), 44 + 2 * joined.size());
    EXPECT_EQ(std::memcmp(bytes.data() + 44, joined.data(), 2 * joined.size()), 0);

    // Nothing to say: an empty buffer and a WAV of no samples.
    ASSERT_EQ(brimlark_synthesize_to_buffer(v.get(), "", nullptr, &samples, &count), BRIMLARK_OK);
    EXPECT_EQ(count, 0u);
    // An empty result is released the same way as a full one, so callers need no special case for
    // a count of 0.
    brimlark_free(samples);
    ASSERT_EQ(brimlark_synthesize_to_wav(v.get(), " ", path.c_str(), nullptr), BRIMLARK_OK);
    EXPECT_EQ(read_file(path).size(), 44u);

    // A failure keeps the previous file and says why.
    const std::string kept = read_file(path);
    capture_stderr([&] {
        EXPECT_EQ(brimlark_synthesize_to_wav(v.get(), text, (dir.path() + "/no/such/dir.wav").c_str(), nullptr),
                  BRIMLARK_ERR_IO);
    });
    EXPECT_NE(std::string(brimlark_last_error()).find("Cannot create WAV file"), std::string::npos);
    EXPECT_EQ(read_file(path), kept);
}

TEST(Phonemes, TextAndIdsOfEachSentence) {
    voice_ptr v = load("echo");
    char *ipa = nullptr;
    ASSERT_EQ(brimlark_voice_phonemize(v.get(), "Hello world. Bye.", &ipa), BRIMLARK_OK);
    EXPECT_STREQ(ipa, "həlˈoʊ wˈɜːld bˈaɪ");
    brimlark_free(ipa);
    ASSERT_EQ(brimlark_phonemize("en-us", "Bye.", &ipa), BRIMLARK_OK) << brimlark_last_error();
    EXPECT_STREQ(ipa, "bˈaɪ");
    brimlark_free(ipa);
    // Each sentence framed on its own: start, pads, end.
    const std::vector<int64_t> two = voice_ids(v.get(), "Hello world. Bye.");
    std::vector<int64_t> apart = voice_ids(v.get(), "Hello world.");
    const std::vector<int64_t> bye = voice_ids(v.get(), "Bye.");
    apart.insert(apart.end(), bye.begin(), bye.end());
    EXPECT_EQ(two, apart);
}

// --- Threads ------------------------------------------------------------------------------

// Eight threads at once, on one voice and on two: each gets what it gets alone.
TEST(Threads, ConcurrentSynthesisEqualsTheSameCallAlone) {
    voice_ptr a = load("echo");
    voice_ptr b = load("echo_scales");
    const char *texts[] = {"One sentence here. And another.", "Completely different words?",
                           "Numbers like 42 and 7. Fine.", "Short."};
    // The order matters: entries 0 to 3 are the four texts on the first voice, 4 to 7 the same
    // texts on the second. The threads find their expected result by this position.
    std::vector<std::vector<int16_t>> alone;
    for (brimlark_voice *v : {a.get(), b.get()})
        for (const char *t : texts) {
            int16_t *s = nullptr;
            size_t n = 0;
            ASSERT_EQ(brimlark_synthesize_to_buffer(v, t, nullptr, &s, &n), BRIMLARK_OK);
            alone.emplace_back(s, s + n);
            brimlark_free(s);
        }
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it while the threads run. The rest
    // is captured by reference, which holds since all threads are joined before the test ends.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // Within one round number the eight threads cover all eight pairs of voice and
                // text, and each moves on by one per round. Thread 6 in round 3 gets 9 % 8 = 1,
                // the first voice with the second text.
                const int which = (t + round) % 8;
                brimlark_voice *v = which < 4 ? a.get() : b.get();
                int16_t *s = nullptr;
                size_t n = 0;
                if (brimlark_synthesize_to_buffer(v, texts[which % 4], nullptr, &s, &n) != BRIMLARK_OK) {
                    ++failed;
                    continue;
                }
                // The comparison adds 0 or 1 to an atomic counter, so mismatches are reported once
                // after the joins and not from inside the threads.
                wrong += std::vector<int16_t>(s, s + n) != alone[static_cast<size_t>(which)];
                brimlark_free(s);
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

// Every voice the build makes and the one the source tree ships gives the same samples for
// the same text in every call, serially and from several threads: nothing in a voice may
// carry state from one run to the next (a random operator's seed state did, in the tone
// voice).
TEST(Threads, EveryVoiceRepeatsItselfExactly) {
    std::vector<std::string> models;
    const std::string shipped = std::string(__FILE__).substr(0, std::string(__FILE__).find_last_of('/')) +
                                "/../voices";
    for (const std::string &dir : {std::string(BRIMLARK_VOICE_DIR), std::string(BRIMLARK_VOICE_DIR) + "/demo", shipped})
        for (const std::string &name : test_util::dir_names(dir))
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".onnx") == 0)
                models.push_back(dir + "/" + name);
    ASSERT_GE(models.size(), 3u);
    const char *text = "Hello there. A second sentence, with a comma; and more.";
    int spoken = 0;
    for (const std::string &model : models) {
        SCOPED_TRACE(model);
        // The library's lines silenced through its hook, not by capturing standard error,
        // which would swallow a sanitizer's report.
        brimlark_set_log(nullptr, nullptr);
        voice_ptr v(brimlark_voice_load(model.c_str(), nullptr));
        if (!v) {
            brimlark_set_log(brimlark_log_stderr, nullptr);
            continue; // a voice made to fail loading
        }
        auto speak = [&](std::vector<int16_t> *out) {
            int16_t *s = nullptr;
            size_t n = 0;
            const int status = brimlark_synthesize_to_buffer(v.get(), text, nullptr, &s, &n);
            if (status == BRIMLARK_OK)
                out->assign(s, s + n);
            brimlark_free(s);
            return status;
        };
        std::vector<int16_t> first;
        const int status = speak(&first);
        brimlark_set_log(brimlark_log_stderr, nullptr);
        if (status != BRIMLARK_OK)
            continue; // a voice made to fail synthesis
        ++spoken;
        for (int round = 0; round < 2; ++round) {
            std::vector<int16_t> again;
            ASSERT_EQ(speak(&again), BRIMLARK_OK);
            EXPECT_TRUE(again == first) << "serial run " << round + 2 << " differs";
        }
        std::vector<std::vector<int16_t>> parallel(4);
        std::vector<std::thread> threads;
        for (auto &out : parallel)
            threads.emplace_back([&speak, &out] { speak(&out); });
        for (std::thread &t : threads)
            t.join();
        for (const auto &out : parallel)
            EXPECT_TRUE(out == first) << "a parallel run differs";
    }
    EXPECT_GE(spoken, 5);
}

// Two voices of different eSpeak NG voices, phonemizing in turn from four threads: eSpeak NG
// is switched for each clause as needed, and no text is read with the other's voice or
// handed a character of another text.
TEST(Threads, VoicesOfTwoLanguagesInTurn) {
    TempDir dir;
    std::string config = read_file(voice_path("echo.onnx.json"));
    const size_t at = config.find("\"en-us\"");
    ASSERT_NE(at, std::string::npos);
    config.replace(at, 7, "\"de\"");
    const std::string german = dir.file("german.onnx");
    ASSERT_EQ(symlink(voice_path("echo.onnx").c_str(), german.c_str()), 0);
    test_util::write_file(german + ".json", config);
    voice_ptr en = load("echo");
    voice_ptr de(brimlark_voice_load(german.c_str(), nullptr));
    ASSERT_NE(de, nullptr) << brimlark_last_error();

    const char *text = "Guten Tag. Wie geht es Ihnen? Zwei Worte.";
    const std::vector<int64_t> en_alone = voice_ids(en.get(), text);
    const std::vector<int64_t> de_alone = voice_ids(de.get(), text);
    ASSERT_NE(en_alone, de_alone);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                const bool use_de = (t + round) % 2 == 0;
                wrong += voice_ids(use_de ? de.get() : en.get(), text) != (use_de ? de_alone : en_alone);
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The classic functions from two threads take turns: every file is right.
TEST(Threads, ClassicFunctionsFromTwoThreads) {
    TempDir dir;
    int rc = -1;
    capture_stderr([&] { rc = tts_load_model(voice_path("echo.onnx").c_str(), nullptr, nullptr); });
    ASSERT_EQ(rc, 0);
    const char *texts[] = {"The first thread speaks this.", "The second one says something longer, twice."};
    std::string expected[2];
    capture_stderr([&] {
        for (int i = 0; i < 2; ++i) {
            const std::string path = dir.file("alone" + std::to_string(i) + ".wav");
            EXPECT_EQ(tts_to_file(texts[i], path.c_str(), -1, 1.0f), 0);
            expected[i] = read_file(path);
        }
    });
    std::atomic<int> wrong{0};
    // The threads run outside any capture, so logging is turned off for them and the standard
    // error hook is set again after the joins.
    brimlark_set_log(nullptr, nullptr);
    std::thread threads[2];
    for (int i = 0; i < 2; ++i)
        threads[i] = std::thread([&, i] {
            for (int round = 0; round < 30; ++round) {
                const std::string path = dir.file("t" + std::to_string(i) + "_" + std::to_string(round) + ".wav");
                // Every thread and round has its own path, so no file is overwritten by another
                // call. The file is read only if the call returned 0.
                wrong += tts_to_file(texts[i], path.c_str(), -1, 1.0f) != 0 || read_file(path) != expected[i];
            }
        });
    for (std::thread &t : threads)
        t.join();
    brimlark_set_log(brimlark_log_stderr, nullptr);
    EXPECT_EQ(wrong.load(), 0);
    // The classic engine is shared by the whole process, so it is unloaded here and does not carry
    // over into later tests.
    tts_cleanup();
}

// --- Log and errors -----------------------------------------------------------------------

TEST(Log, LinesGoToTheHookOrNowhere) {
    struct Lines {
        std::vector<std::pair<int, std::string>> got;
    } lines;
    // The lambda captures nothing, as a C callback requires, and reaches the list through the user
    // pointer. Each line is copied into a string, so the list does not depend on the library's
    // buffer.
    brimlark_set_log([](int level, const char *line, void *user) {
        static_cast<Lines *>(user)->got.emplace_back(level, line);
    }, &lines);
    std::string printed = capture_stderr([] {
        tts_load_model(voice_path("echo.onnx").c_str(), nullptr, nullptr);
        tts_to_file("Hi.", "/nonexistent/dir/x.wav", -1, 1.0f);
        tts_cleanup();
    });
    // A hook replaces the output on standard error instead of adding to it, so nothing may be
    // printed here.
    EXPECT_EQ(printed, "");
    ASSERT_FALSE(lines.got.empty());
    EXPECT_EQ(lines.got.front().first, BRIMLARK_LOG_INFO);
    // rfind with position 0 matches only at the very start, which makes it a prefix test; the rest
    // of the line is left open.
    EXPECT_EQ(lines.got.front().second.rfind("Loaded config: voice=en-us, sample_rate=22050, ", 0), 0u)
        << lines.got.front().second;
    bool error_seen = false;
    for (const auto &l : lines.got)
        error_seen |= l.first == BRIMLARK_LOG_ERROR && l.second.find("Cannot create WAV file") == 0;
    EXPECT_TRUE(error_seen);

    brimlark_set_log(nullptr, nullptr);
    // The cleanup above left no model, so this call fails. Without a hook its message is not
    // printed, yet brimlark_last_error still has it.
    printed = capture_stderr([] { EXPECT_EQ(tts_to_file("Hi.", "x.wav", -1, 1.0f), -1); });
    EXPECT_EQ(printed, "");
    EXPECT_STREQ(brimlark_last_error(), "No model loaded");
    brimlark_set_log(brimlark_log_stderr, nullptr);
    printed = capture_stderr([] { EXPECT_EQ(tts_to_file("Hi.", "x.wav", -1, 1.0f), -1); });
    // The standard error hook ends the line itself: the same message read through
    // brimlark_last_error has no newline.
    EXPECT_EQ(printed, "No model loaded\n");
}

TEST(Log, LastErrorBelongsToItsThread) {
    brimlark_set_log(nullptr, nullptr);
    EXPECT_EQ(brimlark_voice_load(nullptr, nullptr), nullptr);
    const std::string here = brimlark_last_error();
    // Starts with a value the library would not give, so the empty string expected below proves
    // that the new thread ran and found no error of its own.
    std::string there = "unset";
    std::thread([&] { there = brimlark_last_error(); }).join();
    brimlark_set_log(brimlark_log_stderr, nullptr);
    EXPECT_NE(here, "");
    EXPECT_EQ(there, "");
    EXPECT_STREQ(brimlark_version(), BRIMLARK_VERSION);
    EXPECT_EQ(std::string(brimlark_dependency_versions()).rfind("ONNX Runtime 1.", 0), 0u)
        << brimlark_dependency_versions();
}
