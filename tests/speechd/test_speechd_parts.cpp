// SPDX-License-Identifier: GPL-3.0-or-later
// The output module's parsers and text rules, as tables: the pipe protocol's lines and
// audio escaping, brimlark.conf, SET, and what a message becomes for the library.
#include "protocol.h"
#include "settings.h"
#include "text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

// --- Lines and messages --------------------------------------------------------------

TEST(SpeechdProtocol, LinesWholeAndInPieces) {
    const std::string input = "INIT\nSET\nrate=5\r\n.\n\nlast without newline";
    for (size_t piece : {size_t(1), size_t(3), input.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::thread writer([&] {
            for (size_t at = 0; at < input.size(); at += piece)
                ASSERT_GT(write(fds[1], input.data() + at, std::min(piece, input.size() - at)), 0);
            close(fds[1]);
        });
        line_reader reader(fds[0]);
        std::vector<std::string> lines;
        std::string line;
        bool too_long = true;
        while (reader.next(&line, &too_long)) {
            EXPECT_FALSE(too_long);
            lines.push_back(line);
        }
        writer.join();
        close(fds[0]);
        // The CR is the caller's to drop; a last line without its newline is no command.
        EXPECT_EQ(lines, (std::vector<std::string>{"INIT", "SET", "rate=5\r", ".", ""}));
    }
}

TEST(SpeechdProtocol, AnOverlongLineIsCutAndFlaggedAndTheNextIsWhole) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
        const std::string big(kMaxLineBytes + 100, 'x');
        ASSERT_EQ(write(fds[1], big.data(), big.size()), static_cast<ssize_t>(big.size()));
        ASSERT_EQ(write(fds[1], "\nQUIT\n", 6), 6);
        close(fds[1]);
    });
    line_reader reader(fds[0]);
    std::string line;
    bool too_long = false;
    ASSERT_TRUE(reader.next(&line, &too_long));
    EXPECT_TRUE(too_long);
    EXPECT_EQ(line.size(), kMaxLineBytes);
    ASSERT_TRUE(reader.next(&line, &too_long));
    EXPECT_FALSE(too_long);
    EXPECT_EQ(line, "QUIT");
    writer.join();
    close(fds[0]);
}

TEST(SpeechdProtocol, DataLines) {
    struct {
        std::vector<std::string> lines;
        std::string message;
    } cases[] = {
        {{"Hello.", "."}, "Hello."},
        {{"..5 cups", "."}, ".5 cups"},   // a leading dot is doubled by the daemon
        {{"...", "."}, ".."},
        {{"one", "", "two", "."}, "one\n\ntwo"},
        {{"."}, ""},
    };
    for (const auto &c : cases) {
        std::string message;
        bool ended = false;
        for (const std::string &l : c.lines) {
            ASSERT_FALSE(ended) << "data after the end";
            ended = append_data_line(l, &message);
        }
        EXPECT_TRUE(ended);
        EXPECT_EQ(message, c.message);
    }
}

// Decodes a 705 reply the way the daemon does; returns the samples' bytes.
std::string decode_audio_reply(const std::string &reply, int *rate, size_t *samples) {
    const std::string marker = std::string("705-AUDIO") + '\0';
    const size_t at = reply.find(marker);
    EXPECT_NE(at, std::string::npos);
    const std::string header = reply.substr(0, at);
    EXPECT_EQ(header.find("705-bits=16\n705-num_channels=1\n"), 0u) << header;
    *rate = std::stoi(header.substr(header.find("sample_rate=") + 12));
    *samples = std::stoul(header.substr(header.find("num_samples=") + 12));
    EXPECT_NE(header.find("705-big_endian=0\n"), std::string::npos);
    const size_t body = at + marker.size();
    const size_t end = reply.find('\n', body);
    EXPECT_EQ(reply.substr(end), "\n705 AUDIO\n");
    std::string bytes;
    for (size_t i = body; i < end; ++i) {
        if (reply[i] == 0x7D)
            bytes.push_back(static_cast<char>(reply[++i] ^ 0x20));
        else
            bytes.push_back(reply[i]);
    }
    return bytes;
}

TEST(SpeechdProtocol, AudioBlocksEscapeNewlinesAndTheEscapeByte) {
    // 0x0A and 0x7D in both bytes of a sample, and their neighbours.
    const std::vector<int16_t> samples = {0x0A0A, 0x7D7D, 0x0A7D, 0x7D0A, 0x2A5D, -1, 0, 0x7FFF,
                                          static_cast<int16_t>(0x8000), 0x000A};
    const std::string reply = audio_reply(samples.data(), samples.size(), 22050);
    int rate = 0;
    size_t count = 0;
    const std::string bytes = decode_audio_reply(reply, &rate, &count);
    EXPECT_EQ(rate, 22050);
    ASSERT_EQ(count, samples.size());
    ASSERT_EQ(bytes.size(), 2 * samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        const int16_t v = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                               static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
        EXPECT_EQ(v, samples[i]) << "sample " << i;
    }
    // No raw newline inside the body: the daemon reads it to the next one.
    const size_t body = reply.find('\0') + 1;
    EXPECT_EQ(reply.find('\n', body), reply.size() - std::string("\n705 AUDIO\n").size());
}

TEST(SpeechdProtocol, AnEmptyAudioBlockIsWellFormed) {
    int rate = 0;
    size_t count = 1;
    EXPECT_EQ(decode_audio_reply(audio_reply(nullptr, 0, 16000), &rate, &count), "");
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(rate, 16000);
}

// --- brimlark.conf and SET -----------------------------------------------------------

std::string write_file(const std::string &text) {
    char path[] = "/tmp/sd_brimlark_conf_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    return path;
}

TEST(SpeechdConfig, ReadsEverySetting) {
    const std::string path = write_file(
        "# comment\n"
        "BrimlarkVoiceDir \"/a b:/c\"  # trailing comment\n"
        "BrimlarkVoices en-us it\n"
        "BrimlarkDefaultVoice \"en-us\"\n"
        "BrimlarkLanguageVoice en en-us-multi/kal\n"
        "BrimlarkSpeaker en-us-multi slt\n"
        "BrimlarkSymbolicVoice female1 en-us-multi/slt\n"
        "BrimlarkInferenceThreads 0\n"
        "BrimlarkSentenceSilence 0.5\n"
        "BrimlarkCapitalToneHz 880\n"
        "SomeoneElsesSetting 1\n");
    module_config c;
    std::string error;
    std::vector<std::string> warnings;
    ASSERT_TRUE(read_module_config(path, &c, &error, &warnings)) << error;
    unlink(path.c_str());
    EXPECT_EQ(c.voice_dirs, (std::vector<std::string>{"/a b", "/c"}));
    EXPECT_EQ(c.voices, (std::vector<std::string>{"en-us", "it"}));
    EXPECT_EQ(c.default_voice, "en-us");
    ASSERT_EQ(c.language_voices.size(), 1u);
    EXPECT_EQ(c.language_voices[0].second, "en-us-multi/kal");
    EXPECT_EQ(c.speakers.at("en-us-multi"), "slt");
    EXPECT_EQ(c.symbolic_voices.at("female1"), "en-us-multi/slt");
    EXPECT_EQ(c.inference_threads, 0);
    EXPECT_FLOAT_EQ(c.sentence_silence, 0.5f);
    EXPECT_FLOAT_EQ(c.capital_tone_hz, 880.0f);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(":11: unknown setting SomeoneElsesSetting"), std::string::npos);
}

TEST(SpeechdConfig, BadValuesNameTheLine) {
    struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"BrimlarkInferenceThreads -1\n", ":1: BrimlarkInferenceThreads must be 0 to 256, not '-1'"},
        {"\nBrimlarkSentenceSilence 1e9\n", ":2: BrimlarkSentenceSilence must be 0 to 10 seconds"},
        {"BrimlarkSentenceSilence nan\n", ":1: BrimlarkSentenceSilence must be"},
        {"BrimlarkCapitalToneHz 5x\n", ":1: BrimlarkCapitalToneHz must be 100 to 8000, not '5x'"},
        {"BrimlarkDefaultVoice\n", ":1: BrimlarkDefaultVoice takes 1 value, not 0"},
        {"BrimlarkLanguageVoice en\n", ":1: BrimlarkLanguageVoice takes 2 values, not 1"},
        {"BrimlarkVoiceDir \"/open\n", ":1: a quote is not closed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = write_file(c.text);
        module_config config;
        std::string error;
        std::vector<std::string> warnings;
        EXPECT_FALSE(read_module_config(path, &config, &error, &warnings));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        unlink(path.c_str());
    }
    module_config config;
    std::string error;
    std::vector<std::string> warnings;
    EXPECT_FALSE(read_module_config("/nonexistent/brimlark.conf", &config, &error, &warnings));
    EXPECT_NE(error.find("/nonexistent/brimlark.conf"), std::string::npos);
}

TEST(SpeechdSettings, SetLines) {
    speech_settings s;
    std::string message;
    EXPECT_EQ(apply_setting("rate=-100", &s, &message), set_result::ok);
    EXPECT_EQ(s.rate, -100);
    EXPECT_EQ(apply_setting("synthesis_voice=NULL", &s, &message), set_result::ok);
    EXPECT_EQ(s.synthesis_voice, "");
    EXPECT_EQ(apply_setting("synthesis_voice=en-us-multi/kal", &s, &message), set_result::ok);
    EXPECT_EQ(s.synthesis_voice, "en-us-multi/kal");
    EXPECT_EQ(apply_setting("language=it=x", &s, &message), set_result::ok);
    EXPECT_EQ(s.language, "it=x"); // the value is all after the first '='
    EXPECT_EQ(apply_setting("spelling_mode=on", &s, &message), set_result::ok);
    EXPECT_TRUE(s.spelling);
    // A refused value leaves the setting as it was.
    EXPECT_EQ(apply_setting("rate=2147483648", &s, &message), set_result::bad_value);
    EXPECT_EQ(apply_setting("rate= 5", &s, &message), set_result::bad_value);
    EXPECT_EQ(s.rate, -100);
    EXPECT_EQ(apply_setting("cap_let_recogn=loud", &s, &message), set_result::bad_value);
    EXPECT_EQ(s.cap_let, "none");
    EXPECT_EQ(apply_setting("rate", &s, &message), set_result::bad_syntax);
    EXPECT_EQ(apply_setting("", &s, &message), set_result::bad_syntax);
    EXPECT_EQ(apply_setting("tempo=1", &s, &message), set_result::unknown_key);
    EXPECT_NE(message.find("tempo"), std::string::npos);
}

TEST(SpeechdSettings, RateAndVolumeCurves) {
    EXPECT_FLOAT_EQ(speed_of_rate(0), 1.0f);
    EXPECT_NEAR(speed_of_rate(100), 3.0f, 1e-5);
    EXPECT_NEAR(speed_of_rate(-100), 1.0f / 3.0f, 1e-5);
    EXPECT_NEAR(speed_of_rate(50) * speed_of_rate(-50), 1.0f, 1e-5);
    EXPECT_FLOAT_EQ(peak_level_of_volume(0), -1.0f);
    EXPECT_FLOAT_EQ(peak_level_of_volume(100), 0.0f);
    EXPECT_NEAR(peak_level_of_volume(-100), -40.0f, 1e-4);
    // Within what the library takes (-60 to 0 dBFS) everywhere.
    for (int v = -100; v <= 100; ++v)
        EXPECT_TRUE(peak_level_of_volume(v) >= -60.0f && peak_level_of_volume(v) <= 0.0f) << v;
}

// --- What a message becomes ------------------------------------------------------------

text_options with(const char *language, const char *punctuation = "none", bool spelling = false,
                  const char *cap = "none") {
    text_options o;
    o.language = language;
    o.punctuation = punctuation;
    o.spelling = spelling;
    o.cap_let = cap;
    return o;
}

const std::string kA = "<say-as interpret-as=\"characters\">";

TEST(SpeechdText, Messages) {
    struct {
        const char *ssml;
        text_options options;
        std::string expected;
    } cases[] = {
        // Passed through as the daemon wrote it; text without a root is wrapped.
        {"<speak>Hi<mark name=\"__spd_0\"/> there.</speak>", with("en-us"),
         "<speak>Hi<mark name=\"__spd_0\"/> there.</speak>"},
        {"Plain &amp; simple", with("en-us"), "<speak>Plain &amp; simple</speak>"},
        {"<?xml version=\"1.0\"?>\n<speak>x</speak>", with("en-us"), "<?xml version=\"1.0\"?>\n<speak>x</speak>"},
        {"<speaker>x</speaker>", with("en-us"), "<speak><speaker>x</speaker></speak>"},
        // Punctuation: symbols named in "some", clause signs named and kept in "all".
        {"<speak>a # b, c</speak>", with("en-us", "some"), "<speak>a  number sign  b, c</speak>"},
        {"<speak>a, b</speak>", with("en-us", "all"), "<speak>a comma,  b</speak>"},
        {"<speak>x &lt; y</speak>", with("en-us", "all"), "<speak>x  less than  y</speak>"},
        {"<speak>a, b</speak>", with("it", "all"), "<speak>a virgola,  b</speak>"},
        // Tags stay tags whatever the modes.
        {"<speak><mark name=\"a,b\"/>x</speak>", with("en-us", "all"),
         "<speak><mark name=\"a,b\"/>x</speak>"},
        // Spelling, with the capitals announced.
        {"<speak>Ab</speak>", with("en-us", "none", true, "spell"),
         "<speak> cap " + kA + "A</say-as>  " + kA + "b</say-as> </speak>"},
        {"<speak>A</speak>", with("en-us", "none", true, "icon"),
         "<speak> <mark name=\"__brimlark_tone\"/>" + kA + "A</say-as> </speak>"},
        // Unreadable markup: its text, never its tags (each tag a word break).
        {"<speak>Hello <b attr='x>world", with("en-us"), "<speak> Hello  world</speak>"},
        {"<speak>one<two</speak>", with("en-us"), "<speak> one </speak>"},
        {"<speak>x &amp; y <open", with("en-us"), "<speak> x &amp; y </speak>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(prepare_message(c.ssml, c.options), c.expected) << "message: " << c.ssml;
}

TEST(SpeechdText, CharactersAndKeys) {
    struct {
        bool key;
        const char *data;
        text_options options;
        std::string expected;
    } cases[] = {
        {false, "a", with("en-us"), "<speak>" + kA + "a</say-as></speak>"},
        {false, "A", with("en-us", "none", false, "spell"), "<speak>cap " + kA + "A</say-as></speak>"},
        {false, "a", with("en-us", "none", false, "spell"), "<speak>" + kA + "a</say-as></speak>"},
        {false, ",", with("en-us"), "<speak>comma</speak>"},
        {false, "<", with("en-us"), "<speak>less than</speak>"},
        {false, ",", with("cs"), "<speak>čárka</speak>"},
        {false, "space", with("ca"), "<speak>espai</speak>"},
        {false, "?", with("fi"), "<speak>kysymysmerkki</speak>"},
        {false, "@", with("ru"), "<speak>собака</speak>"},
        {false, "&", with("de"), "<speak>" + kA + "&amp;</say-as></speak>"}, // no table: spelt
        {true, "shift_a", with("en-us"), "<speak>shift " + kA + "a</say-as></speak>"},
        {true, "control_alt_delete", with("en-us"), "<speak>control alt delete</speak>"},
        {true, "kp-enter", with("en-us"), "<speak>keypad enter</speak>"},
        {true, "kp-5", with("en-us"), "<speak>keypad " + kA + "5</say-as></speak>"},
        {true, "f12", with("en-us"), "<speak>" + kA + "F</say-as> 12</speak>"},
        {true, "_", with("en-us"), "<speak>underscore</speak>"},
        {true, "shift__", with("en-us"), "<speak>shift underscore</speak>"},
        {true, "scroll-lock", with("en-us"), "<speak>scroll lock</speak>"},
        {true, "shift_up", with("it"), "<speak>maiuscolo freccia su</speak>"},
        {true, "shift_up", with("fi"), "<speak>vaihto nuoli ylös</speak>"},
        {true, "control_left", with("ru"), "<speak>контрол стрелка влево</speak>"},
        {true, "", with("en-us"), "<speak></speak>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.key ? key_message(c.data, c.options) : char_message(c.data, c.options), c.expected)
            << (c.key ? "KEY " : "CHAR ") << c.data;
}

TEST(SpeechdText, StripMarkupAndUtf8) {
    struct {
        const char *in;
        const char *out;
    } strip[] = {
        {"<speak>a<b/>c</speak>", " a c "},
        {"x &amp; &lt;y&gt; &#65;&#x42; &bogus; &", "x & <y> AB &bogus; &"},
        {"<!-- a > b -->text", " text"},
        {"<![CDATA[<raw>]]>", "<raw>"},
        {"before <unclosed and the rest", "before "},
    };
    for (const auto &c : strip)
        EXPECT_EQ(strip_markup(c.in), c.out) << c.in;
    EXPECT_EQ(valid_utf8("ok é \xe2\x82\xac"), "ok é \xe2\x82\xac");
    EXPECT_EQ(valid_utf8(std::string("a\0b", 3)), "a b");
    EXPECT_EQ(valid_utf8("\xff\xfe"), "  ");
    EXPECT_EQ(valid_utf8("\xc3"), " ");                 // cut short
    EXPECT_EQ(valid_utf8("\xe0\x80\xaf"), "   ");       // overlong
    EXPECT_EQ(valid_utf8("\xed\xa0\x80"), "   ");       // a surrogate
    EXPECT_EQ(valid_utf8("\xf4\x90\x80\x80"), "    ");  // past U+10FFFF
}

} // namespace
