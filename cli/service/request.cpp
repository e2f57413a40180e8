// SPDX-License-Identifier: GPL-3.0-or-later
#include "request.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

namespace {

using json = nlohmann::json;

constexpr double kMinSpeed = 0.25;
constexpr double kMaxSpeed = 4.0;
constexpr int kMinSampleRate = 8000;
constexpr int kMaxSampleRate = 192000;

const char *error_type(int status) {
    if (status == 401)
        return "authentication_error";
    if (status == 404)
        return "not_found_error";
    if (status == 429 || status == 503)
        return "rate_limit_error";
    if (status >= 500)
        return "server_error";
    return "invalid_request_error";
}

// The deepest nesting of arrays and objects, counted before the parser builds anything, so
// that a body of a million brackets is refused in one pass.
int nesting_depth(std::string_view body, int stop_at) {
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : body) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > stop_at)
                return deepest;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// Code points of valid UTF-8 (the parser has checked it): the bytes that do not continue one.
size_t utf8_chars(const std::string &s) {
    size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

std::string type_name(const json &v) { return v.type_name(); }

// The fields of a speech request (clients send some that are ignored, such as "instructions").
bool known_speech_key(const std::string &key) {
    for (const char *k : {"input", "model", "voice", "response_format", "speed", "stream_format",
                          "sample_rate", "input_format", "timestamps", "instructions", "user"})
        if (key == k)
            return true;
    return false;
}

bool get_string(const json &body, const char *field, std::string *out, api_error *error) {
    const auto it = body.find(field);
    if (it == body.end() || it->is_null())
        return true;
    if (!it->is_string()) {
        *error = make_api_error(400, std::string("'") + field + "' must be a string, not " +
                                         type_name(*it), field, "invalid_type");
        return false;
    }
    *out = it->get<std::string>();
    return true;
}

// Characters outside markup: what an SSML input has to say, for the least audio it makes.
size_t utf8_chars_outside_markup(const std::string &s) {
    size_t n = 0;
    bool in_tag = false;
    for (unsigned char c : s) {
        if (c == '<')
            in_tag = true;
        else if (c == '>' && in_tag)
            in_tag = false;
        else if (!in_tag)
            n += (c & 0xC0) != 0x80;
    }
    return n;
}

// "timestamps": a list of "word" and "mark".
bool get_timestamps(const json &body, speech_request *request, api_error *error) {
    const auto it = body.find("timestamps");
    if (it == body.end() || it->is_null()) {
        request->word_times = request->mark_times = request->json_answer; // a JSON answer has both
        return true;
    }
    if (!it->is_array()) {
        *error = make_api_error(400, "'timestamps' must be a list such as [\"word\"], not " +
                                         type_name(*it), "timestamps", "invalid_type");
        return false;
    }
    for (const auto &kind : *it) {
        if (kind == "word") {
            request->word_times = true;
        } else if (kind == "mark") {
            request->mark_times = true;
        } else {
            *error = make_api_error(400, "'timestamps' may list \"word\" and \"mark\", not " +
                                             kind.dump(-1, ' ', false, json::error_handler_t::replace),
                                    "timestamps", "unsupported_value");
            return false;
        }
    }
    if ((request->word_times || request->mark_times) && !request->sse && !request->json_answer) {
        *error = make_api_error(400, "'timestamps' need 'stream_format' 'sse' or 'json': an audio "
                                     "stream has no place for them",
                                "timestamps", "unsupported_value");
        return false;
    }
    return true;
}

} // namespace

int json_nesting_depth(std::string_view json_text, int stop_at) {
    return nesting_depth(json_text, stop_at);
}

api_error make_api_error(int status, std::string message, std::string param, std::string code) {
    api_error e;
    e.status = status;
    e.message = std::move(message);
    e.type = error_type(status);
    e.param = std::move(param);
    e.code = std::move(code);
    return e;
}

std::string api_error_json(const api_error &error) {
    json e = {{"message", error.message}, {"type", error.type}};
    e["param"] = error.param.empty() ? json(nullptr) : json(error.param);
    e["code"] = error.code.empty() ? json(nullptr) : json(error.code);
    return json{{"error", e}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

void split_voice(const std::string &voice, std::string *name, std::string *speaker) {
    const size_t colon = voice.rfind(':');
    if (colon == std::string::npos) {
        *name = voice;
        speaker->clear();
        return;
    }
    *name = voice.substr(0, colon);
    *speaker = voice.substr(colon + 1);
}

bool parse_speech_request(std::string_view body, const speech_limits &limits,
                          speech_request *request, api_error *error) {
    *request = speech_request{};
    if (nesting_depth(body, limits.max_depth) > limits.max_depth) {
        *error = make_api_error(400, "the JSON body nests deeper than " +
                                         std::to_string(limits.max_depth) + " levels",
                                {}, "invalid_json");
        return false;
    }
    const json doc = json::parse(body.begin(), body.end(), nullptr, false);
    if (doc.is_discarded()) {
        *error = make_api_error(400, "the body is not valid JSON (UTF-8)", {}, "invalid_json");
        return false;
    }
    if (!doc.is_object()) {
        *error = make_api_error(400, "the body must be a JSON object, not " + type_name(doc), {},
                                "invalid_json");
        return false;
    }

    const auto input = doc.find("input");
    if (input == doc.end() || input->is_null()) {
        // A misspelt key ("txt") is the likely cause: name the keys the body has instead.
        std::string others;
        for (const auto &entry : doc.items())
            if (entry.key() != "input" && !known_speech_key(entry.key()))
                others += std::string(others.empty() ? "" : ", ") + "'" + entry.key() + "'";
        *error = make_api_error(400, "'input' is required: the text to speak" +
                                         (others.empty() ? std::string()
                                                         : " (unknown keys: " + others + ")"),
                                "input", "missing_required_parameter");
        return false;
    }
    if (!input->is_string()) {
        *error = make_api_error(400, "'input' must be a string, not " + type_name(*input),
                                "input", "invalid_type");
        return false;
    }
    request->input = input->get<std::string>();
    if (request->input.find('\0') != std::string::npos) {
        *error = make_api_error(400, "'input' contains a NUL character", "input", "invalid_value");
        return false;
    }
    if (request->input.find_first_not_of(" \t\r\n") == std::string::npos) {
        *error = make_api_error(400, "'input' is empty: give the text to speak", "input",
                                "invalid_value");
        return false;
    }
    request->input_chars = utf8_chars(request->input);
    if (request->input_chars > limits.max_input_chars) {
        *error = make_api_error(413, "'input' has " + std::to_string(request->input_chars) +
                                         " characters; the limit is " +
                                         std::to_string(limits.max_input_chars),
                                "input", "input_too_long");
        return false;
    }

    if (!get_string(doc, "model", &request->model, error))
        return false;
    // "voice" is a name, or an object with an "id" as newer clients send.
    const auto voice = doc.find("voice");
    if (voice != doc.end() && voice->is_object()) {
        const auto id = voice->find("id");
        if (id == voice->end() || !id->is_string()) {
            *error = make_api_error(400, "'voice' as an object needs a string 'id'", "voice",
                                    "invalid_type");
            return false;
        }
        request->voice = id->get<std::string>();
    } else if (!get_string(doc, "voice", &request->voice, error)) {
        return false;
    }

    std::string format;
    if (!get_string(doc, "response_format", &format, error))
        return false;
    if (!format.empty()) {
        const auto f = audio_format_from_name(format);
        if (!f || format == "raw" || format == "ogg" || format != audio_format_name(*f)) {
            *error = make_api_error(400, "'response_format' '" + format +
                                             "' is not supported; use mp3, opus, flac, wav or pcm",
                                    "response_format", "unsupported_value");
            return false;
        }
        request->format = *f;
    }

    std::string stream_format;
    if (!get_string(doc, "stream_format", &stream_format, error))
        return false;
    if (stream_format == "sse") {
        request->sse = true;
    } else if (stream_format == "json") {
        request->json_answer = true;
    } else if (!stream_format.empty() && stream_format != "audio") {
        *error = make_api_error(400, "'stream_format' must be 'audio', 'sse' or 'json', not '" +
                                         stream_format + "'",
                                "stream_format", "unsupported_value");
        return false;
    }

    std::string input_format;
    if (!get_string(doc, "input_format", &input_format, error))
        return false;
    request->format_stated = !input_format.empty();
    if (input_format == "ssml") {
        request->ssml = true;
    } else if (!input_format.empty() && input_format != "text") {
        *error = make_api_error(400, "'input_format' must be 'text' or 'ssml', not '" +
                                         input_format + "'",
                                "input_format", "unsupported_value");
        return false;
    }
    if (!get_timestamps(doc, request, error))
        return false;

    const auto speed = doc.find("speed");
    if (speed != doc.end() && !speed->is_null()) {
        if (!speed->is_number()) {
            *error = make_api_error(400, "'speed' must be a number, not " + type_name(*speed),
                                    "speed", "invalid_type");
            return false;
        }
        request->speed = speed->get<double>();
        if (!(request->speed >= kMinSpeed && request->speed <= kMaxSpeed)) {
            *error = make_api_error(400, "'speed' must be from 0.25 to 4.0, not " +
                                             speed->dump(),
                                    "speed", "invalid_value");
            return false;
        }
    }

    const auto rate = doc.find("sample_rate");
    if (rate != doc.end() && !rate->is_null()) {
        const bool whole = rate->is_number_integer() ||
                           (rate->is_number_float() && std::floor(rate->get<double>()) ==
                                                            rate->get<double>());
        const double r = rate->is_number() ? rate->get<double>() : 0;
        if (!whole || r < kMinSampleRate || r > kMaxSampleRate) {
            *error = make_api_error(400, "'sample_rate' must be a whole number of Hz from 8000 "
                                         "to 192000, not " + rate->dump(),
                                    "sample_rate", "invalid_value");
            return false;
        }
        request->sample_rate = static_cast<int>(r);
    }

    // Of an input that may be SSML (stated, or not stated as text), what lies outside
    // markup: fewer characters, so that the bound stays below the audio whatever it is.
    const size_t spoken_chars = request->ssml || !request->format_stated
                                    ? utf8_chars_outside_markup(request->input)
                                    : request->input_chars;
    const double least = least_audio_seconds(spoken_chars, request->speed);
    if (least > limits.max_audio_seconds) {
        char message[200];
        std::snprintf(message, sizeof message,
                      "'input' would make at least %.0f seconds of audio at speed %g; the limit "
                      "is %g seconds",
                      least, request->speed, limits.max_audio_seconds);
        *error = make_api_error(413, message, "input", "audio_too_long");
        return false;
    }
    return true;
}

double least_audio_seconds(size_t chars, double speed) {
    constexpr double kFastestCharsPerSecond = 25;
    return static_cast<double>(chars) / kFastestCharsPerSecond / speed;
}
