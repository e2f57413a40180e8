// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer harness for the Wyoming event reader: each input is a client's byte stream, fed
// in pieces whose sizes come from its first byte.
#include "service/wyoming_event.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const size_t piece = data[0] % 32 + 1;
    wyoming_event_limits limits;
    limits.max_header = 4096;
    limits.max_data = 4096;
    limits.max_payload = 4096;
    wyoming_reader reader(limits);
    std::string error;
    for (size_t at = 1; at < size; at += piece) {
        reader.feed(reinterpret_cast<const char *>(data) + at, std::min(piece, size - at));
        wyoming_event e;
        wyoming_reader::status s;
        while ((s = reader.next(&e, &error)) == wyoming_reader::status::event) {
            // What is read is within the limits, and the writer's bytes read back the same.
            if (e.type.empty() || !e.data.is_object() || e.payload.size() > limits.max_payload)
                __builtin_trap();
            const std::string again = wyoming_event_bytes(e.type, e.data, e.payload);
            wyoming_reader back;
            wyoming_event f;
            std::string why;
            back.feed(again.data(), again.size());
            if (back.next(&f, &why) != wyoming_reader::status::event || f.type != e.type ||
                f.payload != e.payload)
                __builtin_trap();
        }
        if (s == wyoming_reader::status::error && error.empty())
            __builtin_trap();
        if (reader.buffered() > limits.max_header + limits.max_data + limits.max_payload + piece)
            __builtin_trap();
    }
    return 0;
}
