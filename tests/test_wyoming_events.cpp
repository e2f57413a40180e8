// SPDX-License-Identifier: GPL-3.0-or-later
// The Wyoming event reader and writer, and where a text still arriving is cut into
// sentences: tables of cases, each stream fed whole and byte by byte.
#include "service/sentences.h"
#include "service/wyoming_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

struct read_result {
    std::vector<wyoming_event> events;
    std::string error; // "" when the bytes ended between events or inside one
};

read_result read_all(const std::string &bytes, size_t piece, wyoming_event_limits limits = {}) {
    wyoming_reader reader(limits);
    read_result r;
    for (size_t at = 0; at < bytes.size() && r.error.empty(); at += piece) {
        reader.feed(bytes.data() + at, std::min(piece, bytes.size() - at));
        wyoming_event e;
        for (;;) {
            const auto s = reader.next(&e, &r.error);
            if (s != wyoming_reader::status::event)
                break;
            r.events.push_back(e);
        }
    }
    return r;
}

struct event_case {
    const char *name;
    std::string bytes;
    std::vector<std::string> types;  // of the events read, in order
    std::string data;                // the last event's data, as JSON
    std::string payload;             // the last event's payload
    std::string error;               // a part of the error, or "" for none
};

const std::string kData = R"({"text":"Hi."})";

const event_case kEventCases[] = {
    // --- The two places of the data, and both at once
    {"data in the header", "{\"type\":\"synthesize\",\"data\":{\"text\":\"Hi.\"}}\n", {"synthesize"},
     kData, "", ""},
    {"data in its bytes", "{\"type\":\"synthesize\",\"data_length\":14}\n" + kData, {"synthesize"},
     kData, "", ""},
    {"the bytes merged over the header",
     "{\"type\":\"synthesize\",\"data\":{\"text\":\"No.\",\"voice\":{\"name\":\"a\"}},\"data_length\":14}\n" + kData,
     {"synthesize"}, R"({"text":"Hi.","voice":{"name":"a"}})", "", ""},
    {"payload after data", "{\"type\":\"audio-chunk\",\"data_length\":14,\"payload_length\":3}\n" + kData + "a\nb",
     {"audio-chunk"}, kData, "a\nb", ""},
    {"payload holding NUL and newlines",
     "{\"type\":\"p\",\"payload_length\":4}\n" + std::string("\0\n\0\n", 4), {"p"}, "{}",
     std::string("\0\n\0\n", 4), ""},
    {"no data, version, null lengths",
     "{\"type\":\"describe\",\"version\":\"1.9.0\",\"data_length\":null,\"payload_length\":0}\n",
     {"describe"}, "{}", "", ""},
    {"two events, blank lines between", "\n{\"type\":\"a\"}\r\n \n{\"type\":\"b\"}\n", {"a", "b"}, "{}", "", ""},
    {"an event cut short is no event yet", "{\"type\":\"synthesize\",\"data_length\":14}\n{\"te", {}, "", "", ""},
    // --- Headers that end the stream
    {"not JSON", "synthesize\n", {}, "", "", "not valid JSON"},
    {"not an object", "[\"synthesize\"]\n", {}, "", "", "must be a JSON object"},
    {"no type", "{\"data\":{}}\n", {}, "", "", "'type'"},
    {"empty type", "{\"type\":\"\"}\n", {}, "", "", "'type'"},
    {"type not a string", "{\"type\":7}\n", {}, "", "", "'type'"},
    {"data not an object", "{\"type\":\"a\",\"data\":[1]}\n", {}, "", "", "'data' must be an object"},
    {"negative length", "{\"type\":\"a\",\"data_length\":-1}\n", {}, "", "", "'data_length'"},
    {"fractional length", "{\"type\":\"a\",\"payload_length\":1.5}\n", {}, "", "", "'payload_length'"},
    {"length as a string", "{\"type\":\"a\",\"data_length\":\"14\"}\n", {}, "", "", "'data_length'"},
    {"length over the limit", "{\"type\":\"a\",\"payload_length\":18446744073709551615}\n", {}, "", "",
     "over the limit"},
    {"length too large for JSON", "{\"type\":\"a\",\"data_length\":1e400}\n", {}, "", "", "not valid JSON"},
    {"data bytes not JSON", "{\"type\":\"a\",\"data_length\":5}\nhello", {}, "", "", "data_length right"},
    {"data bytes shorter than said", "{\"type\":\"a\",\"data_length\":5}\n" + kData, {}, "", "",
     "data_length right"},
    {"data bytes not an object", "{\"type\":\"a\",\"data_length\":3}\n[1]", {}, "", "", "must be a JSON object"},
    {"invalid UTF-8", "{\"type\":\"a\",\"data\":{\"text\":\"\xff\"}}\n", {}, "", "", "not valid JSON"},
    {"nested too deep", "{\"type\":\"a\",\"data\":" + std::string(40, '[') + std::string(40, ']') + "}\n", {},
     "", "", "nests deeper"},
    {"a good event, then a bad one", "{\"type\":\"a\"}\nnope\n{\"type\":\"b\"}\n", {"a"}, "{}", "", "not valid"},
};

TEST(WyomingReader, ReadsEventsWholeAndInPieces) {
    for (const auto &c : kEventCases) {
        for (size_t piece : {c.bytes.size(), size_t{1}, size_t{7}}) {
            if (piece == 0)
                continue;
            SCOPED_TRACE(std::string(c.name) + ", fed " + std::to_string(piece) + " bytes at a time");
            const read_result r = read_all(c.bytes, piece);
            std::vector<std::string> types;
            for (const auto &e : r.events)
                types.push_back(e.type);
            EXPECT_EQ(types, c.types);
            if (!r.events.empty()) {
                EXPECT_EQ(r.events.back().data, json::parse(c.data));
                EXPECT_EQ(r.events.back().payload, c.payload);
            }
            if (c.error.empty())
                EXPECT_EQ(r.error, "");
            else
                EXPECT_NE(r.error.find(c.error), std::string::npos) << "error: " << r.error;
        }
    }
}

TEST(WyomingReader, LongHeaderLineIsAnErrorBeforeItsEnd) {
    wyoming_event_limits limits;
    limits.max_header = 100;
    // No newline ever comes: the reader must not wait for one past its limit.
    EXPECT_NE(read_all("{\"type\":\"" + std::string(200, 'x'), 64, limits).error.find("longer than 100"),
              std::string::npos);
    EXPECT_EQ(read_all("{\"type\":\"" + std::string(80, 'x') + "\"}\n", 64, limits).events.size(), 1u);
}

TEST(WyomingReader, KeepsItsErrorOnceOutOfStep) {
    wyoming_reader reader;
    const std::string bad = "nope\n{\"type\":\"a\"}\n";
    reader.feed(bad.data(), bad.size());
    wyoming_event e;
    std::string error;
    EXPECT_EQ(reader.next(&e, &error), wyoming_reader::status::error);
    error.clear();
    EXPECT_EQ(reader.next(&e, &error), wyoming_reader::status::error);
    EXPECT_FALSE(error.empty());
}

TEST(WyomingWriter, WritesWhatTheReaderReadsBack) {
    const std::string payload("\0\x01\n\xff", 4);
    const std::string bytes =
        wyoming_event_bytes("audio-chunk", {{"rate", 22050}, {"width", 2}, {"channels", 1}}, payload) +
        wyoming_event_bytes("audio-stop") + wyoming_event_bytes("error", {{"text", "bad \xff byte"}});
    // The header is one line with the lengths; the data follows it, not inside it.
    const json header = json::parse(bytes.substr(0, bytes.find('\n')));
    EXPECT_EQ(header["type"], "audio-chunk");
    EXPECT_EQ(header["payload_length"], 4);
    EXPECT_FALSE(header.contains("data"));
    const read_result r = read_all(bytes, 3);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(r.events[0].data["rate"], 22050);
    EXPECT_EQ(r.events[0].payload, payload);
    EXPECT_EQ(r.events[1].type, "audio-stop");
    EXPECT_TRUE(r.events[1].data.empty());
    EXPECT_EQ(r.events[2].data["text"], "bad \xEF\xBF\xBD byte"); // invalid UTF-8 replaced
}

struct sentence_case {
    const char *text;
    const char *complete; // the prefix that may be spoken now
};

const sentence_case kSentenceCases[] = {
    // --- Not yet known to end
    {"", ""},
    {"Hello world", ""},
    {"Hello world.", ""},
    {"Hello world. ", ""},
    {"Hello world.  \n", ""},
    // --- Ended: whitespace and the next word's start came
    {"Hello world. How", "Hello world."},
    {"Hi! Are you there? Yes", "Hi! Are you there?"},
    {"Wait... What", "Wait..."},
    {"Really?! No", "Really?!"},
    {"He said \"stop.\" Then", "He said \"stop.\""},
    {"(It was late.) We", "(It was late.)"},
    {"\xE2\x80\x9CGo.\xE2\x80\x9D She", "\xE2\x80\x9CGo.\xE2\x80\x9D"},
    {"So\xE2\x80\xA6 And", "So\xE2\x80\xA6"},
    {"One. 2 more", "One."},
    // --- Not ends at all
    {"Ask Dr. smith now", ""},
    {"It costs 3.5 euros. Or", "It costs 3.5 euros."},
    {"See e.g. this", ""},
    {"www.example.org is", ""},
    // --- Ends without a following word
    {"\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82\xE6\x88\x91", "\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82"},
    {"A heading\n\nThe text", "A heading"},
    {"A list item\n  \n", "A list item"},
    {"\n\nText", ""},
};

TEST(Sentences, CompleteSentencesOfATextStillArriving) {
    for (const auto &c : kSentenceCases) {
        SCOPED_TRACE(std::string("text: \"") + c.text + "\"");
        EXPECT_EQ(std::string(c.text).substr(0, complete_sentences(c.text)), c.complete);
    }
}

} // namespace
