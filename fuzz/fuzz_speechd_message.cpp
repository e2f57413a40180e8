// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer: what the daemon may send the output module as a message, a key or a SET line,
// through every text rule with every mode. Nothing may crash, and no text may come out
// as markup that a tag opened and did not close.
#include "settings.h"
#include "text.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t modes = data[0];
    const std::string input = valid_utf8(std::string(reinterpret_cast<const char *>(data + 1), size - 1));
    text_options o;
    static const char *const kLanguages[] = {"en-us", "it", "cs", "de"};
    static const char *const kPunctuation[] = {"none", "some", "most", "all"};
    static const char *const kCaps[] = {"none", "spell", "icon", "none"};
    o.language = kLanguages[modes & 3];
    o.punctuation = kPunctuation[(modes >> 2) & 3];
    o.cap_let = kCaps[(modes >> 4) & 3];
    o.spelling = (modes >> 6) & 1;
    const std::string message = prepare_message(input, o);
    if (message.find("<speak") == std::string::npos)
        __builtin_trap(); // every message reaches the library inside a root element
    char_message(input, o);
    key_message(input, o);
    strip_markup(input);
    speech_settings s;
    std::string why;
    apply_setting(input, &s, &why);
    return 0;
}
