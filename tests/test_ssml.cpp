// SPDX-License-Identifier: GPL-3.0-or-later
// SSML and word timings: what each element makes the voice say (its ids), the pauses,
// rates, volumes and speakers it asks for (the echo, single, multi and timed test voices
// show them exactly), malformed markup refused with its position, and the words and marks
// of every chunk: where in the caller's text, and where in the samples.
#include "brimlark.h"
#include "phoneme_ids.h"
#include "synth.h"
#include "test_util.h"
#include "text/ssml.h"
#include "text/words.h"
#include "utf8.h"
#include "voice.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using test_util::voice_ids;
using test_util::voice_path;
using test_util::voice_ptr;

namespace {

constexpr int RATE = 22050;

voice_ptr load(const std::string &name) {
    voice_ptr v(brimlark_voice_load(voice_path(name + ".onnx").c_str(), nullptr));
    EXPECT_NE(v, nullptr) << name << ": " << brimlark_last_error();
    return v;
}

brimlark_synth_params ssml_params() {
    brimlark_synth_params p = brimlark_synth_default_params();
    p.text_format = BRIMLARK_TEXT_SSML;
    return p;
}

// A chunk as the callback saw it, words and marks copied out.
struct seen_chunk {
    std::vector<int16_t> samples;
    size_t silence = 0;
    uint64_t stream_offset = 0;
    std::vector<brimlark_word> words;
    std::vector<std::pair<std::string, size_t>> marks;
    bool estimated = true;
};

struct synthesis {
    int status = -1;
    std::string error;
    std::vector<seen_chunk> chunks;
    size_t total() const {
        size_t n = 0;
        for (const seen_chunk &c : chunks)
            n += c.samples.size();
        return n;
    }
};

synthesis speak(brimlark_voice *voice, const std::string &text, const brimlark_synth_params &params) {
    synthesis out;
    out.status = brimlark_synthesize(
        voice, text.c_str(), &params,
        [](const brimlark_chunk *c, void *user) {
            seen_chunk s;
            s.samples.assign(c->samples, c->samples + c->sample_count);
            s.silence = c->silence_count;
            s.stream_offset = c->stream_offset;
            s.words.assign(c->words, c->words + c->word_count);
            for (size_t i = 0; i < c->mark_count; ++i)
                s.marks.emplace_back(c->marks[i].name, c->marks[i].sample_offset);
            s.estimated = c->timings_estimated != 0;
            static_cast<synthesis *>(user)->chunks.push_back(std::move(s));
            return 0;
        },
        &out);
    out.error = brimlark_last_error();
    return out;
}

synthesis speak_ssml(brimlark_voice *voice, const std::string &text) {
    return speak(voice, text, ssml_params());
}

// The words of every chunk, as the substrings of the text they name.
std::vector<std::string> word_texts(const synthesis &s, const std::string &text) {
    std::vector<std::string> out;
    for (const seen_chunk &c : s.chunks)
        for (const brimlark_word &w : c.words)
            out.push_back(text.substr(w.text_offset, w.text_length));
    return out;
}

// The ids the synthesis infers for an SSML text, piece after piece.
std::vector<int64_t> ssml_ids(brimlark_voice *voice, const std::string &text) {
    const brimlark_synth_params params = ssml_params();
    int64_t *ids = nullptr;
    size_t count = 0;
    EXPECT_EQ(brimlark_voice_text_to_ids_with_params(voice, text.c_str(), &params, &ids, &count), BRIMLARK_OK)
        << text << ": " << brimlark_last_error();
    std::vector<int64_t> v(ids, ids + count);
    brimlark_free(ids);
    return v;
}

// The framed ids of IPA as the voice maps it.
std::vector<int64_t> ipa_ids(brimlark_voice *voice, const std::string &ipa) {
    std::vector<int32_t> phonemes;
    for (const char *p = ipa.c_str(); *p != '\0';) {
        const utf8_char c = utf8_decode(p);
        phonemes.push_back(c.codepoint);
        p += c.length;
    }
    std::vector<int64_t> ids(MAX_SYNTH_IDS);
    const int n = phonemes_to_ids(phonemes.data(), static_cast<int>(phonemes.size()), &voice->config,
                                  ids.data(), static_cast<int>(ids.size()));
    ids.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return ids;
}

// --- What the markup says -------------------------------------------------------------------

TEST(SsmlSpeech, ElementsGiveTheIdsOfWhatTheyMean) {
    voice_ptr voice = load("single");
    ASSERT_NE(voice, nullptr);
    struct row {
        const char *ssml;
        const char *plain; // the same speech as plain text
    };
    const row rows[] = {
        {"<speak>Hello there.</speak>", "Hello there."},
        {"<?xml version=\"1.0\"?><!-- a comment --><speak version=\"1.1\" "
         "xmlns=\"http://www.w3.org/2001/10/synthesis\" xml:lang=\"en-US\">Hello there.</speak>",
         "Hello there."},
        {"<speak>Hello <unknown a=\"b\">there</unknown>.</speak>", "Hello there."},
        {"<speak>Hello <mark name=\"m\"/>there.</speak>", "Hello there."},
        {"<speak><sub alias=\"World Wide Web\">WWW</sub> rocks.</speak>", "World Wide Web rocks."},
        {"<speak>Tom &amp; Jerry &#x263A;&lt;3</speak>", "Tom & Jerry \xE2\x98\xBA<3"},
        {"<speak><![CDATA[a < b]]></speak>", "a < b"},
        {"<speak><say-as interpret-as=\"digits\">123</say-as></speak>", "one two three"},
        {"<speak><say-as interpret-as=\"cardinal\">1234</say-as></speak>",
         "one thousand two hundred thirty-four"},
        {"<speak><say-as interpret-as=\"ordinal\">21</say-as></speak>", "twenty-first"},
        {"<speak><say-as interpret-as=\"date\">January 2, 2027</say-as></speak>", "January 2, 2027"},
        {"<speak><emphasis level=\"none\">really</emphasis> good</speak>", "really good"},
        {"<speak><audio src=\"x.wav\">a bell<desc>sound of a bell</desc></audio></speak>", "a bell"},
        {"<speak><phoneme alphabet=\"x-sampa\" ph=\"h@\">hello</phoneme></speak>", "hello"},
    };
    for (const row &r : rows)
        EXPECT_EQ(ssml_ids(voice.get(), r.ssml), voice_ids(voice.get(), r.plain)) << r.ssml;

    // Letters by name, and IPA fed as it stands.
    EXPECT_EQ(ssml_ids(voice.get(), "<speak><say-as interpret-as=\"characters\">aBc</say-as></speak>"),
              ipa_ids(voice.get(), "ˈeɪ bˈiː sˈiː"));
    EXPECT_EQ(ssml_ids(voice.get(), "<speak><phoneme alphabet=\"ipa\" ph=\"bɹˈɪm lɑːɹk\">x</phoneme></speak>"),
              ipa_ids(voice.get(), "bɹˈɪm lɑːɹk"));
    // Another language's phonemizer for its span.
    EXPECT_NE(ssml_ids(voice.get(), "<speak><lang xml:lang=\"de\">Wasser</lang></speak>"),
              voice_ids(voice.get(), "Wasser"));
    EXPECT_EQ(ssml_ids(voice.get(), "<speak xml:lang=\"en\">Wasser</speak>"), voice_ids(voice.get(), "Wasser"));
}

TEST(SsmlSpeech, PhonemesAndIdsOfMarkupThroughTheInterface) {
    voice_ptr voice = load("single");
    ASSERT_NE(voice, nullptr);
    const brimlark_synth_params ssml = ssml_params();
    const char *text = "<speak>Hi <say-as interpret-as=\"characters\">ab</say-as>. "
                       "<phoneme ph=\"bɹˈɪm\">x</phoneme></speak>";
    char *ipa = nullptr;
    ASSERT_EQ(brimlark_voice_phonemize_with_params(voice.get(), text, &ssml, &ipa), BRIMLARK_OK)
        << brimlark_last_error();
    EXPECT_STREQ(ipa, "hˈaɪ ˈeɪ bˈiː bɹˈɪm");
    brimlark_free(ipa);
    // Two pieces: the sentence, then the phonemes after it.
    std::vector<int64_t> pieces = ipa_ids(voice.get(), "hˈaɪ ˈeɪ bˈiː");
    const std::vector<int64_t> second = ipa_ids(voice.get(), "bɹˈɪm");
    pieces.insert(pieces.end(), second.begin(), second.end());
    EXPECT_EQ(ssml_ids(voice.get(), text), pieces);
    // Plain text: what the functions without params give.
    ASSERT_EQ(brimlark_voice_phonemize_with_params(voice.get(), "Hello there. Bye.", nullptr, &ipa), BRIMLARK_OK);
    char *plain = nullptr;
    ASSERT_EQ(brimlark_voice_phonemize(voice.get(), "Hello there. Bye.", &plain), BRIMLARK_OK);
    EXPECT_STREQ(ipa, plain);
    brimlark_free(ipa);
    brimlark_free(plain);
    EXPECT_EQ(brimlark_voice_phonemize_with_params(voice.get(), "<speak>", &ssml, &ipa), BRIMLARK_ERR_ARGUMENT);
    EXPECT_EQ(ipa, nullptr);
}

TEST(SsmlSpeech, MalformedMarkupIsRefusedWithItsPositionAndNothingSpoken) {
    voice_ptr voice = load("single");
    ASSERT_NE(voice, nullptr);
    struct row {
        const char *ssml;
        const char *message;
    };
    const row rows[] = {
        {"<speak>Hello", "no element found at line 1, column 13 (byte 12)"},
        {"<speak>\n<s>Hi</p></speak>", "mismatched tag at line 2, column 8 (byte 15)"},
        {"<speak>a &nbsp; b</speak>", "undefined entity at line 1, column 10 (byte 9)"},
        {"<p>Hi</p>", "the document's root element is <p>, not <speak> at line 1, column 1"},
        {"<speak><break time=\"soon\"/></speak>", "break time \"soon\" is not a duration"},
        {"<speak><break strength=\"huge\"/></speak>", "break strength \"huge\""},
        {"<speak><prosody rate=\"zippy\">x</prosody></speak>", "prosody rate \"zippy\""},
        {"<speak><prosody volume=\"-\">x</prosody></speak>", "prosody volume \"-\""},
        {"<speak><mark/></speak>", "a mark needs a name"},
        {"<speak><sub>x</sub></speak>", "a sub element needs an alias"},
        {"<!DOCTYPE speak [<!ENTITY e \"boom\">]><speak>&e;</speak>", "a document type declaration is not accepted"},
        {"<speak>one</speak><speak>two</speak>", "junk after document element"},
        {"", "no element found at line 1, column 1 (byte 0)"},
    };
    for (const row &r : rows) {
        const synthesis s = speak_ssml(voice.get(), r.ssml);
        EXPECT_EQ(s.status, BRIMLARK_ERR_ARGUMENT) << r.ssml;
        EXPECT_TRUE(s.chunks.empty()) << r.ssml;
        EXPECT_NE(s.error.find(std::string("SSML: ") + r.message), std::string::npos)
            << r.ssml << " gave: " << s.error;
    }
    // Elements nested beyond all reason are refused, not recursed into.
    std::string deep = "<speak>";
    for (int i = 0; i < 300; ++i)
        deep += "<s>";
    EXPECT_EQ(speak_ssml(voice.get(), deep).status, BRIMLARK_ERR_ARGUMENT);
}

TEST(SsmlSpeech, BreaksAddTheirPause) {
    // The timed voice's sound has no silence at its edges, so the pause is all silence.
    voice_ptr voice = load("timed");
    ASSERT_NE(voice, nullptr);
    struct row {
        const char *ssml;
        double seconds; // silence before the second chunk
    };
    const row rows[] = {
        {"<speak>Hello <break time=\"1s\"/> world.</speak>", 1.0},
        {"<speak>Hello <break time=\"250ms\"/> world.</speak>", 0.25},
        {"<speak>Hello <break strength=\"x-strong\"/> world.</speak>", 1.0},
        {"<speak>Hello <break/> world.</speak>", 0.25},
        {"<speak>Hello. <break time=\"1s\"/> World.</speak>", 1.2}, // beyond the sentence pause
        {"<speak><s>Hello</s><s>world</s></speak>", 0.2},
        {"<speak><p>Hello</p><p>world</p></speak>", 0.2},
    };
    for (const row &r : rows) {
        const synthesis s = speak_ssml(voice.get(), r.ssml);
        ASSERT_EQ(s.status, BRIMLARK_OK) << r.ssml << ": " << s.error;
        ASSERT_EQ(s.chunks.size(), 2u) << r.ssml;
        EXPECT_NEAR(static_cast<double>(s.chunks[1].silence) / RATE, r.seconds, 0.010) << r.ssml;
    }
    // A sentence's end right after an element still ends the sentence.
    for (const char *ssml : {"<speak>Say <phoneme ph=\"təmˈeɪɾoʊ\">tomato</phoneme>. Next one.</speak>",
                             "<speak>Say <emphasis>tomato</emphasis>! Next one.</speak>",
                             "<speak>Say <prosody rate=\"slow\">tomato</prosody>.&#8221; Next one.</speak>"}) {
        const synthesis s = speak_ssml(voice.get(), ssml);
        ASSERT_FALSE(s.chunks.empty()) << ssml;
        EXPECT_NEAR(static_cast<double>(s.chunks.back().silence) / RATE, 0.2, 0.010) << ssml;
        EXPECT_EQ(word_texts(s, ssml).back(), "one") << ssml;
    }
    // Strength none joins the words into one piece.
    EXPECT_EQ(speak_ssml(voice.get(), "<speak>Hello <break strength=\"none\"/> world.</speak>").chunks.size(), 1u);
    // A break at either end is silence there.
    const synthesis lead = speak_ssml(voice.get(), "<speak><break time=\"500ms\"/>Hello.</speak>");
    ASSERT_EQ(lead.chunks.size(), 1u);
    EXPECT_EQ(lead.chunks[0].silence, static_cast<size_t>(RATE / 2));
    const synthesis tail = speak_ssml(voice.get(), "<speak>Hello.<break time=\"500ms\"/></speak>");
    ASSERT_EQ(tail.chunks.size(), 2u);
    EXPECT_EQ(tail.chunks[1].samples.size(), static_cast<size_t>(RATE / 2));
    EXPECT_TRUE(std::all_of(tail.chunks[1].samples.begin(), tail.chunks[1].samples.end(),
                            [](int16_t v) { return v == 0; }));
}

// The scales each piece was inferred with, as the echo voice returns them.
std::vector<float> length_scales(brimlark_voice *voice, const std::string &ssml) {
    synth_request request{};
    request.scales[0] = 0.5f;
    request.scales[1] = 1.0f;
    request.scales[2] = 0.25f;
    request.front_end = true;
    request.ssml = true;
    std::vector<float> scales;
    EXPECT_EQ(synth_run(*voice, ssml.data(), ssml.size(), request,
                        [&](const synth_piece &p) {
                            if (p.count >= 3)
                                scales.push_back(p.samples[p.count - 2]);
                            return 0;
                        }),
              BRIMLARK_OK);
    return scales;
}

TEST(SsmlSpeech, ProsodyRateAndEmphasisScaleTheLengthOfTheirSpan) {
    voice_ptr voice = load("echo");
    ASSERT_NE(voice, nullptr);
    struct row {
        const char *ssml;
        std::vector<float> scales;
    };
    const row rows[] = {
        {"<speak>a <prosody rate=\"50%\">b</prosody> c</speak>", {1.0f, 2.0f, 1.0f}},
        {"<speak><prosody rate=\"x-slow\">a</prosody></speak>", {2.0f}},
        {"<speak><prosody rate=\"+25%\">a</prosody></speak>", {0.8f}},
        {"<speak><prosody rate=\"2\">a <prosody rate=\"50%\">b</prosody></prosody></speak>", {0.5f, 1.0f}},
        {"<speak><prosody rate=\"200%\" pitch=\"+2st\">a</prosody> <prosody rate=\"fast\" "
         "volume=\"soft\">b</prosody></speak>", {0.5f, 0.8f}},
        {"<speak><emphasis level=\"strong\">a</emphasis></speak>", {1.25f}},
        {"<speak><emphasis level=\"none\">a</emphasis> b</speak>", {1.0f}},
    };
    for (const row &r : rows) {
        const std::vector<float> got = length_scales(voice.get(), r.ssml);
        ASSERT_EQ(got.size(), r.scales.size()) << r.ssml;
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], r.scales[i], 1e-5) << r.ssml << " piece " << i;
    }
}

int peak_of(const seen_chunk &c) {
    int peak = 0;
    for (int16_t v : c.samples)
        peak = std::max(peak, std::abs(static_cast<int>(v)));
    return peak;
}

TEST(SsmlSpeech, TheBufferHoldsTheChunksAndMalformedMarkupLeavesItEmpty) {
    voice_ptr voice = load("single");
    ASSERT_NE(voice, nullptr);
    const std::string text = "<speak>One <break time=\"100ms\"/>two. <mark name=\"m\"/>"
                             "<prosody volume=\"soft\">three</prosody><break time=\"50ms\"/></speak>";
    const brimlark_synth_params params = ssml_params();
    std::vector<int16_t> joined;
    for (const seen_chunk &c : speak(voice.get(), text, params).chunks)
        joined.insert(joined.end(), c.samples.begin(), c.samples.end());
    int16_t *samples = nullptr;
    size_t count = 0;
    ASSERT_EQ(brimlark_synthesize_to_buffer(voice.get(), text.c_str(), &params, &samples, &count), BRIMLARK_OK);
    EXPECT_EQ(std::vector<int16_t>(samples, samples + count), joined);
    brimlark_free(samples);
    EXPECT_EQ(brimlark_synthesize_to_buffer(voice.get(), "<speak>oops</spek>", &params, &samples, &count),
              BRIMLARK_ERR_ARGUMENT);
    EXPECT_EQ(samples, nullptr);
    EXPECT_EQ(count, 0u);
    brimlark_synth_params odd = brimlark_synth_default_params();
    odd.text_format = 7;
    EXPECT_EQ(brimlark_synthesize_to_buffer(voice.get(), "x", &odd, &samples, &count), BRIMLARK_ERR_ARGUMENT);
    EXPECT_NE(std::string(brimlark_last_error()).find("unknown text format 7"), std::string::npos);
}

TEST(SsmlSpeech, ProsodyVolumeScalesItsSpanUpToFullScale) {
    voice_ptr voice = load("single");
    ASSERT_NE(voice, nullptr);
    const synthesis s = speak_ssml(voice.get(),
                                   "<speak>one <prosody volume=\"-6dB\">two</prosody> <prosody "
                                   "volume=\"silent\">three</prosody> <prosody volume=\"+20dB\">four</prosody> "
                                   "<prosody volume=\"50\">five</prosody></speak>");
    ASSERT_EQ(s.status, BRIMLARK_OK) << s.error;
    ASSERT_EQ(s.chunks.size(), 5u);
    const double normal = peak_of(s.chunks[0]);
    EXPECT_NEAR(peak_of(s.chunks[1]) / normal, std::pow(10.0, -6.0 / 20.0), 0.002);
    EXPECT_EQ(peak_of(s.chunks[2]), 0);
    EXPECT_GE(peak_of(s.chunks[3]), 32766);
    EXPECT_NEAR(peak_of(s.chunks[4]) / normal, 0.5, 0.002);
}

TEST(SsmlSpeech, VoiceNameChoosesASpeaker) {
    voice_ptr voice = load("multi");
    ASSERT_NE(voice, nullptr);
    brimlark_synth_params cleo = brimlark_synth_default_params();
    cleo.speaker = 2;
    const synthesis plain = speak(voice.get(), "Hi there.", cleo);
    const synthesis named = speak_ssml(voice.get(), "<speak><voice name=\"cleo\">Hi there.</voice></speak>");
    const synthesis unknown = speak_ssml(voice.get(), "<speak><voice name=\"nobody\">Hi there.</voice></speak>");
    ASSERT_EQ(named.chunks.size(), 1u);
    EXPECT_EQ(named.chunks[0].samples, plain.chunks[0].samples);
    EXPECT_EQ(unknown.chunks[0].samples,
              speak(voice.get(), "Hi there.", brimlark_synth_default_params()).chunks[0].samples);
}

// --- Words and marks ------------------------------------------------------------------------

TEST(WordTimings, WordsNameWhatWasWritten) {
    voice_ptr voice = load("single");
    ASSERT_NE(voice, nullptr);
    struct row {
        const char *text;
        bool ssml;
        std::vector<std::string> words;
    };
    const row rows[] = {
        {"Hello there, world.", false, {"Hello", "there", "world"}},
        // eSpeak NG joins "of the" into one phoneme word: still two words here.
        {"the top of the hill", false, {"the", "top", "of", "the", "hill"}},
        // The front end's expansions are one word each, naming what was written.
        {"Café costs $5.20, naïve 42nd «fine».", false, {"Café", "costs", "$5.20", "naïve", "42nd", "fine"}},
        {"Dr. Smith at 3:30pm. Bye!", false, {"Dr", "Smith", "at", "3:30pm", "Bye"}},
        {"<speak>Tom &amp; <sub alias=\"Jerry Mouse\">J.</sub> <say-as interpret-as=\"characters\">ab</say-as>"
         "<mark name=\"x\"/> <phoneme ph=\"ðɪs\">this</phoneme>.</speak>",
         true,
         {"Tom", "&amp;", "J.", "a", "b", "this"}},
        {"<speak>\n  <p>Line <s>one</s></p>\n <p>two &#233;t&#xE9;</p></speak>", true,
         {"Line", "one", "two", "&#233;t&#xE9;"}},
    };
    for (const row &r : rows) {
        const synthesis s = r.ssml ? speak_ssml(voice.get(), r.text)
                                   : speak(voice.get(), r.text, brimlark_synth_default_params());
        ASSERT_EQ(s.status, BRIMLARK_OK) << r.text << ": " << s.error;
        EXPECT_EQ(word_texts(s, r.text), r.words) << r.text;
    }
}

TEST(WordTimings, AreOrderedAndWithinTheirChunk) {
    const std::string text =
        "The first sentence is short. The second one, with a comma; and more words, is longer! "
        "A third? Numbers like 1,234 and $3.50 are read too. " + std::string(400, 'a') + " end.";
    for (const char *name : {"single", "timed", "timed_nohop", "demo/demo"}) {
        voice_ptr voice = load(name);
        ASSERT_NE(voice, nullptr);
        brimlark_synth_params params = brimlark_synth_default_params();
        params.clause_silence = 0.1f;
        const synthesis s = speak(voice.get(), text, params);
        ASSERT_EQ(s.status, BRIMLARK_OK) << s.error;
        size_t words = 0;
        std::set<size_t> offsets;
        size_t last_offset = 0;
        uint64_t stream = 0;
        for (const seen_chunk &c : s.chunks) {
            EXPECT_EQ(c.stream_offset, stream);
            stream += c.samples.size();
            size_t last_sample = c.silence;
            for (const brimlark_word &w : c.words) {
                EXPECT_GE(w.text_offset, last_offset) << name;
                EXPECT_GE(w.sample_offset, last_sample) << name;
                EXPECT_LE(w.sample_offset + w.sample_count, c.samples.size()) << name;
                last_offset = w.text_offset;
                last_sample = w.sample_offset + w.sample_count;
                offsets.insert(w.text_offset);
                ++words;
            }
        }
        // A word too long for one inference is in each chunk that says part of it.
        EXPECT_EQ(offsets.size(), 28u) << name;
        EXPECT_GE(words, offsets.size()) << name;
    }
}

TEST(WordTimings, ComeFromTheModelsDurationsWhenItGivesThem) {
    // The timed voice: id i lasts (i mod 3) + 1 frames of 64 samples.
    for (const char *name : {"timed", "timed_nohop"}) {
        voice_ptr voice = load(name);
        ASSERT_NE(voice, nullptr);
        const std::string text = "Hello there big world";
        const std::vector<int64_t> ids = voice_ids(voice.get(), text);
        std::vector<size_t> starts; // each word's first phoneme id: after "^ _", after " _"
        starts.push_back(2);
        for (size_t i = 0; i + 1 < ids.size(); ++i)
            if (ids[i] == 3)
                starts.push_back(i + 2);
        const synthesis s = speak(voice.get(), text, brimlark_synth_default_params());
        ASSERT_EQ(s.chunks.size(), 1u);
        const seen_chunk &c = s.chunks[0];
        EXPECT_FALSE(c.estimated);
        ASSERT_EQ(c.words.size(), starts.size());
        for (size_t k = 0; k < starts.size(); ++k) {
            size_t frames = 0;
            for (size_t i = 0; i < starts[k]; ++i)
                frames += static_cast<size_t>(ids[i] % 3 + 1);
            EXPECT_EQ(c.words[k].sample_offset, 64 * frames) << name << " word " << k;
        }
    }
    voice_ptr plain = load("single");
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(speak(plain.get(), "Hello there.", brimlark_synth_default_params()).chunks[0].estimated);
}

TEST(WordTimings, MarksFallBeforeTheWordTheyPrecede) {
    voice_ptr voice = load("timed");
    ASSERT_NE(voice, nullptr);
    const synthesis s = speak_ssml(voice.get(),
                                   "<speak><mark name=\"start\"/>one two <mark name=\"mid\"/>three."
                                   "<mark name=\"__spd_0\"/> Four five.<mark name=\"end\"/></speak>");
    ASSERT_EQ(s.status, BRIMLARK_OK) << s.error;
    ASSERT_EQ(s.chunks.size(), 3u); // two sentences, and the silence that carries the last mark
    const seen_chunk &first = s.chunks[0];
    ASSERT_EQ(first.marks.size(), 2u);
    EXPECT_EQ(first.marks[0], std::make_pair(std::string("start"), size_t{0}));
    EXPECT_EQ(first.marks[1].first, "mid");
    ASSERT_EQ(first.words.size(), 3u);
    EXPECT_EQ(first.marks[1].second, first.words[2].sample_offset);
    EXPECT_GT(first.marks[1].second, first.words[1].sample_offset);
    // A mark between sentences is where the next begins, before its pause.
    ASSERT_EQ(s.chunks[1].marks.size(), 1u);
    EXPECT_EQ(s.chunks[1].marks[0], std::make_pair(std::string("__spd_0"), size_t{0}));
    EXPECT_EQ(s.chunks[2].samples.size(), 0u);
    EXPECT_FALSE(s.chunks[2].estimated); // the voice gives durations, words or none
    ASSERT_EQ(s.chunks[2].marks.size(), 1u);
    EXPECT_EQ(s.chunks[2].marks[0].first, "end");

    // After a chunk's last word, a mark is after its sound; after a break, after the pause.
    for (const char *name : {"timed", "single"}) {
        voice_ptr v = load(name);
        ASSERT_NE(v, nullptr);
        const synthesis after = speak_ssml(
            v.get(), "<speak>Hello world<mark name=\"end\"/>. One. <break time=\"300ms\"/>"
                     "<mark name=\"after\"/>Two.</speak>");
        ASSERT_EQ(after.chunks.size(), 3u) << name;
        const seen_chunk &hello = after.chunks[0];
        ASSERT_EQ(hello.marks.size(), 1u);
        EXPECT_GE(hello.marks[0].second, hello.words.back().sample_offset + hello.words.back().sample_count);
        const seen_chunk &two = after.chunks[2];
        ASSERT_EQ(two.marks.size(), 1u);
        EXPECT_GE(two.marks[0].second, two.silence) << name;
        EXPECT_EQ(two.marks[0].second, two.words[0].sample_offset) << name;
    }

    // Marks alone still reach the host.
    const synthesis only = speak_ssml(voice.get(), "<speak><mark name=\"a\"/><mark name=\"b\"/></speak>");
    ASSERT_EQ(only.chunks.size(), 1u);
    EXPECT_EQ(only.chunks[0].marks.size(), 2u);
    EXPECT_TRUE(speak_ssml(voice.get(), "<speak> </speak>").chunks.empty());
}

TEST(WordTimings, ClauseWordsAlignJoinedAndSplitPhonemeWords) {
    auto words = [](const std::string &text, const std::u32string &ipa) {
        std::vector<int32_t> phonemes(ipa.begin(), ipa.end());
        std::vector<std::string> out;
        for (const text_word &w : text_clause_words(text.c_str(), 0, text.size(), phonemes))
            out.push_back(text.substr(w.begin, w.end - w.begin) + "=" +
                          std::to_string(w.phoneme_begin) + ":" + std::to_string(w.phoneme_end));
        return out;
    };
    EXPECT_EQ(words("to the top", U"tə ðə tˈɑːp"),
              (std::vector<std::string>{"to=0:2", "the=3:5", "top=6:11"}));
    EXPECT_EQ(words("out of the box", U"aʊt ʌvðə bˈɑːks"),
              (std::vector<std::string>{"out=0:3", "of=4:6", "the=6:8", "box=9:15"}));
    EXPECT_EQ(words("(quoted), \"words\"", U"kwˈoʊɾᵻd wˈɜːdz"),
              (std::vector<std::string>{"quoted=0:8", "words=9:15"}));
    EXPECT_EQ(words("%", U"pɚsˈɛnt"), (std::vector<std::string>{"%=0:7"}));
    EXPECT_TRUE(words("silent", U"").empty());
}

TEST(SsmlParse, TextKeepsItsDocumentOffsets) {
    ssml_document doc;
    std::string error;
    const std::string text = "<speak>a&amp;b <s>c</s></speak>";
    ASSERT_TRUE(ssml_parse(text.data(), text.size(), "en-us", nullptr, &doc, &error)) << error;
    ASSERT_GE(doc.items.size(), 3u);
    const ssml_item &run = doc.items[0];
    EXPECT_EQ(run.text, "a&b ");
    EXPECT_EQ(run.origin, (std::vector<size_t>{7, 8, 13, 14}));
    EXPECT_EQ(run.origin_end, (std::vector<size_t>{8, 13, 14, 15}));
    EXPECT_EQ(doc.items[1].kind, ssml_kind::sentence_end);
}

} // namespace
