// SPDX-License-Identifier: GPL-3.0-or-later
// The service's speech request reader on bytes alone (no voice, no socket): what it makes of
// the text's stated format and of the timings asked for. Its errors, and SSML found without
// input_format, are checked over HTTP in test_service.cpp.
#include "request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// What the request asks for: the format of its text and the timings framed for it.
TEST(SpeechRequest, FormatAndTimingsAsAsked) {
    const struct {
        const char *body;
        bool ssml, sse, json_answer, words, marks;
    } cases[] = {
        {R"({"input": "Hi."})", false, false, false, false, false},
        {R"({"input": "<speak>Hi.</speak>"})", false, false, false, false, false}, // the transport tells
        {R"({"input": "<speak>Hi.</speak>", "input_format": "text"})", false, false, false, false, false},
        {R"({"input": "Hi <break/>", "input_format": "ssml"})", true, false, false, false, false},
        {R"({"input": "Hi.", "input_format": null})", false, false, false, false, false},
        {R"({"input": "Hi.", "stream_format": "sse"})", false, true, false, false, false},
        {R"({"input": "Hi.", "stream_format": "sse", "timestamps": []})", false, true, false, false, false},
        {R"({"input": "Hi.", "stream_format": "sse", "timestamps": ["word"]})", false, true, false, true, false},
        {R"({"input": "Hi.", "stream_format": "sse", "timestamps": ["mark", "word", "mark"]})", false, true, false, true, true},
        {R"({"input": "Hi.", "stream_format": "json"})", false, false, true, true, true},
        {R"({"input": "Hi.", "stream_format": "json", "timestamps": null})", false, false, true, true, true},
        {R"({"input": "Hi.", "stream_format": "json", "timestamps": ["mark"]})", false, false, true, false, true},
        {R"({"input": "Hi.", "stream_format": "json", "timestamps": []})", false, false, true, false, false},
        {R"({"input": "Hi.", "timestamps": []})", false, false, false, false, false},
        {R"({"input": "Hi.", "timestamps": null})", false, false, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        speech_request r;
        api_error e;
        ASSERT_TRUE(parse_speech_request(c.body, speech_limits{}, &r, &e)) << e.message;
        EXPECT_EQ(r.ssml, c.ssml);
        EXPECT_EQ(r.format_stated, std::string(c.body).find("input_format\": \"") != std::string::npos);
        EXPECT_EQ(r.sse, c.sse);
        EXPECT_EQ(r.json_answer, c.json_answer);
        EXPECT_EQ(r.word_times, c.words);
        EXPECT_EQ(r.mark_times, c.marks);
        EXPECT_EQ(r.timed(), c.words || c.marks || c.json_answer);
    }
}

// The least audio of SSML counts what is said, not its markup: a text within the audio
// limit is not refused for the length of its tags.
TEST(SpeechRequest, MarkupDoesNotCountTowardsTheAudioLimit) {
    speech_limits limits;
    limits.max_audio_seconds = 1; // 25 characters at speed 1
    const std::string tags = "<prosody rate='slow' volume='loud'><emphasis level='strong'>";
    const std::string said(20, 'a');
    speech_request r;
    api_error e;
    EXPECT_TRUE(parse_speech_request(
        "{\"input\": \"<speak>" + tags + said + "</emphasis></prosody></speak>\"}", limits, &r, &e))
        << e.message;
    EXPECT_FALSE(r.format_stated);
    EXPECT_TRUE(parse_speech_request("{\"input\": \"" + tags + said + "\", \"input_format\": \"ssml\"}",
                                     limits, &r, &e))
        << e.message;
    // The same bytes as text are all said, and plainly too long.
    EXPECT_FALSE(parse_speech_request("{\"input\": \"" + tags + said + "\", \"input_format\": \"text\"}",
                                      limits, &r, &e));
    EXPECT_EQ(e.status, 413);
    EXPECT_EQ(e.code, "audio_too_long");
}

} // namespace
