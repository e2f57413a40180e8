// SPDX-License-Identifier: GPL-3.0-or-later
// The command's subtitles and timings (cli/subtitles.cpp) fed chunks made here: cue times
// and texts, the three file formats, chunks without words, and files that fail or stop.
#include "subtitles.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using test_util::file_exists;
using test_util::read_file;
using test_util::TempDir;
using test_util::write_file;

namespace {

constexpr int32_t kRate = 1000; // a sample is a millisecond

// A chunk of `text` bytes [offset, offset + length) at stream_offset, with its words and
// marks (kept alive by the struct).
struct made_chunk {
    std::vector<int16_t> samples;
    std::vector<brimlark_word> words;
    std::vector<brimlark_mark> marks;
    brimlark_chunk chunk{};

    made_chunk(size_t offset, size_t length, uint64_t stream_offset, size_t sample_count,
               size_t silence, std::vector<brimlark_word> w, std::vector<brimlark_mark> m = {})
        : samples(sample_count), words(std::move(w)), marks(std::move(m)) {
        chunk.samples = samples.data();
        chunk.sample_count = sample_count;
        chunk.silence_count = silence;
        chunk.sample_rate = kRate;
        chunk.text_offset = offset;
        chunk.text_length = length;
        chunk.stream_offset = stream_offset;
        chunk.words = words.empty() ? nullptr : words.data();
        chunk.word_count = words.size();
        chunk.marks = marks.empty() ? nullptr : marks.data();
        chunk.mark_count = marks.size();
    }
};

// Writes the chunks into dir/name and returns what the file holds.
std::string written(const TempDir &dir, const std::string &name, timing_format format,
                    cue_unit unit, std::string_view text, bool ssml,
                    const std::vector<const made_chunk *> &chunks) {
    std::string error;
    auto writer = timing_writer_to_file(dir.file(name), format, unit, {text, 0, ssml}, &error);
    EXPECT_TRUE(writer) << error;
    if (!writer)
        return {};
    for (const made_chunk *c : chunks)
        EXPECT_TRUE(writer->add(c->chunk)) << writer->error();
    EXPECT_TRUE(writer->finish()) << writer->error();
    return read_file(dir.file(name));
}

// "Hello big world. Bye now." in two chunks: the second after 200 samples of silence.
const std::string kText = "Hello big world. Bye now.";
const made_chunk kFirst(0, 16, 0, 1500, 0, {{0, 5, 10, 490}, {6, 3, 500, 300}, {10, 5, 800, 690}});
const made_chunk kSecond(17, 8, 1500, 1000, 200, {{17, 3, 210, 400}, {21, 3, 610, 0}},
                         {{"after-bye", 610}});

} // namespace

TEST(Subtitles, CueTimesInBothNotations) {
    struct Case {
        uint64_t ms;
        const char *webvtt, *srt;
    } const cases[] = {
        {0, "00:00:00.000", "00:00:00,000"},
        {1, "00:00:00.001", "00:00:00,001"},
        {61001, "00:01:01.001", "00:01:01,001"},
        {3599999, "00:59:59.999", "00:59:59,999"},
        {3600000 * 101 + 5, "101:00:00.005", "101:00:00,005"}, // past 99 hours: more digits
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(cue_time(c.ms, timing_format::webvtt), c.webvtt);
        EXPECT_EQ(cue_time(c.ms, timing_format::srt), c.srt);
    }
}

TEST(Subtitles, CueTextsShowWhatWasWrittenWithoutMarkup) {
    struct Case {
        const char *source;
        bool ssml;
        const char *webvtt, *srt;
    } const cases[] = {
        // Plain text: white space and line breaks made single spaces, VTT's markup escaped.
        {"Hello\n  world.\r\n", false, "Hello world.", "Hello world."},
        {"A <b> & C --> D", false, "A &lt;b&gt; &amp; C --&gt; D", "A <b> & C --> D"},
        {"&amp; stays as written", false, "&amp;amp; stays as written", "&amp; stays as written"},
        {"Ünïcödé “quotes”", false, "Ünïcödé “quotes”", "Ünïcödé “quotes”"},
        {" \n\t", false, "", ""},
        // SSML: tags left out (a break or s as a space), entities read, CDATA kept.
        {"The <emphasis level=\"strong\">big</emphasis> dog", true, "The big dog", "The big dog"},
        {"One<break time=\"1s\"/>two", true, "One two", "One two"},
        {"<s>First.</s><s>Second.</s>", true, "First. Second.", "First. Second."},
        {"Caf&#233; &amp; caf&#xE9; &lt;3", true, "Café &amp; café &lt;3", "Café & café <3"},
        {"<![CDATA[a < b]]> <!-- unsaid --> c", true, "a &lt; b c", "a < b c"},
        {"AT&T &bogus; &#0; &", true, "AT&amp;T &amp;bogus; &amp;#0; &amp;", "AT&T &bogus; &#0; &"},
        {"<mark name=\"m\"/>", true, "", ""},
        {"cut at <emph", true, "cut at", "cut at"},
        // Markup as plain text is shown as text.
        {"<speak>Hi</speak>", false, "&lt;speak&gt;Hi&lt;/speak&gt;", "<speak>Hi</speak>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(cue_text(c.source, c.ssml, timing_format::webvtt), c.webvtt);
        EXPECT_EQ(cue_text(c.source, c.ssml, timing_format::srt), c.srt);
    }
}

TEST(Subtitles, FormatsAreKnownByTheirExtension) {
    EXPECT_EQ(subtitle_format_from_path("a.vtt"), timing_format::webvtt);
    EXPECT_EQ(subtitle_format_from_path("dir.x/A.VTT"), timing_format::webvtt);
    EXPECT_EQ(subtitle_format_from_path("a.Srt"), timing_format::srt);
    for (const char *path : {"a.txt", "vtt", "a.vtt.tmp", "", "a.json"})
        EXPECT_FALSE(subtitle_format_from_path(path)) << path;
}

TEST(Subtitles, OneCuePerWordOrSentenceInWebVttAndSrt) {
    TempDir dir;
    EXPECT_EQ(written(dir, "w.vtt", timing_format::webvtt, cue_unit::word, kText, false,
                      {&kFirst, &kSecond}),
              "WEBVTT\n\n"
              "00:00:00.010 --> 00:00:00.500\nHello\n\n"
              "00:00:00.500 --> 00:00:00.800\nbig\n\n"
              "00:00:00.800 --> 00:00:01.490\nworld\n\n"
              "00:00:01.710 --> 00:00:02.110\nBye\n\n"
              // A word of no samples: its cue still ends after it starts.
              "00:00:02.110 --> 00:00:02.111\nnow\n\n");
    // A sentence runs from the end of its leading silence to its chunk's end.
    EXPECT_EQ(written(dir, "s.srt", timing_format::srt, cue_unit::sentence, kText, false,
                      {&kFirst, &kSecond}),
              "1\n00:00:00,000 --> 00:00:01,500\nHello big world.\n\n"
              "2\n00:00:01,700 --> 00:00:02,500\nBye now.\n\n");
}

TEST(Subtitles, ASentenceInSeveralChunksIsOneCue) {
    TempDir dir;
    // The library speaks a sentence in pieces around SSML emphasis, at clause silences, or
    // where one is too long for an inference.
    const std::string ssml = "<speak>Hello, <emphasis>big</emphasis> world.<break time=\"1s\"/>"
                             "Bye<break/>bye<s>Now here</s>the end</speak>";
    const auto piece = [&](const char *text, uint64_t at, size_t samples, size_t silence) {
        return made_chunk(ssml.find(text), std::strlen(text), at, samples, silence, {});
    };
    const made_chunk pieces[] = {piece("Hello,", 0, 100, 0),      piece("big", 100, 100, 0),
                                 piece("world.", 200, 100, 0),     piece("Bye", 300, 1200, 1000),
                                 piece("bye", 1500, 100, 50),      piece("Now here", 1600, 100, 0),
                                 piece("the end", 1700, 100, 0)};
    EXPECT_EQ(written(dir, "a.srt", timing_format::srt, cue_unit::sentence, ssml, true,
                      {&pieces[0], &pieces[1], &pieces[2], &pieces[3], &pieces[4], &pieces[5],
                       &pieces[6]}),
              "1\n00:00:00,000 --> 00:00:00,300\nHello, big world.\n\n"
              "2\n00:00:01,300 --> 00:00:01,600\nBye bye\n\n" // a break pauses; the <s> ends
              "3\n00:00:01,600 --> 00:00:01,700\nNow here\n\n"  // by the </s>
              "4\n00:00:01,700 --> 00:00:01,800\nthe end\n\n"); // by the end of the text
    // Plain text: a full stop inside closing quotes ends a sentence, so does a blank line;
    // a line break alone does not.
    const std::string plain = "He said “go.”\nThen\nmore\n \nLast";
    const auto line = [&](const char *text, uint64_t at) {
        return made_chunk(plain.find(text), std::strlen(text), at, 10, 0, {});
    };
    const made_chunk lines[] = {line("He said “go.”", 0), line("Then", 10), line("more", 20),
                                line("Last", 30)};
    EXPECT_EQ(written(dir, "b.vtt", timing_format::webvtt, cue_unit::sentence, plain, false,
                      {&lines[0], &lines[1], &lines[2], &lines[3]}),
              "WEBVTT\n\n00:00:00.000 --> 00:00:00.010\nHe said “go.”\n\n"
              "00:00:00.010 --> 00:00:00.030\nThen more\n\n"
              "00:00:00.030 --> 00:00:00.040\nLast\n\n");
}

TEST(Subtitles, TimingsAreJsonLinesOfWordsAndMarksInTheOrderReached) {
    TempDir dir;
    const std::string lines = written(dir, "t.jsonl", timing_format::json_lines, cue_unit::word,
                                      kText, false, {&kFirst, &kSecond});
    std::vector<nlohmann::json> docs;
    size_t start = 0;
    for (size_t end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1)
        docs.push_back(nlohmann::json::parse(lines.substr(start, end - start)));
    ASSERT_EQ(start, lines.size()) << "the last line ends with a newline";
    ASSERT_EQ(docs.size(), 6u) << lines;
    EXPECT_EQ(docs[0], nlohmann::json::parse(R"({"word": "Hello", "text_offset": 0,
        "text_length": 5, "start": 0.01, "end": 0.5})"));
    EXPECT_EQ(docs[3]["word"], "Bye");
    EXPECT_DOUBLE_EQ(docs[3]["start"].get<double>(), 1.71);
    // The mark at the sample where "now" begins comes before it.
    EXPECT_EQ(docs[4], nlohmann::json::parse(R"({"mark": "after-bye", "start": 2.11})"));
    EXPECT_EQ(docs[5]["word"], "now");
    EXPECT_DOUBLE_EQ(docs[5]["end"].get<double>(), 2.11);
}

TEST(Subtitles, SsmlCuesAndTimingsNameTheCallersSubstrings) {
    TempDir dir;
    const std::string text = "<speak>Caf&#233; <sub alias=\"for example\">e.g.</sub></speak>";
    const size_t cafe = text.find("Caf"), eg = text.find("e.g.");
    // "for example": two words, each spanning what was written.
    const made_chunk chunk(0, text.size(), 0, 1000, 0,
                           {{cafe, 9, 0, 400}, {eg, 4, 400, 300}, {eg, 4, 700, 300}});
    EXPECT_EQ(written(dir, "a.vtt", timing_format::webvtt, cue_unit::word, text, true, {&chunk}),
              "WEBVTT\n\n"
              "00:00:00.000 --> 00:00:00.400\nCafé\n\n"
              "00:00:00.400 --> 00:00:01.000\ne.g.\n\n"); // one cue, as long as both
    EXPECT_EQ(written(dir, "a.srt", timing_format::srt, cue_unit::sentence, text, true, {&chunk}),
              "1\n00:00:00,000 --> 00:00:01,000\nCafé e.g.\n\n");
    const std::string lines =
        written(dir, "a.jsonl", timing_format::json_lines, cue_unit::word, text, true, {&chunk});
    EXPECT_EQ(nlohmann::json::parse(lines.substr(0, lines.find('\n')))["word"], "Caf&#233;");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines; // every word its line
}

TEST(Subtitles, OffsetsAreTheCallersWhenTheCommandWrappedAFragment) {
    TempDir dir;
    // "--ssml 'Hi <break/>there'" is spoken as "<speak>Hi <break/>there</speak>".
    const std::string document = "<speak>Hi <break/>there</speak>";
    const made_chunk chunk(7, 16, 0, 100, 0, {{7, 2, 0, 50}, {18, 5, 50, 50}});
    std::string error;
    auto writer = timing_writer_to_file(dir.file("a.jsonl"), timing_format::json_lines,
                                        cue_unit::word, {document, 7, true}, &error);
    ASSERT_TRUE(writer && writer->add(chunk.chunk) && writer->finish()) << error;
    EXPECT_EQ(read_file(dir.file("a.jsonl")),
              "{\"word\":\"Hi\",\"text_offset\":0,\"text_length\":2,\"start\":0.0,\"end\":0.05}\n"
              "{\"word\":\"there\",\"text_offset\":11,\"text_length\":5,\"start\":0.05,"
              "\"end\":0.1}\n");
}

TEST(Subtitles, ChunksWithoutWordsOrTextGiveNoCue) {
    TempDir dir;
    // A chunk of silence (a break, marks only) and one whose words the library left out.
    const made_chunk silence(0, 0, 0, 500, 0, {}, {{"only", 0}});
    const made_chunk wordless(0, 16, 500, 1000, 0, {});
    const made_chunk past_the_text(100, 5, 1500, 10, 0, {{100, 5, 0, 10}});
    EXPECT_EQ(written(dir, "a.vtt", timing_format::webvtt, cue_unit::word, kText, false,
                      {&silence, &wordless, &past_the_text}),
              "WEBVTT\n\n");
    EXPECT_EQ(written(dir, "a.srt", timing_format::srt, cue_unit::sentence, kText, false,
                      {&silence, &wordless}),
              "1\n00:00:00,500 --> 00:00:01,500\nHello big world.\n\n");
    EXPECT_EQ(written(dir, "a.jsonl", timing_format::json_lines, cue_unit::word, kText, false,
                      {&silence, &wordless}),
              "{\"mark\":\"only\",\"start\":0.0}\n");
}

TEST(Subtitles, AnUnfinishedFileLeavesThePreviousOneAndNoTemporary) {
    TempDir dir;
    write_file(dir.file("a.vtt"), "previous");
    {
        std::string error;
        auto writer = timing_writer_to_file(dir.file("a.vtt"), timing_format::webvtt,
                                            cue_unit::word, {kText, 0, false}, &error);
        ASSERT_TRUE(writer) << error;
        ASSERT_TRUE(writer->add(kFirst.chunk));
        EXPECT_EQ(read_file(dir.file("a.vtt")), "previous"); // not until it is complete
        writer->discard();
    }
    {
        std::string error;
        auto writer = timing_writer_to_file(dir.file("a.vtt"), timing_format::webvtt,
                                            cue_unit::word, {kText, 0, false}, &error);
        ASSERT_TRUE(writer->add(kFirst.chunk));
    } // dropped unfinished, as a failing job drops it
    EXPECT_EQ(read_file(dir.file("a.vtt")), "previous");
    EXPECT_EQ(test_util::dir_names(dir.path()), std::vector<std::string>{"a.vtt"});

    std::string error;
    EXPECT_FALSE(timing_writer_to_file(dir.file("no/such/dir/a.vtt"), timing_format::webvtt,
                                       cue_unit::word, {kText, 0, false}, &error));
    EXPECT_NE(error.find("no/such/dir/a.vtt"), std::string::npos) << error;
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST(Subtitles, AFullDeviceIsAWriteFailureNamingTheFile) {
    if (!file_exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    std::string error;
    auto writer = timing_writer_to_file("/dev/full", timing_format::srt, cue_unit::word,
                                        {kText, 0, false}, &error);
    ASSERT_TRUE(writer) << error;
    EXPECT_FALSE(writer->add(kFirst.chunk));
    EXPECT_NE(writer->error().find("cannot write /dev/full"), std::string::npos)
        << writer->error();
}
