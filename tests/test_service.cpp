// SPDX-License-Identifier: GPL-3.0-or-later
// brimlark serve, the speech service, as a subprocess: its routes and errors over raw
// sockets and curl, every format, streaming, many clients at once, cancellation, the
// queue's limit, idle connections, the API key, CORS and the stop on SIGTERM.
#include "service_util.h"

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <atomic>
#include <future>
#include <set>

using nlohmann::json;
using service_util::http;
using service_util::Response;
using service_util::Service;
using service_util::sentences;
using service_util::without_ogg_serial;
using service_util::speech;
using test_util::le32;
using test_util::run_output;
using test_util::TempDir;

namespace {

std::string speech_json(const std::string &input, const std::string &voice = "echo",
                        const std::string &format = "wav", json extra = json::object()) {
    json j = {{"model", "tts-1"}, {"input", input}, {"voice", voice}, {"response_format", format}};
    // Merged last, so a key in extra replaces the one above: {"model": "multi:ben"} takes the
    // place of "tts-1". dump() throws on text that is not UTF-8, so the test for bad bytes writes
    // its body by hand.
    j.update(extra);
    return j.dump();
}

// The service with the test voices; every test gets a fresh one.
class ServiceTest : public testing::Test {
  protected:
    // The voice directory goes in front of the test's own arguments. A failed ASSERT here leaves
    // only this helper, with port_ still 0; the calling test runs on.
    void start(std::vector<std::string> args = {}, const std::vector<std::string> &env = {}) {
        args.insert(args.begin(), {"--voices", service_util::voice_dir(dir_)});
        ASSERT_TRUE(service_.start(args, env));
        port_ = service_.port();
    }
    void TearDown() override {
        // A test that skips before start() has no process to stop. For the others the exit status
        // is checked too, so a service that crashes on its way out fails the test.
        if (service_.pid() > 0) {
            EXPECT_EQ(service_.stop(), 0) << service_.log();
        }
    }

    // Declared before service_ and so destroyed after it: the voice files outlive the process that
    // reads them.
    TempDir dir_;
    Service service_;
    int port_ = 0;
};

// A long speech request that keeps the demo voice busy for many seconds.
std::string long_speech() { return speech_json(sentences(4000), "demo", "pcm"); }

// A speech request sent on a fresh connection, its answer left to the caller.
socket_util::Fd send_speech(int port, const std::string &json,
                            std::chrono::milliseconds limit = socket_util::kWaitLimit) {
    // Returns without reading anything, so the caller decides how much to read and when to close.
    // The tests of clients that leave, stall or hold a worker depend on that.
    return service_util::send_request(port, service_util::request_text("POST", "/v1/audio/speech", json),
                                      limit);
}

std::string curl(const std::string &args, int *status = nullptr) {
    // The arguments go through a shell, so callers quote paths and URLs themselves. Error output
    // is merged in, so when curl fails its message turns up in the text the test prints.
    return run_output("curl -sS --max-time 60 " + args + " 2>&1", status);
}

} // namespace

TEST_F(ServiceTest, RoutesAnswerWithTheirContent) {
    start();
    struct {
        const char *method, *path;
        int status;
        const char *type; // start of the Content-Type
        const char *body; // part of the body
    } cases[] = {
        {"GET", "/health", 200, "application/json", "\"status\":\"ok\""},
        {"HEAD", "/health", 200, "application/json", ""},
        {"GET", "/v1/audio/voices", 200, "application/json", "\"name\": \"multi\""},
        {"GET", "/voices", 200, "application/json", "\"cleo\""},
        {"GET", "/metrics", 200, "text/plain; version=0.0.4", "# TYPE brimlark_http_requests_total counter"},
        {"GET", "/", 200, "text/html", "<!DOCTYPE html>"},
        {"GET", "/nowhere", 404, "application/json", "no route /nowhere"},
        {"GET", "/health/", 404, "application/json", "\"code\":\"not_found\""},
        {"DELETE", "/health", 405, "application/json", "method DELETE is not allowed"},
        {"GET", "/v1/audio/speech", 405, "application/json", "method GET is not allowed"},
        {"OPTIONS", "/v1/audio/speech", 405, "application/json", "not allowed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const Response r = http(port_, c.method, c.path);
        EXPECT_EQ(r.status, c.status);
        // rfind from position 0 matches only at the start, so parameters such as a charset may
        // follow the type.
        EXPECT_EQ(r.headers["content-type"].rfind(c.type, 0), 0u) << r.headers["content-type"];
        // An empty part is found in any body, so the HEAD row checks only the status and headers.
        EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
        EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u); // no CORS by default
        EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    }
    // The voices say what they are.
    const json voices = json::parse(http(port_, "GET", "/v1/audio/voices").body)["voices"];
    ASSERT_EQ(voices.size(), 4u);
    for (const auto &v : voices) {
        EXPECT_EQ(v["language"], "en-us");
        EXPECT_EQ(v["sample_rate"], 22050);
    }
    // In name order the four are demo, echo, echo_sid and multi, which is what the indexes below
    // rely on.
    EXPECT_EQ(voices[0]["name"], "demo"); // sorted by name
    EXPECT_EQ(voices[3]["name"], "multi");
    EXPECT_EQ(voices[3]["speakers"].size(), 4u);
    EXPECT_EQ(voices[3]["speakers"][1], json({{"id", 1}, {"name", "ben"}}));
    // voices[1] is echo, a voice with one speaker only, so it lists none.
    EXPECT_EQ(voices[1]["speakers"].size(), 0u);
    // Health answers without synthesising: the counter of syntheses stays at 0.
    EXPECT_NE(http(port_, "GET", "/metrics").body.find("brimlark_syntheses_total 0\n"), std::string::npos);
    // The counters follow the answers.
    EXPECT_EQ(speech(port_, speech_json("Counted.")).status, 200);
    const std::string metrics = http(port_, "GET", "/metrics").body;
    // The counts follow from the requests above. /health was answered with 200 twice, by the GET
    // and HEAD rows; the DELETE row counts as 405. /nowhere and /health/ share the route "other",
    // which keeps unknown paths from adding labels of their own. A new row in the table can change
    // these numbers.
    for (const char *line : {"brimlark_http_requests_total{route=\"/v1/audio/speech\",code=\"200\"} 1\n",
                             "brimlark_http_requests_total{route=\"/health\",code=\"200\"} 2\n",
                             "brimlark_http_requests_total{route=\"other\",code=\"404\"} 2\n",
                             "brimlark_syntheses_total 1\n", "brimlark_time_to_first_audio_seconds_count 1\n",
                             "# TYPE brimlark_http_request_duration_seconds histogram\n",
                             "brimlark_queue_depth 0\n", "brimlark_voices 4\n"})
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
    EXPECT_NE(metrics.find("brimlark_http_request_duration_seconds_bucket{le=\"+Inf\"} "), std::string::npos);
}

// Every bad request is a 4xx in the API's error shape that names what is wrong.
TEST_F(ServiceTest, BadRequestsGetClearErrors) {
    start({"--max-input", "40"});
    struct {
        const char *name;
        std::string body;
        int status;
        const char *param; // "" for null
        const char *message;
    } cases[] = {
        // The body itself
        {"not JSON", "{\"input\": ", 400, "", "not valid JSON"},
        {"an array", "[1, 2]", 400, "", "must be a JSON object, not array"},
        {"deep nesting", std::string(10000, '[') + std::string(10000, ']'), 400, "", "nests deeper than 16"},
        {"invalid UTF-8", "{\"input\": \"\xff\xfe\"}", 400, "", "not valid JSON"},
        {"empty body", "", 400, "", "not valid JSON"},
        // input
        {"no input", R"({"voice": "echo"})", 400, "input", "'input' is required: the text to speak"},
        {"misspelt input", R"({"txt": "Hi.", "voice": "echo"})", 400, "input", "'input' is required: the text to speak (unknown keys: 'txt')"},
        {"input a number", R"({"input": 5})", 400, "input", "'input' must be a string, not number"},
        {"input with NUL", R"({"input": "a\u0000b"})", 400, "input", "NUL"},
        {"empty input", R"({"input": ""})", 400, "input", "'input' is empty"},
        {"white space only", R"({"input": " \n\t "})", 400, "input", "'input' is empty"},
        {"input too long", speech_json(std::string(41, 'a')), 413, "input", "has 41 characters; the limit is 40"},
        // voice
        {"unknown voice", speech_json("Hi.", "zephyr"), 404, "voice", "unknown voice 'zephyr'; the voices are: demo, echo, echo_sid, multi"},
        {"unknown speaker name", speech_json("Hi.", "multi:zed"), 404, "voice", "no speaker named 'zed'"},
        {"speaker out of range", speech_json("Hi.", "multi:4"), 404, "voice", "speakers are 0 to 3"},
        {"speaker of a single voice", speech_json("Hi.", "echo:1"), 404, "voice", "has one speaker only, 0"},
        {"voice a number", R"({"input": "Hi.", "voice": 3})", 400, "voice", "'voice' must be a string"},
        // format, speed, rate, stream
        {"format aac", speech_json("Hi.", "echo", "aac"), 400, "response_format", "'aac' is not supported"},
        {"format raw", speech_json("Hi.", "echo", "raw"), 400, "response_format", "not supported"},
        {"speed 5", speech_json("Hi.", "echo", "wav", {{"speed", 5}}), 400, "speed", "from 0.25 to 4.0, not 5"},
        {"speed 0.1", speech_json("Hi.", "echo", "wav", {{"speed", 0.1}}), 400, "speed", "not 0.1"},
        {"speed text", speech_json("Hi.", "echo", "wav", {{"speed", "fast"}}), 400, "speed", "must be a number"},
        {"rate 44100.5", speech_json("Hi.", "echo", "wav", {{"sample_rate", 44100.5}}), 400, "sample_rate", "whole number"},
        {"opus at 22050", speech_json("Hi.", "echo", "opus", {{"sample_rate", 22050}}), 400, "sample_rate", "Opus takes"},
        {"stream mp4", speech_json("Hi.", "echo", "wav", {{"stream_format", "mp4"}}), 400, "stream_format", "'audio', 'sse' or 'json'"},
        // input_format and timestamps
        {"input format html", speech_json("Hi.", "echo", "wav", {{"input_format", "html"}}), 400, "input_format", "'text' or 'ssml', not 'html'"},
        {"input format a bool", speech_json("Hi.", "echo", "wav", {{"input_format", true}}), 400, "input_format", "must be a string"},
        {"timestamps a string", speech_json("Hi.", "echo", "wav", {{"stream_format", "sse"}, {"timestamps", "word"}}), 400, "timestamps", "must be a list such as [\"word\"], not string"},
        {"timestamps of phonemes", speech_json("Hi.", "echo", "wav", {{"stream_format", "sse"}, {"timestamps", {"word", "phoneme"}}}), 400, "timestamps", "not \"phoneme\""},
        {"timestamps of a number", speech_json("Hi.", "echo", "wav", {{"stream_format", "json"}, {"timestamps", {1}}}), 400, "timestamps", "not 1"},
        {"timestamps in audio", speech_json("Hi.", "echo", "wav", {{"timestamps", {"word"}}}), 400, "timestamps", "need 'stream_format' 'sse' or 'json'"},
        // Malformed SSML, in every stream form: refused before any audio, with its place.
        {"SSML not closed", speech_json("<speak>Hi <break>"), 400, "input", "not valid SSML"},
        {"SSML badly nested", speech_json("<speak><s>Hi.</speak></s>"), 400, "input", "line 1"},
        {"SSML in sse", speech_json("<speak>Hi</spek>", "echo", "pcm", {{"stream_format", "sse"}}), 400, "input", "not valid SSML"},
        {"SSML in json", speech_json("<speak a=>Hi</speak>", "echo", "mp3", {{"stream_format", "json"}}), 400, "input", "not valid SSML"},
        {"SSML stated", speech_json("Hi <b", "echo", "wav", {{"input_format", "ssml"}}), 400, "input", "not valid SSML"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Response r = speech(port_, c.body);
        ASSERT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.headers["content-type"], "application/json");
        const json e = json::parse(r.body, nullptr, false);
        ASSERT_TRUE(e.is_object()) << r.body;
        const json &err = e["error"];
        EXPECT_NE(err["message"].get<std::string>().find(c.message), std::string::npos) << r.body;
        EXPECT_TRUE(err["type"].is_string());
        EXPECT_EQ(err["param"], *c.param ? json(c.param) : json(nullptr));
        EXPECT_TRUE(err.contains("code"));
        if (err["param"] == "input" && c.status == 400 && std::string(c.name).rfind("SSML", 0) == 0) {
            EXPECT_EQ(err["code"], "invalid_ssml");
            EXPECT_NE(err["message"].get<std::string>().find("column"), std::string::npos) << r.body;
        }
    }
    // The same markup stated as text is spoken as it stands.
    EXPECT_EQ(speech(port_, speech_json("<speak>Hi <break>", "echo", "wav", {{"input_format", "text"}})).status, 200);
    // Not JSON by its type, a body over the limit by its length, whether announced or not.
    Response r = http(port_, "POST", "/v1/audio/speech", speech_json("Hi."), {}, "text/plain");
    EXPECT_EQ(r.status, 415);
    EXPECT_NE(r.body.find("Content-Type: application/json"), std::string::npos);
    for (const char *type : {"application/jsonx", "application/json-patch+json", "application/jso"})
        EXPECT_EQ(http(port_, "POST", "/v1/audio/speech", speech_json("Hi."), {}, type).status, 415) << type;
    for (const char *type : {"Application/JSON", "application/json; charset=utf-8", "application/json ;charset=UTF-8"})
        EXPECT_EQ(http(port_, "POST", "/v1/audio/speech", speech_json("Hi."), {}, type).status, 200) << type;
    r = service_util::parse_response(socket_util::exchange(
        port_, "POST /v1/audio/speech HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               "Content-Length: 99999999999\r\n\r\n{"));
    EXPECT_EQ(r.status, 413);
    std::string chunked = "POST /v1/audio/speech HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    const std::string piece(60000, ' ');
    for (int i = 0; i < 8; ++i)
        chunked += "ea60\r\n" + piece + "\r\n";
    chunked += "0\r\n\r\n";
    r = service_util::parse_response(socket_util::exchange(port_, chunked));
    EXPECT_EQ(r.status, 413);
    EXPECT_NE(r.body.find("larger than"), std::string::npos) << r.body;
    // Malformed HTTP does no harm either.
    using namespace std::string_literals;
    for (const std::string &raw : {"GARBAGE\r\n\r\n"s, "POST /v1/audio/speech HTTP/1.1\r\n\r\n"s,
                                   "GET / HTTP/9.9\r\nHost: x\r\n\r\n"s,
                                   "GET /health HTTP/1.1\r\nHost: x\r\n\0\r\n\r\n"s})
        socket_util::exchange(port_, raw, true);
    // Empty lines before a request are skipped, as HTTP allows.
    r = service_util::parse_response(socket_util::exchange(
        port_, "\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(http(port_, "GET", "/health").status, 200);
    // A request cannot forge a line of the access log.
    EXPECT_EQ(http(port_, "GET", "/x%0a127.0.0.1%20%22GET%20/forged").status, 404);
    ASSERT_TRUE(service_.wait_for_log("\"GET /x\\x0a127.0.0.1 \\x22GET /forged\" 404")) << service_.log();
    const std::string log = service_.log();
    EXPECT_EQ(log.find("\n127.0.0.1 \"GET /forged"), std::string::npos) << log;
}

// Each format decodes to the audio made: sox reads wav, flac and mp3, the others by their
// headers and lengths.
// Clients hard-code the OpenAI voice names: those no voice has speak with the first voice,
// unless --voice-alias gives them (or any other name) a voice and speaker of their own.
TEST_F(ServiceTest, OpenAIVoiceNamesAndAliasesChooseAVoice) {
    start({"--voice-alias", "narrator=multi:ben", "--voice-alias=nova=echo_sid"});
    const auto audio = [&](const std::string &voice, const std::string &model = "tts-1") {
        json j = json::parse(speech_json("Hello there.", voice, "pcm"));
        j["model"] = model;
        const Response r = speech(port_, j.dump());
        EXPECT_EQ(r.status, 200) << voice << ": " << r.body;
        return r.body;
    };
    struct {
        const char *voice, *same_as;
    } cases[] = {
        {"alloy", "demo"},        // a standard name: the first voice
        {"shimmer", "demo"},
        {"nova", "echo_sid"},     // given by --voice-alias
        {"narrator", "multi:1"},  // an alias with its speaker
        {"echo", "echo"},         // a voice's own name wins over the standard one
        {"echo:0", "echo"},       // the only speaker of a voice, by number
        {"demo:0", "demo"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.voice);
        EXPECT_EQ(audio(c.voice), audio(c.same_as));
    }
    EXPECT_NE(audio("narrator"), audio("multi:0"));
    // "model" naming a voice still wins over a standard voice name, as before.
    EXPECT_EQ(audio("alloy", "multi"), audio("multi"));

    // The list says which names choose which voice.
    const json voices = json::parse(http(port_, "GET", "/v1/audio/voices").body)["voices"];
    ASSERT_EQ(voices.size(), 4u);
    const auto has = [](const json &aliases, const char *name) {
        for (const auto &a : aliases)
            if (a["name"] == name)
                return true;
        return false;
    };
    EXPECT_TRUE(has(voices[0]["aliases"], "alloy")) << voices[0];
    EXPECT_FALSE(has(voices[0]["aliases"], "nova")) << voices[0];
    EXPECT_FALSE(has(voices[0]["aliases"], "echo")) << voices[0];
    EXPECT_EQ(voices[2]["aliases"], json::array({json{{"name", "nova"}}}));
    EXPECT_EQ(voices[3]["aliases"], json::array({json{{"name", "narrator"}, {"speaker", "ben"}}}));

    // A bad alias stops the start with its reason.
    struct {
        const char *alias, *message;
    } bad[] = {
        {"narrator", "--voice-alias takes NAME=VOICE or NAME=VOICE:SPEAKER, not 'narrator'"},
        {"=echo", "takes NAME=VOICE"},
        {"a:b=echo", "takes NAME=VOICE"},
        {"x=zephyr", "no voice 'zephyr'; the voices are: demo, echo, echo_sid, multi"},
        {"x=multi:9", "voice 'multi' has no speaker 9"},
        {"demo=echo", "'demo' already names a voice"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.alias);
        int status = 0;
        const std::string out = run_output(std::string(BRIMLARK_CLI) + " serve --port 0 --voices '" +
                                               dir_.path() + "' --voice-alias '" + c.alias + "' 2>&1",
                                           &status);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(WEXITSTATUS(status), 2) << out;
    }
}

// Each format decodes to the audio made: sox reads wav, flac and mp3, the others by their
// headers and lengths.
TEST_F(ServiceTest, EveryFormatDecodes) {
    start();
    const std::string text = "Hello world. This is a test of every format.";
    // The WAV at the voice's own rate is the yardstick: its sample count is what the other formats
    // are measured against.
    const Response wav = speech(port_, speech_json(text, "demo", "wav"));
    ASSERT_EQ(wav.status, 200);
    EXPECT_EQ(wav.headers["content-type"], "audio/wav");
    EXPECT_EQ(service_util::lower(wav.headers["transfer-encoding"]), "chunked");
    ASSERT_TRUE(wav.complete);
    ASSERT_GT(wav.body.size(), 44u);
    EXPECT_EQ(le32(wav.body, 24), 22050u);
    // After the 44-byte header come 16-bit mono samples, two bytes each.
    const size_t samples = (wav.body.size() - 44) / 2;

    struct {
        const char *format, *mime, *magic;
        bool sox;
    } cases[] = {
        {"flac", "audio/flac", "fLaC", true},
        {"mp3", "audio/mpeg", "", true},
        {"opus", "audio/ogg", "OggS", false},
        {"pcm", "audio/pcm", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        const Response r = speech(port_, speech_json(text, "demo", c.format));
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.headers["content-type"], c.mime);
        EXPECT_TRUE(r.complete);
        // For mp3 and pcm the expected start is empty, so this compares nothing and passes; those
        // two are checked by their length.
        EXPECT_EQ(r.body.compare(0, std::strlen(c.magic), c.magic), 0);
        if (std::string(c.format) == "opus") {
            EXPECT_NE(r.body.find("OpusHead"), std::string::npos);
        }
        if (std::string(c.format) == "pcm") { // 24 kHz, as clients assume
            EXPECT_EQ(r.headers["x-sample-rate"], "24000");
            // PCM has no header, so the size over two is the sample count. One second of voice,
            // 22050 samples, becomes 24000; a difference of four samples is allowed for rounding
            // in the resampling.
            EXPECT_NEAR(double(r.body.size() / 2), samples * 24000.0 / 22050, 4);
        }
        // Without sox on the machine flac and mp3 get only the checks above, and the test still
        // passes.
        if (c.sox && test_util::have_program("sox")) {
            const std::string path = dir_.file(std::string("out.") + c.format);
            test_util::write_file(path, r.body);
            int status = 0;
            // sox decodes to raw 16-bit samples at the voice's rate, and wc counts the bytes. FLAC
            // is lossless and must match to the sample, while an MP3 encoder adds padding and
            // fills whole frames, hence the 3000 samples of slack.
            const std::string n = run_output("sox '" + path + "' -t s16 -r 22050 - 2>/dev/null | wc -c", &status);
            EXPECT_NEAR(std::stod(n) / 2, double(samples), c.format == std::string("mp3") ? 3000 : 0);
        }
    }
    // A sample rate of its own, and a speed: half the speed, twice the samples.
    Response r = speech(port_, speech_json(text, "demo", "wav", {{"sample_rate", 16000}}));
    EXPECT_EQ(le32(r.body, 24), 16000u);
    r = speech(port_, speech_json(text, "demo", "wav", {{"speed", 0.5}}));
    EXPECT_NEAR(double(r.body.size() - 44) / 2 / samples, 2.0, 0.1);
    // Speakers by number and by name; the model field may name the voice.
    const Response ben = speech(port_, speech_json(text, "multi:ben"));
    EXPECT_EQ(ben.status, 200);
    // ben has id 1, so both spellings must give the same bytes. This works because the same
    // request gives the same audio again; the comparison with speaker 0 shows that the speaker is
    // not simply ignored.
    EXPECT_EQ(ben.body, speech(port_, speech_json(text, "multi:1")).body);
    EXPECT_NE(ben.body, speech(port_, speech_json(text, "multi:0")).body);
    EXPECT_EQ(speech(port_, json({{"model", "multi:1"}, {"input", text}, {"response_format", "wav"}}).dump()).body,
              ben.body);
    // "alloy" is no voice here and gets a 404 when the model is "tts-1". With a model that names a
    // voice, that one is used instead.
    EXPECT_EQ(speech(port_, speech_json(text, "alloy", "wav", {{"model", "multi:ben"}})).body, ben.body);
    // Without a voice: the first one, in mp3 as the API's default.
    r = speech(port_, json({{"input", text}}).dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "audio/mpeg");
}

// stream_format "sse": base64 deltas that join into the audio, then a done event.
TEST_F(ServiceTest, ServerSentEventsCarryTheAudio) {
    start();
    const std::string text = sentences(5);
    // The same request without stream_format gives the bytes that the joined events must add up
    // to.
    const Response plain = speech(port_, speech_json(text, "echo", "pcm"));
    const Response sse = speech(port_, speech_json(text, "echo", "pcm", {{"stream_format", "sse"}}));
    ASSERT_EQ(sse.status, 200);
    EXPECT_EQ(sse.headers["content-type"], "text/event-stream");
    std::string audio;
    std::vector<std::string> types;
    size_t at = 0;
    // An event runs from "data: " to the next blank line; the 6 below is the length of that
    // prefix. The search goes on from the blank line, so no event is read twice.
    while ((at = sse.body.find("data: ", at)) != std::string::npos) {
        const size_t end = sse.body.find("\n\n", at);
        ASSERT_NE(end, std::string::npos);
        const json event = json::parse(sse.body.substr(at + 6, end - at - 6));
        types.push_back(event["type"]);
        if (event["type"] == "speech.audio.delta") {
            // Every delta is decoded by itself and the bytes are joined, not the text: base64
            // padding at the end of one piece would break a decoder fed with the joined string.
            const std::string b64 = event["audio"];
            test_util::write_file(dir_.file("b64"), b64);
            audio += run_output("base64 -d '" + dir_.file("b64") + "'");
        }
        at = end;
    }
    // At least one delta and the done event; with fewer, the audio could not have come through the
    // events.
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types.back(), "speech.audio.done");
    EXPECT_EQ(audio, plain.body);
}

// The events of an SSE answer, in order.
std::vector<json> sse_events(const std::string &body) {
    std::vector<json> events;
    for (size_t at = 0; (at = body.find("data: ", at)) != std::string::npos;) {
        const size_t end = body.find("\n\n", at);
        if (end == std::string::npos)
            break;
        events.push_back(json::parse(body.substr(at + 6, end - at - 6)));
        at = end;
    }
    return events;
}

// An SSE answer without its timing events, byte for byte as the stream sent it otherwise.
std::string without_timings(const std::string &body) {
    std::string out;
    for (size_t at = 0; at < body.size();) {
        const size_t end = std::min(body.find("\n\n", at), body.size() - 2) + 2;
        const std::string event = body.substr(at, end - at);
        if (event.find("\"type\":\"speech.audio.timestamps\"") == std::string::npos)
            out += event;
        at = end;
    }
    return out;
}

// Checks that each word lies within its piece in order, and names its bytes of input.
void expect_words_fit(const json &words, const json &pieces, const std::string &input,
                      double *last_start) {
    for (const json &w : words) {
        SCOPED_TRACE(w.dump());
        const double start = w["start"], end = w["end"];
        EXPECT_LE(start, end);
        EXPECT_GE(start, *last_start) << "a word starts before the one said before it";
        *last_start = start;
        const size_t offset = w["text_offset"], length = w["text_length"];
        ASSERT_LE(offset + length, input.size());
        EXPECT_EQ(w["word"], input.substr(offset, length));
        EXPECT_GT(length, 0u);
        bool within = false;
        for (const json &p : pieces)
            within = within || (start >= p["start"].get<double>() - 1e-9 &&
                                end <= p["end"].get<double>() + 1e-9);
        EXPECT_TRUE(within) << "no piece holds the word";
    }
}

// SSML is spoken as markup, not read out: a break lengthens the audio by its time, a sub
// says its alias, and an input that begins with <speak is SSML without being told.
TEST_F(ServiceTest, SsmlInputIsSpokenAsMarkup) {
    start();
    const auto samples = [&](const std::string &input, json extra = json::object()) {
        extra["sample_rate"] = 22050;
        const Response r = speech(port_, speech_json(input, "echo", "pcm", extra));
        EXPECT_EQ(r.status, 200) << input << ": " << r.body;
        return r.body.size() / 2;
    };
    const size_t plain = samples("Hello world.");
    const size_t with_break = samples(R"(<speak>Hello <break time="1500ms"/> world.</speak>)");
    EXPECT_NEAR(static_cast<double>(with_break) - static_cast<double>(plain), 1.5 * 22050, 0.25 * 22050)
        << plain << " samples without the break, " << with_break << " with it";
    EXPECT_EQ(samples(R"(<speak><sub alias="Hello world">HW</sub>.</speak>)"), plain);
    // Detected after an XML declaration and white space; said as stated otherwise.
    EXPECT_EQ(samples("<?xml version=\"1.0\"?>\n  <speak>Hello world.</speak>"), plain);
    EXPECT_EQ(samples("<speak>Hello world.</speak>", {{"input_format", "ssml"}}), plain);
    EXPECT_GT(samples("<speak>Hello world.</speak>", {{"input_format", "text"}}), plain);
    EXPECT_GT(samples("<speaker>Hello world.</speaker>"), plain); // not SSML: read out
    // Markup only, with a break: its silence; with nothing to hear: nothing to speak.
    EXPECT_GE(samples(R"(<speak><break time="1s"/></speak>)"), 22050u * 9 / 10);
    const Response r = speech(port_, speech_json(R"(<speak><mark name="a"/></speak>)", "echo", "wav"));
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("nothing_to_speak"), std::string::npos) << r.body;
}

// "timestamps": a timing event before each piece's audio: pieces in order and end to end,
// lined up with the audio sent before them; words and marks in order within their pieces,
// each word the bytes of input its offsets name; the same times at any output rate.
TEST_F(ServiceTest, SseTimingEventsComeInOrderBesideTheAudio) {
    ASSERT_TRUE(test_util::link_voice(dir_, "timed", "timed")); // a voice with durations
    start();
    const std::string input = "<speak>The first words, said here. <mark name=\"middle\"/>Then "
                              "caf\xC3\xA9 &amp; a <sub alias=\"second\">2nd</sub> sentence "
                              "follows.<mark name=\"end\"/></speak>";
    const json timed = {{"stream_format", "sse"}, {"timestamps", {"word", "mark"}}, {"sample_rate", 22050}};
    const Response r = speech(port_, speech_json(input, "echo", "pcm", timed));
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.headers["content-type"], "text/event-stream");

    json pieces = json::array();
    std::vector<json> marks;
    size_t audio_bytes = 0;
    for (const json &e : sse_events(r.body)) {
        if (e["type"] == "speech.audio.delta") {
            audio_bytes += service_util::decode_base64(e["audio"]).size();
            continue;
        }
        if (e["type"] != "speech.audio.timestamps")
            continue;
        SCOPED_TRACE(e.dump());
        EXPECT_EQ(e["index"], pieces.size());
        // Its audio follows it: the start is where the audio sent so far ends.
        EXPECT_NEAR(e["start"].get<double>(), audio_bytes / 2 / 22050.0, 0.0011);
        if (!pieces.empty()) {
            EXPECT_EQ(e["start"], pieces.back()["end"]);
        }
        // A piece without sound only carries the marks after the last word.
        if (e["start"] == e["end"]) {
            EXPECT_EQ(e["text"], "");
            EXPECT_FALSE(e["marks"].empty());
        }
        EXPECT_LE(e["start"].get<double>(), e["end"].get<double>());
        const size_t offset = e["text_offset"], length = e["text_length"];
        ASSERT_LE(offset + length, input.size());
        EXPECT_EQ(e["text"], input.substr(offset, length));
        ASSERT_TRUE(e["words"].is_array());
        ASSERT_TRUE(e["marks"].is_array());
        for (const json &m : e["marks"]) {
            EXPECT_GE(m["time"].get<double>(), e["start"].get<double>());
            EXPECT_LE(m["time"].get<double>(), e["end"].get<double>());
            marks.push_back(m);
        }
        pieces.push_back(e);
    }
    ASSERT_GE(pieces.size(), 2u) << r.body;
    EXPECT_NEAR(pieces.back()["end"].get<double>(), audio_bytes / 2 / 22050.0, 0.0011);
    std::vector<std::string> said;
    json words = json::array();
    double last_start = 0;
    for (const json &p : pieces) {
        expect_words_fit(p["words"], pieces, input, &last_start);
        for (const json &w : p["words"]) {
            said.push_back(w["word"]);
            words.push_back(w);
        }
    }
    // As written: the entity whole, the sub's own text, the accented letter's two bytes.
    EXPECT_EQ(said, (std::vector<std::string>{"The", "first", "words", "said", "here", "Then",
                                              "caf\xC3\xA9", "&amp;", "a", "2nd", "sentence", "follows"}))
        << json(said).dump();
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[0]["name"], "middle");
    EXPECT_EQ(marks[1]["name"], "end");
    ASSERT_EQ(words.size(), said.size());
    ASSERT_GE(words.size(), 6u);
    EXPECT_LE(marks[0]["time"].get<double>(), words[5]["start"].get<double>()); // before "Then"
    EXPECT_GE(marks[0]["time"].get<double>(), words[4]["end"].get<double>());   // after "here"
    EXPECT_GE(marks[1]["time"].get<double>(), words.back()["end"].get<double>());

    // Resampled for the output, the times stay those of the speech.
    json resampled = timed;
    resampled["sample_rate"] = 16000;
    std::vector<json> again;
    for (const json &e : sse_events(speech(port_, speech_json(input, "echo", "pcm", resampled)).body))
        if (e["type"] == "speech.audio.timestamps")
            again.push_back(e);
    EXPECT_EQ(json(again), pieces);

    EXPECT_TRUE(pieces[0]["estimated"]); // the echo voice gives no durations of its own

    // A voice with durations gives exact times: the same words, not estimated.
    std::vector<std::string> exact;
    for (const json &e : sse_events(speech(port_, speech_json(input, "timed", "pcm", timed)).body))
        if (e["type"] == "speech.audio.timestamps") {
            EXPECT_FALSE(e["estimated"]) << e.dump();
            for (const json &w : e["words"])
                exact.push_back(w["word"]);
        }
    EXPECT_EQ(exact, said);

    // Only what was asked for: marks alone.
    for (const json &e : sse_events(speech(port_, speech_json(input, "echo", "mp3",
                                                              {{"stream_format", "sse"}, {"timestamps", {"mark"}}})).body))
        if (e["type"] == "speech.audio.timestamps") {
            EXPECT_FALSE(e.contains("words")) << e.dump();
            EXPECT_TRUE(e.contains("marks")) << e.dump();
        }
}

// A client that does not ask for timings gets the bytes it got before: the timing events
// are all that "timestamps" adds to a stream, and an empty list asks for none.
TEST_F(ServiceTest, TimingsChangeNothingForClientsThatDoNotAsk) {
    start();
    const std::string text = sentences(4);
    for (const char *format : {"pcm", "wav", "flac", "mp3"}) {
        SCOPED_TRACE(format);
        const json sse = {{"stream_format", "sse"}};
        const Response plain = speech(port_, speech_json(text, "echo", format, sse));
        ASSERT_EQ(plain.status, 200);
        std::set<std::string> types;
        for (const json &e : sse_events(plain.body))
            types.insert(e["type"].get<std::string>());
        EXPECT_EQ(types, (std::set<std::string>{"speech.audio.delta", "speech.audio.done"}));
        json timed = sse;
        timed["timestamps"] = {"word", "mark"};
        const Response with = speech(port_, speech_json(text, "echo", format, timed));
        EXPECT_NE(with.body, plain.body);
        EXPECT_EQ(without_timings(with.body), plain.body);
        json none = sse;
        none["timestamps"] = json::array();
        EXPECT_EQ(speech(port_, speech_json(text, "echo", format, none)).body, plain.body);
        EXPECT_EQ(speech(port_, speech_json(text, "echo", format, {{"input_format", "text"}})).body,
                  speech(port_, speech_json(text, "echo", format)).body);
    }
}

// stream_format "json": one object of the audio (base64, the same bytes as the audio stream)
// and its sentences, words and marks, for clients that caption what they play.
TEST_F(ServiceTest, TheJsonAnswerHoldsTheAudioAndItsTimings) {
    start();
    const std::string input = "<speak>Captions for this. <mark name=\"two\"/>And for that one too.</speak>";
    const Response r = speech(port_, speech_json(input, "echo", "wav", {{"stream_format", "json"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    const json answer = json::parse(r.body);
    std::vector<std::string> keys;
    for (const auto &item : answer.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"audio", "content_type", "duration", "marks",
                                              "sentences", "timings_estimated", "words"}));
    EXPECT_EQ(r.body.rfind("{\"audio\":\"", 0), 0u) << "the audio comes first, as it is made";
    EXPECT_EQ(service_util::decode_base64(answer["audio"]),
              speech(port_, speech_json(input, "echo", "wav")).body);
    EXPECT_EQ(answer["content_type"], "audio/wav");
    EXPECT_TRUE(answer["timings_estimated"].is_boolean());
    const json &sentences = answer["sentences"];
    ASSERT_EQ(sentences.size(), 2u) << answer.dump();
    EXPECT_EQ(sentences[0]["start"], 0.0);
    EXPECT_EQ(sentences[1]["start"], sentences[0]["end"]);
    EXPECT_EQ(sentences[1]["end"], answer["duration"]);
    const size_t wav_samples = (service_util::decode_base64(answer["audio"]).size() - 44) / 2;
    EXPECT_NEAR(answer["duration"].get<double>(), wav_samples / 22050.0, 0.0011);
    double last_start = 0;
    expect_words_fit(answer["words"], sentences, input, &last_start);
    EXPECT_EQ(answer["words"].size(), 8u) << answer["words"].dump();
    ASSERT_EQ(answer["marks"].size(), 1u);
    EXPECT_EQ(answer["marks"][0]["name"], "two");
    EXPECT_GE(answer["marks"][0]["time"], sentences[1]["start"]);
    EXPECT_LE(answer["marks"][0]["time"], answer["words"][3]["start"]); // before "And"

    // Every format, resampled too; "timestamps" narrows what it lists.
    for (const char *format : {"mp3", "opus", "flac", "pcm"}) {
        SCOPED_TRACE(format);
        const json j = json::parse(speech(port_, speech_json(input, "echo", format,
                                                             {{"stream_format", "json"}, {"timestamps", {"word"}}})).body);
        EXPECT_FALSE(j.contains("marks"));
        EXPECT_EQ(j["words"], answer["words"]);
        EXPECT_EQ(j["duration"], answer["duration"]);
        EXPECT_GT(service_util::decode_base64(j["audio"]).size(), 100u);
        // Headerless samples come with their rate, as X-Sample-Rate says it of a pcm stream.
        EXPECT_EQ(j.contains("sample_rate"), std::string(format) == "pcm");
    }
    const json pcm = json::parse(speech(port_, speech_json(input, "echo", "pcm",
                                                           {{"stream_format", "json"}, {"sample_rate", 16000}})).body);
    EXPECT_EQ(pcm["sample_rate"], 16000);
    EXPECT_NEAR(service_util::decode_base64(pcm["audio"]).size() / 2 / 16000.0,
                answer["duration"].get<double>(), 0.002);
}

// Regression: leaving an SSE stream of a compressed format after its first event freed the
// job's buffer while the encoder's destructor still flushed into it (heap corruption, found
// by the sanitizer build; crashes of the server in the normal one).
TEST_F(ServiceTest, LeavingAnSseStreamAfterItsFirstEventHurtsNothing) {
    start({"--workers", "2"});
    for (const char *format : {"mp3", "opus", "flac"})
        for (int i = 0; i < 6; ++i) {
            socket_util::Fd fd = send_speech(
                port_, speech_json(sentences(200), "echo", format, {{"stream_format", "sse"}}));
            ASSERT_TRUE(fd);
            std::string got;
            char buf[1024];
            while (got.find("\n\n", got.find("data: ")) == std::string::npos) {
                const ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
                ASSERT_GT(n, 0) << format << ": " << got;
                got.append(buf, static_cast<size_t>(n));
            }
        }
    const Response r = speech(port_, speech_json("Still here.", "echo", "mp3"));
    EXPECT_EQ(r.status, 200) << service_.log();
    EXPECT_TRUE(r.complete);
}

// --max-audio-seconds: a text plainly too long is refused before any audio; one that turns
// out too long is cut after the last sentence that fits, as a cut stream whose audio is
// whole (an error event with SSE); a text with nothing to speak is refused.
TEST_F(ServiceTest, AudioPastTheLimitIsRefusedOrCut) {
    start({"--max-audio-seconds", "1"});
    Response r = speech(port_, speech_json(sentences(10), "demo", "wav"));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(json::parse(r.body)["error"]["code"], "audio_too_long") << r.body;

    // One tone sentence lasts 0.66 s; the second would pass the limit.
    const Response one = speech(port_, speech_json("Hi.", "demo", "pcm"));
    ASSERT_EQ(one.status, 200);
    ASSERT_TRUE(one.complete);
    r = speech(port_, speech_json("Hi. Hi. Hi.", "demo", "pcm"));
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.body, one.body);
    r = speech(port_, speech_json("Hi. Hi. Hi.", "demo", "pcm", {{"stream_format", "sse"}}));
    EXPECT_TRUE(r.complete);
    EXPECT_NE(r.body.find("\"audio_too_long\""), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("speech.audio.done"), std::string::npos) << r.body;
    EXPECT_TRUE(service_.wait_for_log("413"));

    r = speech(port_, speech_json("... ?", "echo", "mp3"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["error"]["code"], "nothing_to_speak") << r.body;
}

// The first audio arrives while the rest is being made, in chunks, sentence by sentence.
TEST_F(ServiceTest, AudioStreamsBeforeTheLastSentenceIsMade) {
    start();
    // The body goes to curl as a file, which keeps its quotes away from the shell.
    test_util::write_file(dir_.file("long.json"), speech_json(sentences(300), "demo", "pcm"));
    // The audio goes to /dev/null and the headers to a file, so the output consists of the three
    // numbers of -w alone. -N turns off curl's own buffering.
    const std::string out = curl("-N -o /dev/null -D '" + dir_.file("headers") +
                                 "' -w '%{http_code} %{time_starttransfer} %{time_total}' "
                                 "-H 'Content-Type: application/json' --data-binary @'" +
                                 dir_.file("long.json") + "' http://127.0.0.1:" +
                                 std::to_string(port_) + "/v1/audio/speech");
    int code = 0;
    double first = 0, total = 0;
    // If curl fails, its message does not parse as three numbers, and the test stops here and
    // prints it.
    ASSERT_EQ(std::sscanf(out.c_str(), "%d %lf %lf", &code, &first, &total), 3) << out;
    EXPECT_EQ(code, 200);
    EXPECT_NE(service_util::lower(test_util::read_file(dir_.file("headers"))).find("transfer-encoding: chunked"),
              std::string::npos);
    // 300 sentences: the first byte comes after about one of them.
    EXPECT_LT(first, total / 5) << "first byte at " << first << " s of " << total << " s";
}

// 32 clients at once each get exactly what the same request gets alone.
TEST_F(ServiceTest, ConcurrentClientsGetWhatTheyWouldAlone) {
    // Four requests run at a time and at most 28 wait, well within the queue of 64, so none of the
    // 32 clients is turned away with a 503.
    start({"--workers", "4", "--queue", "64"});
    constexpr int kClients = 32;
    const char *formats[] = {"wav", "pcm", "flac", "mp3", "opus"};
    std::vector<std::string> requests;
    // The remainders by 7, 3, 5 and 4 mix length, voice, format and speed, so neighbours differ in
    // all four. Client 5 gets 6 sentences, the voice echo, wav and speed 0.75 + 0.25 = 1.0. The
    // client number in the text keeps the inputs apart, so swapped answers would be noticed.
    for (int i = 0; i < kClients; ++i)
        requests.push_back(speech_json(sentences(1 + i % 7, "client " + std::to_string(i)),
                                       i % 3 == 0 ? "echo_sid" : (i % 3 == 1 ? "multi:2" : "echo"),
                                       formats[i % 5], {{"speed", 0.75 + 0.25 * (i % 4)}}));
    std::vector<std::string> alone;
    // Done one after the other before any two run together, so these answers cannot be affected by
    // another request.
    for (const auto &req : requests) {
        const Response r = speech(port_, req);
        ASSERT_EQ(r.status, 200) << req << "\n" << r.body;
        alone.push_back(r.headers["content-type"] == "audio/ogg" ? without_ogg_serial(r.body) : r.body);
    }
    std::vector<std::future<Response>> together;
    // launch::async forces a thread per client. Under the default policy a call may be put off
    // until get(), and the requests would then run one by one. req is copied into the lambda
    // because the loop variable is gone by the time the thread uses it.
    for (const auto &req : requests)
        together.push_back(std::async(std::launch::async, [&, req] { return speech(port_, req); }));
    for (int i = 0; i < kClients; ++i) {
        Response r = together[i].get();
        SCOPED_TRACE(requests[i]);
        if (r.headers["content-type"] == "audio/ogg")
            r.body = without_ogg_serial(r.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.complete);
        // Compared inside EXPECT_TRUE so that a difference prints two sizes and not two whole
        // audio files.
        EXPECT_TRUE(r.body == alone[i]) << r.body.size() << " bytes, alone " << alone[i].size();
    }
}

// A client that leaves mid-stream frees its worker at the next sentence.
TEST_F(ServiceTest, AClientThatLeavesCancelsItsSynthesis) {
    start({"--workers", "1"});
    {
        socket_util::Fd client = send_speech(port_, long_speech());
        ASSERT_TRUE(client);
        char buf[4096];
        // MSG_WAITALL waits until the buffer is full. A first short read might bring the headers
        // alone, and the client should leave in the middle of the audio.
        ASSERT_GT(recv(client.get(), buf, sizeof buf, MSG_WAITALL), 0);
    } // closed after the first bytes
    // The one worker is free again long before 4000 sentences could be made.
    const auto until = service_util::Clock::now() + std::chrono::seconds(20);
    std::string health;
    // The cancellation takes effect some time after the close, so /health is asked again until no
    // worker is busy. If 20 seconds pass, the last answer is kept for the failure message.
    while (service_util::Clock::now() < until) {
        health = http(port_, "GET", "/health").body;
        if (health.find("\"busy\":0") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(health.find("\"busy\":0"), std::string::npos) << health;
    EXPECT_EQ(speech(port_, speech_json("Still here.")).status, 200);
    const std::string metrics = http(port_, "GET", "/metrics").body;
    // The line break in front picks the line with the value and passes over the comment lines,
    // where the name follows a "#". The searched text is 30 characters long, so the number begins
    // at + 30.
    const size_t at = metrics.find("\nbrimlark_audio_seconds_total ");
    ASSERT_NE(at, std::string::npos);
    const double made = std::stod(metrics.substr(at + 30));
    // Counts one second of audio for a sentence, so the bound is 4000 seconds. Only a synthesis
    // that was cut short stays below it.
    EXPECT_LT(made, 4000 * 1.0) << "most of the text was never spoken";
    EXPECT_TRUE(service_.wait_for_log("(client left)")) << service_.log();
}

// With the one worker busy and no room to wait, the next request is told when to retry.
TEST_F(ServiceTest, AFullQueueAnswers503WithRetryAfter) {
    start({"--workers", "1", "--queue", "0"});
    socket_util::Fd busy = send_speech(port_, long_speech());
    ASSERT_TRUE(busy);
    char buf[1024];
    // Without this wait the second request could reach the worker first and be the one that is
    // served.
    ASSERT_GT(recv(busy.get(), buf, sizeof buf, 0), 0); // its synthesis has begun
    const Response r = speech(port_, speech_json("One more."));
    EXPECT_EQ(r.status, 503);
    // A missing header reads as an empty string, which atoi turns into 0, so this checks that it
    // is there as well as its value.
    EXPECT_GE(std::atoi(r.headers["retry-after"].c_str()), 1);
    EXPECT_NE(r.body.find("\"code\":\"queue_full\""), std::string::npos) << r.body;
    EXPECT_EQ(http(port_, "GET", "/health").status, 200);
    // Closing the connection cancels the long synthesis, so the stop in TearDown does not have to
    // wait for it.
    busy.reset();
}

// 1,000 idle connections hold no worker: /health still answers and speech still works.
TEST_F(ServiceTest, IdleConnectionsDoNotStopTheService) {
    constexpr int kIdle = 1000;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Both ends need a descriptor for each connection, here and in the service. The extra 100 are
    // for the files and sockets the two processes use besides.
    if (limit.rlim_max < kIdle + 100)
        GTEST_SKIP() << "the hard open-file limit is " << limit.rlim_max;
    limit.rlim_cur = limit.rlim_max;
    // Has to come before start(): the service is a child process and inherits the limit in force
    // when it is created.
    setrlimit(RLIMIT_NOFILE, &limit);
    start({"--workers", "2"});
    std::vector<socket_util::Fd> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(socket_util::connect_to(port_));
        ASSERT_TRUE(idle.back()) << "connection " << i;
        // These requests lack the blank line that ends the headers, so the service keeps waiting
        // for more. A design that gave a worker to each open connection would have both of its
        // workers stuck.
        if (i % 2 == 0) // half of them begin a request and stop
            socket_util::send_bytes(idle.back().get(), "POST /v1/audio/speech HTTP/1.1\r\nHost: x\r\n");
    }
    EXPECT_EQ(http(port_, "GET", "/health").status, 200);
    EXPECT_EQ(speech(port_, speech_json("Many are waiting.")).status, 200);
    idle.clear();
    EXPECT_EQ(http(port_, "GET", "/health").status, 200);
}

TEST_F(ServiceTest, AnApiKeyIsRequiredWhenSet) {
    // The key comes in through the environment, not as an argument.
    start({}, {"BRIMLARK_API_KEY=sesame"});
    const std::string body = speech_json("Hi.");
    struct {
        std::vector<std::string> headers;
        int status;
    } cases[] = {
        {{}, 401},
        {{"Authorization: Bearer sesamE"}, 401},
        {{"Authorization: Bearer sesame2"}, 401},
        {{"Authorization: Basic sesame"}, 401},
        {{"Authorization: Bearer sesame"}, 200},
        {{"Authorization: bearer sesame"}, 200},
    };
    // The wrong keys differ in the last letter only, or add one character to the right key, so a
    // comparison that ignores case or checks only a prefix would fail. The last row shows that the
    // word Bearer itself may be in lower case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.headers.empty() ? "none" : c.headers[0]);
        const Response r = speech(port_, body, c.headers);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 401) {
            EXPECT_EQ(r.headers["www-authenticate"], "Bearer");
            EXPECT_NE(r.body.find("invalid_api_key"), std::string::npos);
        }
    }
    // Sent without a key. The voices and the metrics are protected like speech, while /health and
    // the page at / stay open.
    EXPECT_EQ(http(port_, "GET", "/voices").status, 401);
    EXPECT_EQ(http(port_, "GET", "/metrics").status, 401);
    EXPECT_EQ(http(port_, "GET", "/health").status, 200);
    EXPECT_EQ(http(port_, "GET", "/").status, 200);
}

TEST_F(ServiceTest, CorsOnlyWhenAskedFor) {
    start({"--cors", "https://app.example"});
    // This is the preflight a browser sends before the real request. Without --cors the same
    // method gets a 405 on this route.
    Response r = http(port_, "OPTIONS", "/v1/audio/speech", "", {"Origin: https://app.example",
                                                                  "Access-Control-Request-Method: POST"});
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.headers["access-control-allow-origin"], "https://app.example");
    EXPECT_NE(r.headers["access-control-allow-headers"].find("Authorization"), std::string::npos);
    r = speech(port_, speech_json("Hi."));
    EXPECT_EQ(r.status, 200);
    // The header is needed on the answer to the POST too, or a browser would keep the audio from
    // the page even after a successful preflight.
    EXPECT_EQ(r.headers["access-control-allow-origin"], "https://app.example");
    EXPECT_EQ(r.headers["vary"], "Origin");
}

// SIGTERM: no new connections, the request in flight is finished whole, exit status 0.
TEST_F(ServiceTest, SigtermFinishesTheRequestsInFlight) {
    start({"--workers", "1"});
    const std::string req = speech_json(sentences(150), "demo", "pcm");
    // A first run to the end gives the full size, which the interrupted run must reach as well.
    const size_t expected = speech(port_, req).body.size();
    socket_util::Fd client = send_speech(port_, req, std::chrono::milliseconds(60000));
    ASSERT_TRUE(client);
    char first[1];
    // Waits for the first byte, so the request is known to be in flight when the signal is sent.
    // MSG_PEEK leaves that byte in the socket; otherwise the response parsed below would lack its
    // first character.
    ASSERT_EQ(recv(client.get(), first, 1, MSG_PEEK), 1);
    kill(service_.pid(), SIGTERM);
    const Response r = service_util::parse_response(socket_util::read_all(client.get(), 1u << 30));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body.size(), expected);
    EXPECT_EQ(service_.wait_exit(), 0) << service_.log();
    // The process has exited, so a new connection to its port must fail.
    EXPECT_FALSE(socket_util::connect_to(port_));
}

// Past its deadline a stream is cut: the chunked body never gets its last chunk.
TEST_F(ServiceTest, ARequestPastItsDeadlineIsCut) {
    start({"--timeout", "0.3"});
    const Response r = speech(port_, long_speech());
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.complete);
    EXPECT_GT(r.body.size(), 0u);
    EXPECT_EQ(speech(port_, speech_json("In time.")).status, 200);
    EXPECT_TRUE(service_.wait_for_log("(cut: timeout)")) << service_.log();
}

// Regression: a client that closes right after sending part of a request left its
// connection open until the idle timeout (libmicrohttpd's epoll missed the end), so that
// such clients filled the per-address limit and every later connection was refused.
TEST_F(ServiceTest, ClientsThatCloseMidRequestLeaveNoConnectionBehind) {
    start({"--max-per-ip", "8"});
    const std::string request = service_util::request_text("POST", "/v1/audio/speech", speech_json("Hi."));
    for (const size_t part : {size_t{5}, size_t{40}, request.size() - 3})
        for (int i = 0; i < 12; ++i) {
            socket_util::Fd fd = socket_util::connect_to(port_);
            ASSERT_TRUE(fd);
            ASSERT_TRUE(socket_util::send_bytes(fd.get(), request.substr(0, part)));
        } // closed here, with a FIN
    // More of them than the limit allows at once: the next client gets in.
    const auto until = socket_util::Clock::now() + std::chrono::seconds(5);
    Response r;
    while (r.status != 200 && socket_util::Clock::now() < until) {
        r = speech(port_, speech_json("Still here.", "echo", "pcm"));
        if (r.status != 200)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(r.status, 200) << service_.log();
}

// Requests on one connection, one after the other or sent at once (pipelined), are all
// answered, in order, on that connection.
TEST_F(ServiceTest, OneConnectionCarriesManyRequestsInOrder) {
    start();
    using service_util::request_text;
    const std::string keep = "Connection: keep-alive";
    auto req = [&](const std::string &method, const std::string &path, const std::string &body = {}) {
        std::string r = request_text(method, path, body);
        return r.replace(r.find("Connection: close"), 17, keep);
    };
    const std::string all = req("GET", "/health") + req("POST", "/v1/audio/speech", speech_json("One.", "echo", "pcm")) +
                            req("GET", "/v1/audio/voices") +
                            request_text("POST", "/v1/audio/speech", speech_json("Two.", "echo", "pcm"));
    socket_util::Fd fd = service_util::send_request(port_, all);
    ASSERT_TRUE(fd);
    const std::string raw = socket_util::read_all(fd.get(), 1u << 24);
    std::vector<int> statuses;
    for (size_t at = 0; (at = raw.find("HTTP/1.1 ", at)) != std::string::npos; at += 9)
        statuses.push_back(std::atoi(raw.c_str() + at + 9));
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200})) << raw.substr(0, 2000);
    EXPECT_NE(raw.find("\"voices\""), std::string::npos);
}

// A client that stops reading cannot hold the stop past the grace period.
TEST_F(ServiceTest, TheGracePeriodEndsWhatIsLeft) {
    start({"--workers", "1", "--grace", "0.3"});
    socket_util::Fd stuck = send_speech(port_, long_speech());
    ASSERT_TRUE(stuck);
    char first[1];
    ASSERT_EQ(recv(stuck.get(), first, 1, 0), 1); // and then reads no more
    EXPECT_EQ(service_.stop(), 0) << service_.log();
    EXPECT_NE(service_.log().find("cancelling the requests still in flight"), std::string::npos);
    EXPECT_NE(service_.log().find("(cut: stopping)"), std::string::npos) << service_.log();
    EXPECT_EQ(service_.log().find("(client left)"), std::string::npos) << service_.log();
}

TEST(ServiceCommand, UsageErrorsNameTheProblem) {
    struct {
        const char *args, *message;
    } cases[] = {
        {"--workers 0", "--workers takes a number from 1 to 1024, not '0'"},
        {"--port 70000", "--port takes a number from 0 to 65535, not '70000'"},
        {"--port=70000", "--port takes a number from 0 to 65535, not '70000'"},
        {"--legacy --port 0", "--port takes a number from 1 to 65535, not '0'"},
        {"--timeout -1", "--timeout takes a positive number of seconds"},
        {"--max-audio-seconds 0", "--max-audio-seconds takes a positive number of seconds"},
        {"--host example.org", "--host takes an IPv4 or IPv6 address, not 'example.org'"},
        {"--voices /nonexistent", "voice directory '/nonexistent' does not exist"},
        {"-v no-such-voice", "no-such-voice"},
        {"--bind 127.0.0.1", "option --bind belongs to --legacy"},
        {"--legacy --workers 2", "unknown option '--workers' (with --legacy)"},
        {"--api-key", "option --api-key needs a value"},
        {"--frobnicate", "unknown option '--frobnicate'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        int status = 0;
        const std::string out = run_output(std::string(BRIMLARK_CLI) + " serve " + c.args + " 2>&1", &status);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_NE(WEXITSTATUS(status), 0);
    }
    const std::string help = run_output(std::string(BRIMLARK_CLI) + " serve --help");
    for (const char *part : {"--legacy", "--bind ADDR", "--output-dir DIR", "--no-shutdown-route",
                             "not safe", "127.0.0.1"})
        EXPECT_NE(help.find(part), std::string::npos) << part;
}

// --legacy maps --bind, --output-dir and --no-shutdown-route onto the library's server.
TEST(ServiceCommand, LegacyTakesTheServerOptions) {
    TempDir dir;
    const int port = socket_util::free_port();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string p = std::to_string(port);
        // The path is given twice, as the file to run and as the program's own name. The null that
        // ends the list needs the cast because a variadic call does not convert it to a pointer.
        execl(BRIMLARK_CLI, BRIMLARK_CLI, "serve", "--legacy", "-p", p.c_str(), "--bind", "127.0.0.1",
              "--output-dir", dir.path().c_str(), "--no-shutdown-route", static_cast<char *>(nullptr));
        // Reached only if execl fails. _exit ends the child at once; a return would carry on with
        // the tests in a second process, and exit() would flush output buffers copied from the
        // parent.
        _exit(127);
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::string ping;
    // The server needs time to load and listen. Up to 300 tries with 20 ms between them give it at
    // least six seconds, and the loop ends at the first good answer.
    for (int i = 0; i < 300 && ping != "i am ok"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ping = run_output("curl -s --max-time 5 " + base + "/ping");
    }
    EXPECT_EQ(ping, "i am ok");
    auto status_of = [&](const std::string &path) {
        // The single quotes around the URL matter: unquoted, the "&" before fileName would end the
        // command in the shell.
        return run_output("curl -s -o /dev/null -w '%{http_code}' --max-time 30 '" + base + path + "'");
    };
    EXPECT_EQ(status_of("/tts?text=Inside.&fileName=inside.wav"), "200");
    EXPECT_TRUE(test_util::complete_wav(dir.file("inside.wav")));
    // The name starts in the allowed directory but climbs out of it with "..", so comparing the
    // beginning of the path would not be enough to refuse it.
    EXPECT_EQ(status_of("/tts?text=Outside.&fileName=" + dir.path() + "/../outside.wav"), "403");
    EXPECT_EQ(status_of("/shutdown"), "403");
    // /ping still answers, so the 403 for /shutdown was not followed by a stop.
    EXPECT_EQ(run_output("curl -s --max-time 5 " + base + "/ping"), "i am ok");
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // WIFEXITED tells a normal exit from a death by the signal: the server has to catch SIGTERM
    // and end by itself with status 0. waitpid also clears away the finished child.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    for (const char *args : {"--legacy --bind example.org", "--legacy --output-dir /nonexistent"}) {
        SCOPED_TRACE(args);
        int rc = 0;
        const std::string out = run_output(std::string(BRIMLARK_CLI) + " serve " + args + " 2>&1", &rc);
        // Both options are well formed as arguments and are refused by the library's own check,
        // which the command reports with status 2 without starting a server.
        EXPECT_EQ(WEXITSTATUS(rc), 2);
        EXPECT_NE(out.find("the server does not take these options"), std::string::npos) << out;
    }
}
