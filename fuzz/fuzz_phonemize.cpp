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
    phonemize_clause(text.c_str(), out, 0, MAX_SYNTH_PHONEMES);
    phonemize_text("en-us", text.c_str(), out, MAX_SYNTH_PHONEMES);
    return 0;
}
