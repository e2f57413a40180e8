// SPDX-License-Identifier: GPL-3.0-or-later
// The service's speech request: the JSON body of POST /v1/audio/speech, read and checked
// without touching a voice, and the error answers in the API's shape.
#ifndef BRIMLARK_CLI_SERVICE_REQUEST_H
#define BRIMLARK_CLI_SERVICE_REQUEST_H

#include "audio_out.h"

#include <cstddef>
#include <string>
#include <string_view>

// Limits of one request.
struct speech_limits {
    size_t max_input_chars = 100000; // Unicode characters of "input"
    double max_audio_seconds = 7200; // of audio one request may make (at its speed)
    int max_depth = 16;              // nesting of the JSON body
};

struct speech_request {
    std::string model;    // as given ("tts-1", or a voice name); may be empty
    std::string voice;    // as given: "name" or "name:speaker"; may be empty
    std::string input;    // the text, UTF-8 without NUL
    size_t input_chars = 0;
    audio_format format = audio_format::mp3;
    bool sse = false;    // stream_format "sse": base64 audio in server-sent events
    bool json_answer = false; // stream_format "json": one JSON object of the audio and its timings
    bool ssml = false;   // input_format "ssml"; unstated, the transport tells by looks_like_ssml
    bool format_stated = false; // "input_format" was given
    bool word_times = false; // "timestamps" has "word" (json: by default)
    bool mark_times = false; // "timestamps" has "mark" (json: by default)
    double speed = 1.0;  // 0.25 to 4.0, larger is faster
    int sample_rate = 0; // 0: the format's default (24 kHz for pcm, the voice's otherwise)

    // Whether each piece's timings are to be framed: asked for, or a JSON answer's sentences.
    bool timed() const { return word_times || mark_times || json_answer; }
};

// The least audio a text of `chars` characters makes at `speed`: read faster than any voice
// reads (25 characters a second at speed 1), so that no text within the limit is refused.
double least_audio_seconds(size_t chars, double speed);

// An answer that is not audio: HTTP status and the API's error fields.
struct api_error {
    int status = 0;      // 0: no error
    std::string message; // for people, names the value at fault
    std::string type;    // "invalid_request_error", "server_error", ...
    std::string param;   // the field at fault, "" if none
    std::string code;    // a stable word for programs ("input_too_long"), "" if none
};

// Reads a request body. Returns false with *error (400 or 413) for a body that is not a
// JSON object, a field of the wrong type or out of range, an input over the limit, or one
// whose audio would plainly exceed max_audio_seconds (estimated at a fast reader's rate).
bool parse_speech_request(std::string_view body, const speech_limits &limits,
                          speech_request *request, api_error *error);

// The deepest nesting of arrays and objects in JSON text, counted without parsing it; the
// count stops once it passes stop_at.
int json_nesting_depth(std::string_view json_text, int stop_at);

// Splits "name:speaker" at its last colon; a voice without one has an empty speaker.
void split_voice(const std::string &voice, std::string *name, std::string *speaker);

// {"error": {"message", "type", "param", "code"}}, with null for empty param and code.
std::string api_error_json(const api_error &error);

api_error make_api_error(int status, std::string message, std::string param = {},
                         std::string code = {});

#endif
