// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer harness for the phonemizer: any bytes as a text, and as one clause string.
#include "phonemize.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool started = phonemize_init(nullptr) == 0;
    if (!started)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data), size); // NUL-terminated
    static int32_t out[MAX_SYNTH_PHONEMES];
    // A short capacity too, so that the cut at max is taken as often as the full walk.
    constexpr int kShort = 3;
    const int clause = phonemize_clause(text.c_str(), out, 0, MAX_SYNTH_PHONEMES);
    const int clause_short = phonemize_clause(text.c_str(), out, 0, kShort);
    if (clause < 0 || clause > MAX_SYNTH_PHONEMES ||
        clause_short != (clause < kShort ? clause : kShort))
        __builtin_trap();
    const int count = phonemize_text("en-us", text.c_str(), out, MAX_SYNTH_PHONEMES);
    if (count < -1 || count > MAX_SYNTH_PHONEMES)
        __builtin_trap();
    return 0;
}
