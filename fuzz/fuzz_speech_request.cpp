// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer harness for the service's speech request reader: each input is a request body.
#include "service/request.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view body(reinterpret_cast<const char *>(data), size);
    speech_limits limits;
    limits.max_input_chars = 1000;
    speech_request request;
    api_error error;
    if (parse_speech_request(body, limits, &request, &error)) {
        // What is accepted is within the limits the service relies on.
        if (request.input.find('\0') != std::string::npos ||
            request.input_chars > limits.max_input_chars || !(request.speed >= 0.25) ||
            !(request.speed <= 4.0) ||
            (request.sample_rate != 0 && (request.sample_rate < 8000 || request.sample_rate > 192000)))
            __builtin_trap();
        std::string name, speaker;
        split_voice(request.voice, &name, &speaker);
        if (name.size() + speaker.size() + (request.voice.find(':') != std::string::npos) !=
            request.voice.size())
            __builtin_trap();
        return 0;
    }
    // A refusal is a client error with a message, and its answer is JSON of the API's shape.
    if ((error.status != 400 && error.status != 413) || error.message.empty())
        __builtin_trap();
    const auto answer = nlohmann::json::parse(api_error_json(error), nullptr, false);
    if (!answer.is_object() || !answer["error"]["message"].is_string())
        __builtin_trap();
    return 0;
}
