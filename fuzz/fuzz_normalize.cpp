// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer harness for the text front end's normaliser and lexicon reader: any bytes, as a
// text to normalise and as a lexicon file, with the map back to the source in bounds.
#include "brimlark.h"
#include "text/lexicon.h"
#include "text/normalize.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    static text_lexicon lexicon;
    static bool once = [] {
        // Refusals are expected: the library's lines go nowhere, while the fuzzer's and a
        // sanitizer's reports still reach standard error.
        brimlark_set_log(nullptr, nullptr);
        const char entries[] = "nginx engine x\nBrimlark /bɹˈɪmlɑːɹk/\n";
        return text_lexicon_parse(entries, sizeof entries - 1, "seed", &lexicon) == 0;
    }();
    (void)once;
    text_lexicon scratch;
    text_lexicon_parse(text, size, "fuzz", &scratch);

    text_normalized out;
    text_normalize("en-us", text, size, {}, &lexicon, &out);
    if (out.origin.size() != out.text.size() + 1 || out.origin_end.size() != out.text.size() + 1)
        __builtin_trap();
    for (size_t i = 0; i < out.text.size(); ++i)
        if (out.origin[i] > out.origin_end[i] || out.origin_end[i] > size ||
            (i > 0 && out.origin[i] < out.origin[i - 1]))
            __builtin_trap();
    for (const auto &w : out.ipa_words)
        if (w.begin > w.end || w.end > out.text.size())
            __builtin_trap();
    return 0;
}
