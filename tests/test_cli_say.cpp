// SPDX-License-Identifier: GPL-3.0-or-later
// brimlark say: formats, rates, pipes, speed, texts of any length, and failure reasons.
#include "cli_util.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <sstream>
#include <string>
#include <vector>

using cli_util::contains;
using cli_util::Result;
using cli_util::run;
using cli_util::soxi;
using cli_util::SoxInfo;
using test_util::read_file;
using test_util::TempDir;
using test_util::write_file;

namespace {

// The demo voice: every phoneme id a tone of round(0.06 * 22050 * length scale) samples.
const std::string kDemo = "say -q -v demo ";

long samples_of(const std::string &args, const TempDir &dir, const std::string &text = "Hello world.") {
    const Result r = run(kDemo + args + " -o out.wav '" + text + "'", dir.path());
    EXPECT_EQ(r.exit_code, 0) << args << "\n" << r.output;
    return soxi(dir.file("out.wav")).samples;
}

// "00:01:02.345": a WebVTT cue's time of milliseconds, written here apart from the command.
std::string cue_time_text(uint64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu.%03llu",
                  static_cast<unsigned long long>(ms / 3600000),
                  static_cast<unsigned long long>(ms / 60000 % 60),
                  static_cast<unsigned long long>(ms / 1000 % 60),
                  static_cast<unsigned long long>(ms % 1000));
    return text;
}

} // namespace

TEST(CliSay, WritesTheFormatOfTheExtensionOrOfTheFlagAtTheRateAsked) {
    TempDir dir;
    const long wav_samples = samples_of("", dir);
    ASSERT_GT(wav_samples, 0);
    struct Case {
        const char *args;
        const char *file;
        const char *type; // as soxi reads the contents
        long rate;
    };
    const Case cases[] = {
        // By extension, in any case.
        {"-o a.wav", "a.wav", "wav", 22050},
        {"-o a.WAV", "a.WAV", "wav", 22050},
        {"-o a.flac", "a.flac", "flac", 22050},
        {"-o a.mp3", "a.mp3", "mp3", 22050},
        // The flag wins over the name; a name without an extension is WAV.
        {"--format flac -o a.wav", "a.wav", "flac", 22050},
        {"--format flac -o noext", "noext", "flac", 22050},
        {"-o noext2", "noext2", "wav", 22050},
        // Resampled.
        {"--sample-rate 16000 -o b.wav", "b.wav", "wav", 16000},
        {"--sample-rate 44100 -o b.flac", "b.flac", "flac", 44100},
        {"--sample-rate 24000 -o b.mp3", "b.mp3", "mp3", 24000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = run(kDemo + c.args + " Hello world.", dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.output;
        const SoxInfo info = soxi(dir.file(c.file));
        EXPECT_EQ(info.type, c.type);
        EXPECT_EQ(info.rate, c.rate);
        EXPECT_EQ(info.channels, 1);
        // The same audio at the new rate (a lossy codec pads its frames).
        const double expected = static_cast<double>(wav_samples) * c.rate / 22050.0;
        EXPECT_NEAR(static_cast<double>(info.samples), expected, expected * 0.05 + 2000);
    }

    // Opus in Ogg, which soxi cannot read: its two headers.
    for (const char *name : {"c.opus", "c.ogg"}) {
        SCOPED_TRACE(name);
        const Result r = run(kDemo + "-o " + name + " Hello world.", dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.output;
        const std::string bytes = read_file(dir.file(name));
        EXPECT_EQ(bytes.compare(0, 4, "OggS"), 0);
        EXPECT_TRUE(contains(bytes.substr(0, 200), "OpusHead"));
    }

    // Raw PCM: two bytes a sample, nothing else.
    for (const char *args : {"--raw -o d.pcm", "--format raw -o d.pcm", "-o d.pcm", "-o d.raw"}) {
        SCOPED_TRACE(args);
        const Result r = run(kDemo + args + " Hello world.", dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(static_cast<long>(read_file(dir.file(std::string(args).substr(std::string(args).rfind(' ') + 1))).size()),
                  2 * wav_samples);
    }

    // An extension that is no format is refused, not written as WAV.
    const Result r = run(kDemo + "-o speech.xyz Hi.", dir.path());
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_TRUE(contains(r.output, "cannot tell the audio format of 'speech.xyz'")) << r.output;
    EXPECT_FALSE(test_util::file_exists(dir.file("speech.xyz")));
}

TEST(CliSay, StreamsToAPipeThatSoxReads) {
    TempDir dir;
    const long wav_samples = samples_of("", dir);
    int status = 0;
    // A streamed WAV read by sox from the pipe, rewritten as a file: the same samples. sox
    // tells a pipe's type from its first read, so the header must come with the first audio
    // (it was written alone, before the first sentence was made: "RIFF header not found").
    test_util::run_output("cd '" + dir.path() + "' && BRIMLARK_VOICES='" BRIMLARK_VOICE_DIR "' '" +
                              cli_util::kCli + "' " + kDemo +
                              "-o - 'Hello world.' | sox -q - piped.wav 2>&1",
                          &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(soxi(dir.file("piped.wav")).samples, wav_samples);
    EXPECT_EQ(read_file(dir.file("piped.wav")).substr(44), read_file(dir.file("out.wav")).substr(44));
    // The same with a slow first sentence (a long one of the realistic voice) into FLAC.
    const std::string sox_said = test_util::run_output(
        "cd '" + dir.path() + "' && '" + cli_util::kCli + "' say -q -v '" BRIMLARK_SOURCE_DIR
        "/voices/en-us.onnx' -o - 'This first sentence is long enough that making it takes "
        "the voice a while, far longer than a pipe takes to carry a header.' | "
        "sox -q - slow.flac 2>&1", &status);
    EXPECT_EQ(status, 0) << sox_said;
    EXPECT_EQ(soxi(dir.file("slow.flac")).type, "flac") << sox_said;
    EXPECT_GT(soxi(dir.file("slow.flac")).samples, 22050);

    // --stdout --raw: the bare samples, byte for byte those of the file.
    const std::string raw = test_util::run_output(
        "BRIMLARK_VOICES='" BRIMLARK_VOICE_DIR "' '" + cli_util::kCli + "' " + kDemo +
            "--stdout --raw 'Hello world.'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(raw, read_file(dir.file("out.wav")).substr(44));

    // A reader that leaves early (| head): the command ends quietly, as a filter killed by
    // SIGPIPE does (status 141), instead of "cannot write standard output" and status 1.
    const std::string out = test_util::run_output(
        "bash -c \"BRIMLARK_VOICES='" BRIMLARK_VOICE_DIR "' '" + cli_util::kCli + "' " +
            kDemo + "-o - 'One sentence. And another one. And a third, longer one.' "
            "2>'" + dir.file("err") + "' | head -c 100 >/dev/null; echo status \\${PIPESTATUS[0]}\"");
    EXPECT_TRUE(contains(out, "status 141")) << out;
    EXPECT_EQ(read_file(dir.file("err")), "");
    // A file that cannot be written still fails with its reason.
    const Result full = run(kDemo + "-o /dev/full 'Hello world.'", dir.path());
    EXPECT_EQ(full.exit_code, 1) << full.output;
    EXPECT_TRUE(contains(full.output, "No space left on device")) << full.output;
}

TEST(CliSay, WithoutAnOutputPlaysOnTheAudioDevice) {
    TempDir dir;
    // ALSA's null device takes the audio as a sound card would; no file is written.
    Result r = run(kDemo + "--device null 'Hello world. A second sentence.'", dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "");
    EXPECT_FALSE(test_util::file_exists(dir.file("output.wav")));

    // No such device: one line that names it and says what to do instead, nothing of ALSA's.
    r = run(kDemo + "--device brimlark_no_such_device Hello.", dir.path());
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_EQ(r.output, "brimlark say: cannot open the audio device 'brimlark_no_such_device': "
                        "No such file or directory (give -o FILE to write a file, or --device "
                        "NAME)\n");

    // Formats belong to files, devices to playback.
    r = run(kDemo + "--format flac Hello.", dir.path());
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_TRUE(contains(r.output, "give -o")) << r.output;
    r = run(kDemo + "--device null -o x.wav Hello.", dir.path());
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_TRUE(contains(r.output, "--device is where speech plays without -o")) << r.output;
}

TEST(CliSay, SpeedTwoHalvesTheLengthAndTheOtherControlsAgree) {
    TempDir dir;
    const long normal = samples_of("", dir);
    const long fast = samples_of("--speed 2", dir);
    const long slow = samples_of("--speed 0.5", dir);
    ASSERT_GT(normal, 0);
    // Each tone is rounded to whole samples: half of 1323 is 662.
    EXPECT_NEAR(static_cast<double>(fast) / normal, 0.5, 0.002);
    EXPECT_NEAR(static_cast<double>(slow) / normal, 2.0, 0.002);
    // --length-scale is the raw value (larger is slower); --rate counts words per minute
    // with 175 as speed 1.
    EXPECT_EQ(samples_of("--length-scale 0.5", dir), fast);
    EXPECT_EQ(samples_of("--rate 350", dir), fast);
    EXPECT_EQ(samples_of("--rate 175", dir), normal);
    // More inference threads change the time taken, not the audio.
    const std::string one_thread = read_file(dir.file("out.wav"));
    EXPECT_EQ(samples_of("--threads 0", dir), normal);
    EXPECT_EQ(read_file(dir.file("out.wav")), one_thread);

    // Silence between sentences: one gap of exactly the seconds asked.
    const std::string two = "First sentence. Second sentence.";
    const long none = samples_of("--sentence-silence 0", dir, two);
    const long one_second = samples_of("--sentence-silence 1", dir, two);
    EXPECT_EQ(one_second - none, 22050);
}

TEST(CliSay, SpeaksWholeTextsFromFilesAndStandardInput) {
    TempDir dir;
    std::string text;
    for (int i = 0; i < 80; ++i)
        text += "This is sentence number " + std::to_string(i + 1) + " of a long text. ";
    ASSERT_GT(text.size(), 3000u);
    write_file(dir.file("long.txt"), text);
    write_file(dir.file("half.txt"), text.substr(0, text.size() / 2));

    Result r = run(kDemo + "-f long.txt -o long.wav", dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    r = run(kDemo + "-f half.txt -o half.wav", dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const long whole = soxi(dir.file("long.wav")).samples;
    const long half = soxi(dir.file("half.wav")).samples;
    EXPECT_NEAR(static_cast<double>(whole) / half, 2.0, 0.1) << "the long text was cut";

    // "-f -" and no text at all both read standard input.
    r = run(kDemo + "-f - -o stdin.wav", dir.path(), text.c_str());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(read_file(dir.file("stdin.wav")), read_file(dir.file("long.wav")));
}

TEST(CliSay, RefusesTextsItCannotSpeakWithTheReason) {
    TempDir dir;
    struct Case {
        const char *name;
        std::string input;
        const char *message;
    };
    const Case cases[] = {
        {"a NUL byte", std::string("Hello\0world.", 12), "holds a NUL byte at byte 5"},
        {"invalid UTF-8", "Caf\xC3 au lait.", "holds invalid UTF-8 at byte 3"},
        {"a lone continuation byte", "x\x80y", "holds invalid UTF-8 at byte 1"},
        {"an overlong form", "\xC0\xAF", "holds invalid UTF-8 at byte 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("in.txt"), c.input);
        const Result r = run(kDemo + "-f in.txt -o x.wav", dir.path());
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_TRUE(contains(r.output, c.message)) << r.output;
        EXPECT_FALSE(test_util::file_exists(dir.file("x.wav")));
    }
    const Result r = run(kDemo + "-f missing.txt", dir.path());
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_TRUE(contains(r.output, "cannot open 'missing.txt': No such file or directory")) << r.output;

    // Nothing to say, as blanks or as marks without a word: a usage error either way (the
    // marks wrote a 0-second file and exited 0), and no file, no header on a pipe.
    for (const char *text : {"   ", "...!?", "; -- ;"}) {
        SCOPED_TRACE(text);
        write_file(dir.file("keep.wav"), "previous");
        Result blank = run(kDemo + "-o keep.wav '" + text + "'", dir.path());
        EXPECT_EQ(blank.exit_code, 2) << blank.output;
        EXPECT_TRUE(contains(blank.output, "nothing to say")) << blank.output;
        EXPECT_EQ(read_file(dir.file("keep.wav")), "previous");
        int status = 0;
        const std::string piped = test_util::run_output(
            "BRIMLARK_VOICES='" BRIMLARK_VOICE_DIR "' '" + cli_util::kCli + "' " + kDemo +
                "-o - '" + text + "' 2>/dev/null", &status);
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_EQ(piped, "");
    }
}

TEST(CliSay, EveryFailureSaysWhyWithOrWithoutQuiet) {
    TempDir dir;
    mkdir(dir.file("adir").c_str(), 0755);
    write_file(dir.file("keep.wav"), "previous contents");
    struct Case {
        std::string args;
        int exit_code;
        const char *reason;
    };
    const Case cases[] = {
        {"-v demo -o /nonexistent/dir/x.wav Hi.", 1, "No such file or directory"},
        {"-v demo -o adir Hi.", 1, "adir"},
        {"-v not_a_model -o x.wav Hi.", 1, "cannot load the voice"},
        {"-v nosuch Hi.", 2, "no voice named 'nosuch'"},
        {"-v demo --speed 0 Hi.", 2, "--speed takes a number from 0.05 to 20 (2 is twice as fast), not '0'"},
        {"-v demo --speed 0.01 Hi.", 2, "--speed takes a number from 0.05 to 20 (2 is twice as fast), not '0.01'"},
        {"-v demo --sample-rate 12 Hi.", 2, "--sample-rate takes a whole number of Hz"},
        {"-v demo --format aiff Hi.", 2, "--format takes wav, flac"},
        {"-v demo -s 1 Hi.", 2, "has a single speaker"},
        {"-v demo -s 150 Hi.", 2, "for words per minute, as eSpeak NG's -s, use --rate 150"},
        {"-v demo --threads many Hi.", 2, "--threads takes a whole number from 0"},
    };
    for (const Case &c : cases) {
        for (const char *quiet : {"", "-q "}) {
            SCOPED_TRACE(quiet + c.args);
            const Result r = run(std::string("say ") + quiet + c.args, dir.path());
            EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
            EXPECT_TRUE(contains(r.output, c.reason)) << r.output;
        }
    }
    // The voice that fails to load: the library's reason follows the command's line.
    const Result r = run("say -q -v not_a_model -o x.wav Hi.", dir.path());
    const size_t at = r.output.find("cannot load the voice ");
    ASSERT_NE(at, std::string::npos) << r.output;
    EXPECT_NE(r.output.find(": ", r.output.find(".onnx", at)), std::string::npos) << r.output;
    EXPECT_EQ(read_file(dir.file("keep.wav")), "previous contents");

    // Success with -q: not a line, neither the command's nor the library's.
    const Result quiet = run("say -q -v demo -o keep.wav Hi.", dir.path());
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.output, "");
    // --verbose (the long option only: -v is the voice) tells the voice and each sentence.
    const Result verbose = run("say --verbose -v demo -o keep.wav 'One. Two.'", dir.path());
    EXPECT_EQ(verbose.exit_code, 0);
    EXPECT_TRUE(contains(verbose.output, "Loaded voice 'demo' (")) << verbose.output;
    EXPECT_TRUE(contains(verbose.output, "sentence 2: ")) << verbose.output;
    EXPECT_TRUE(contains(verbose.output, "Wrote keep.wav (")) << verbose.output;
}

// --- SSML, subtitles and word timings ----------------------------------------------------------

namespace {

struct timed_word {
    std::string word;
    size_t offset, length;
    double start, end;
};

// The word lines of a --timings file (marks left out).
std::vector<timed_word> timed_words(const std::string &path) {
    std::vector<timed_word> words;
    std::istringstream lines(read_file(path));
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json doc = nlohmann::json::parse(line);
        if (doc.contains("word"))
            words.push_back({doc["word"], doc["text_offset"], doc["text_length"], doc["start"],
                             doc["end"]});
    }
    return words;
}

// The words' texts with repeats in a row merged (a number the front end reads as several
// words may come as several words, each spanning what was written).
std::vector<std::string> distinct(const std::vector<timed_word> &words) {
    std::vector<std::string> texts;
    for (const timed_word &w : words)
        if (texts.empty() || texts.back() != w.word)
            texts.push_back(w.word);
    return texts;
}

} // namespace

TEST(CliSay, TimingsNameEachWordsBytesOfTheTextInTimeOrder) {
    TempDir dir;
    struct Case {
        const char *name;
        std::string text;
        const char *flags;
        std::vector<std::string> words; // empty: the numbers case, checked below
    };
    const Case cases[] = {
        {"plain", "Hello world. A second sentence follows!", "",
         {"Hello", "world", "A", "second", "sentence", "follows"}},
        {"non-ASCII", "Café crème, naïve Ünïcödé.\nStraße!", "",
         {"Café", "crème", "naïve", "Ünïcödé", "Straße"}},
        {"numbers", "It costs $5 on 3 May, 42 times.", "", {}},
        // Markup is no word, an entity counts whole, a sub's words span what was written;
        // "<speak" at the start makes it SSML without --ssml.
        {"SSML by its start",
         "<speak>Hello <emphasis>big</emphasis> world. Caf&#233; at <sub alias=\"World Wide "
         "Web Consortium\">W3C</sub>.</speak>", "",
         {"Hello", "big", "world", "Caf&#233;", "at", "W3C"}},
        {"SSML after a declaration",
         "<?xml version=\"1.0\"?>\n<!-- a note -->\n<speak version=\"1.1\">One <break "
         "time=\"200ms\"/>two.</speak>", "", {"One", "two"}},
        {"SSML by --ssml", "One <break time=\"200ms\"/>two &amp; three.", "--ssml ",
         {"One", "two", "&amp;", "three"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("in.txt"), c.text);
        const Result r = run(kDemo + c.flags + "-o a.wav --timings a.jsonl -f in.txt", dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.output;
        const std::vector<timed_word> words = timed_words(dir.file("a.jsonl"));
        ASSERT_FALSE(words.empty());
        const double seconds = static_cast<double>(soxi(dir.file("a.wav")).samples) / 22050.0;
        double previous_end = 0;
        for (const timed_word &w : words) {
            SCOPED_TRACE(w.word);
            EXPECT_EQ(w.word, c.text.substr(w.offset, w.length));
            EXPECT_LT(w.start, w.end);
            EXPECT_LE(previous_end, w.start + 1e-6);
            EXPECT_LE(w.end, seconds + 1e-6);
            previous_end = w.end;
        }
        if (!c.words.empty()) {
            EXPECT_EQ(distinct(words), c.words);
            continue;
        }
        // Each number's words span the number as written, and nothing else.
        const std::vector<std::string> found = distinct(words);
        for (const std::string &w : found)
            EXPECT_TRUE(w == "It" || w == "costs" || w == "$5" || w == "on" || w == "3" ||
                        w == "May" || w == "3 May" || w == "42" || w == "times")
                << w;
        EXPECT_NE(std::find(found.begin(), found.end(), "$5"), found.end());
        EXPECT_NE(std::find(found.begin(), found.end(), "42"), found.end());
    }
}

TEST(CliSay, SubtitlesHaveACuePerWordOrSentenceWithTheTimingsTimes) {
    TempDir dir;
    const std::string text = "Hello <b> world. Bye & now.";
    write_file(dir.file("in.txt"), text);
    ASSERT_EQ(run(kDemo + "-o a.wav --timings a.jsonl --subtitles a.vtt -f in.txt", dir.path())
                  .exit_code, 0);
    const std::vector<timed_word> words = timed_words(dir.file("a.jsonl"));
    ASSERT_FALSE(words.empty());
    std::string expected = "WEBVTT\n\n";
    for (const timed_word &w : words) {
        const auto ms = [](double s) { return static_cast<uint64_t>(std::llround(s * 1000)); };
        expected += cue_time_text(ms(w.start)) + " --> " + cue_time_text(ms(w.end)) + "\n" +
                    (w.word == "&" ? "&amp;" : w.word == "<b>" ? "&lt;b&gt;" : w.word) + "\n\n";
    }
    EXPECT_EQ(read_file(dir.file("a.vtt")), expected);

    // By sentence, in SRT; and the audio may go to a pipe meanwhile.
    int status = 0;
    test_util::run_output("cd '" + dir.path() + "' && BRIMLARK_VOICES='" BRIMLARK_VOICE_DIR "' '" +
                              cli_util::kCli + "' " + kDemo +
                              "-o - --subtitles b.SRT --subtitles-by sentence -f in.txt | "
                              "sox -q - piped.wav",
                          &status);
    EXPECT_EQ(status, 0);
    const std::string srt = read_file(dir.file("b.SRT"));
    EXPECT_EQ(srt.rfind("1\n00:00:00,", 0), 0u) << srt;
    EXPECT_TRUE(contains(srt, " --> ")) << srt;
    EXPECT_TRUE(contains(srt, "\nHello <b> world.\n\n2\n")) << srt;
    EXPECT_TRUE(contains(srt, "\nBye & now.\n\n")) << srt;
}

TEST(CliSay, FailuresLeaveTheSubtitlesAndTimingsAsTheyWereAndSayWhy) {
    TempDir dir;
    for (const char *name : {"a.wav", "a.vtt", "a.jsonl"})
        write_file(dir.file(name), "previous");
    const Result r = run(kDemo + "-o a.wav --subtitles a.vtt --timings a.jsonl "
                                 "'<speak>Hi.\n<break time=\"1s\"> there.</speak>'",
                         dir.path());
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "line 2")) << r.output;
    for (const char *name : {"a.wav", "a.vtt", "a.jsonl"})
        EXPECT_TRUE(read_file(dir.file(name)) == "previous") << name; // not a WAV's bytes
    EXPECT_EQ(test_util::dir_names(dir.path()), (std::vector<std::string>{"a.jsonl", "a.vtt", "a.wav"}));

    // A subtitles file that cannot be made: nothing is spoken, the audio's file is kept.
    write_file(dir.file("a.wav"), "previous");
    const Result unmade = run(kDemo + "-o a.wav --subtitles no/such/a.vtt Hi.", dir.path());
    EXPECT_EQ(unmade.exit_code, 1) << unmade.output;
    EXPECT_TRUE(contains(unmade.output, "no/such/a.vtt")) << unmade.output;
    EXPECT_TRUE(read_file(dir.file("a.wav")) == "previous");
    // One that cannot be written: the same.
    const Result full = run(kDemo + "-o a.wav --timings /dev/full Hi.", dir.path());
    EXPECT_EQ(full.exit_code, 1) << full.output;
    EXPECT_TRUE(contains(full.output, "cannot write /dev/full")) << full.output;
    EXPECT_TRUE(read_file(dir.file("a.wav")) == "previous");
    // The reader of the audio's pipe leaves (| head): the speech was cut, so are they.
    for (const char *name : {"a.vtt", "a.jsonl"})
        write_file(dir.file(name), "previous");
    const std::string out = test_util::run_output(
        "cd '" + dir.path() + "' && bash -c \"BRIMLARK_VOICES='" BRIMLARK_VOICE_DIR "' '" +
        cli_util::kCli + "' " + kDemo + "-o - --subtitles a.vtt --timings a.jsonl 'One sentence. "
        "And another one. And a third, longer one.' | head -c 100 >/dev/null; echo status "
        "\\${PIPESTATUS[0]}\"");
    EXPECT_TRUE(contains(out, "status 141")) << out;
    EXPECT_EQ(read_file(dir.file("a.vtt")), "previous");
    EXPECT_EQ(read_file(dir.file("a.jsonl")), "previous");
    EXPECT_EQ(test_util::dir_names(dir.path()), (std::vector<std::string>{"a.jsonl", "a.vtt", "a.wav"}));
}

TEST(CliSay, SubtitleOptionsThatCannotBeServedAreUsageErrors) {
    TempDir dir;
    const struct {
        const char *args, *reason;
    } cases[] = {
        {"--subtitles a.txt Hi.", "--subtitles takes a file named .vtt (WebVTT) or .srt"},
        {"--subtitles a.vtt --subtitles-by line Hi.", "--subtitles-by takes word or sentence, not 'line'"},
        {"--subtitles-by sentence -o a.wav Hi.", "--subtitles-by is for --subtitles FILE"},
        {"--timings - Hi.", "--timings needs a file name"},
        {"-o a.vtt --format wav --subtitles a.vtt Hi.", "'a.vtt' is named twice"},
        {"--subtitles a.srt --timings a.srt Hi.", "'a.srt' is named twice"},
        {"--subtitles", "option --subtitles needs a value"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = run(kDemo + c.args, dir.path());
        EXPECT_EQ(r.exit_code, 2) << r.output;
        EXPECT_TRUE(contains(r.output, c.reason)) << r.output;
    }
    EXPECT_TRUE(test_util::dir_names(dir.path()).empty());
}

TEST(CliSay, BatchLinesAreSsmlByTheirStartOrWithTheFlag) {
    TempDir dir;
    write_file(dir.file("in.jsonl"),
               "{\"text\": \"<speak>One <break time=\\\"1500ms\\\"/>two.</speak>\"}\n"
               "One <break time=\"1500ms\"/>two.\n"
               "One two.\n");
    ASSERT_EQ(run("say -q -v demo --batch in.jsonl --output-dir plain", dir.path()).exit_code, 0);
    ASSERT_EQ(run("say -q -v demo --ssml --batch in.jsonl --output-dir ssml", dir.path()).exit_code, 0);
    const auto seconds = [&](const std::string &file) {
        return static_cast<double>(soxi(dir.file(file)).samples) / 22050.0;
    };
    const double bare = seconds("plain/0003.wav");
    EXPECT_NEAR(seconds("plain/0001.wav") - bare, 1.5, 0.1); // SSML by its start
    EXPECT_NEAR(seconds("ssml/0001.wav") - bare, 1.5, 0.1);
    EXPECT_NEAR(seconds("ssml/0002.wav") - bare, 1.5, 0.1);  // SSML by the flag
    EXPECT_GT(seconds("plain/0002.wav"), seconds("plain/0001.wav") + 0.5) // the tags read out
        << "without --ssml, a line that does not start with <speak is plain text";
}

TEST(CliSay, StoppedBySigintItKeepsThePreviousSubtitlesAndTimings) {
    TempDir dir;
    std::string text;
    for (int k = 0; k < 200; ++k)
        text += "Sentence number " + std::to_string(k) + " is here. ";
    write_file(dir.file("long.txt"), text);
    for (const char *name : {"a.vtt", "a.jsonl"})
        write_file(dir.file(name), "previous");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        if (chdir(dir.path().c_str()) != 0 || setenv("BRIMLARK_VOICES", BRIMLARK_VOICE_DIR, 1) != 0)
            _exit(127);
        execl(cli_util::kCli.c_str(), cli_util::kCli.c_str(), "say", "-q", "-v", "demo", "-o", "-",
              "--subtitles", "a.vtt", "--timings", "a.jsonl", "-f", "long.txt",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    // The first sentences are out (and their cues in the temporaries); the pipe is full.
    char buf[65536];
    size_t got = 0;
    while (got < 200000) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    kill(pid, SIGINT);
    while (read(out[0], buf, sizeof buf) > 0) {
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
    EXPECT_EQ(read_file(dir.file("a.vtt")), "previous");
    EXPECT_EQ(read_file(dir.file("a.jsonl")), "previous");
    EXPECT_EQ(test_util::dir_names(dir.path()),
              (std::vector<std::string>{"a.jsonl", "a.vtt", "long.txt"}));
}

TEST(CliSay, BatchWritesEachLinesSubtitlesAndTimingsBesideItsOutput) {
    TempDir dir;
    write_file(dir.file("in.txt"),
               "Hello world.\n"
               "{\"text\": \"Café au lait.\", \"output\": \"named.flac\"}\n"
               "One <break time=\"200ms\"/>two &amp; three.\n"
               "<speak>Broken <break></speak>\n");
    const Result r = run("say -q -v demo --ssml --batch in.txt --output-dir out --subtitles srt "
                         "--timings -j 2", dir.path());
    EXPECT_EQ(r.exit_code, 1) << r.output; // the broken line
    EXPECT_TRUE(contains(r.output, "line 4: synthesis failed: SSML:")) << r.output;
    EXPECT_EQ(test_util::dir_names(dir.file("out")),
              (std::vector<std::string>{"0001.jsonl", "0001.srt", "0001.wav", "0003.jsonl",
                                        "0003.srt", "0003.wav", "named.flac", "named.jsonl",
                                        "named.srt"}));
    // Offsets are in the line's own text, though --ssml spoke it inside <speak>.
    const struct {
        const char *file, *text;
        std::vector<std::string> words;
    } lines[] = {{"out/0001.jsonl", "Hello world.", {"Hello", "world"}},
                 {"out/named.jsonl", "Café au lait.", {"Café", "au", "lait"}},
                 {"out/0003.jsonl", "One <break time=\"200ms\"/>two &amp; three.",
                  {"One", "two", "&amp;", "three"}}};
    for (const auto &line : lines) {
        SCOPED_TRACE(line.file);
        const std::vector<timed_word> words = timed_words(dir.file(line.file));
        EXPECT_EQ(distinct(words), line.words);
        for (const timed_word &w : words)
            EXPECT_EQ(std::string(line.text).substr(w.offset, w.length), w.word);
    }
    EXPECT_EQ(read_file(dir.file("out/0001.srt")).rfind("1\n00:00:00,000 --> ", 0), 0u);
    // A cue a word, numbered; the entity's cue shows it read.
    const std::string srt = read_file(dir.file("out/0003.srt"));
    EXPECT_TRUE(contains(srt, "\ntwo\n\n3\n") && contains(srt, "\n&\n\n4\n")) << srt;

    const struct {
        const char *args, *reason;
    } errors[] = {
        {"--subtitles out.vtt", "in a batch, --subtitles takes vtt or srt"},
        {"--subtitles-by sentence", "--subtitles-by is for --subtitles vtt|srt"},
        {"--timings t.jsonl", "in a batch, --timings takes no file"},
    };
    for (const auto &e : errors) {
        SCOPED_TRACE(e.args);
        const Result bad = run(std::string("say -q -v demo --batch in.txt --output-dir bad ") + e.args,
                               dir.path());
        EXPECT_EQ(bad.exit_code, 2) << bad.output;
        EXPECT_TRUE(contains(bad.output, e.reason)) << bad.output;
    }
    EXPECT_FALSE(test_util::file_exists(dir.file("bad")));
}

TEST(CliSay, BadMarkupIsPlacedInTheCallersTextThoughSaySpokeItInsideSpeak) {
    TempDir dir;
    const struct {
        const char *flags, *text, *place;
    } cases[] = {
        // --ssml speaks a fragment inside <speak>...</speak>: the places are still the text's.
        {"--ssml ", "Hi <break time=\"1s\"/> <b <c>", "at line 1, column 26 (byte 25)"},
        {"--ssml ", "Hi\n<b <c>", "at line 2, column 4 (byte 6)"},
        {"--ssml ", "&bogus; hi", "at line 1, column 1 (byte 0)"},
        {"--ssml ", "Hi <emphasis>there", "at the end of the text"}, // in the </speak> added
        // A document is the caller's own.
        {"", "<speak>Hi <b <c></speak>", "at line 1, column 14 (byte 13)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        write_file(dir.file("in.txt"), c.text);
        const Result r = run(kDemo + c.flags + "-o a.wav -f in.txt", dir.path());
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_TRUE(contains(r.output, "synthesis failed: SSML: ")) << r.output;
        EXPECT_TRUE(contains(r.output, c.place)) << r.output;
    }
    EXPECT_FALSE(test_util::file_exists(dir.file("a.wav")));
}
