// SPDX-License-Identifier: GPL-3.0-or-later
// What signs and keys are called, in the languages of the shipped voices (English,
// Catalan, Czech, Finnish, Italian, Russian).
#ifndef BRIMLARK_SPEECHD_NAMES_H
#define BRIMLARK_SPEECHD_NAMES_H

#include <string>

// The name of an ASCII sign ("," is "comma", "virgola", ...) in the language ("en-us",
// "it", ...), or null where the language has no table or the character is no sign.
const char *sign_name(char sign, const std::string &language);

// The name of a key as the daemon gives it ("space", "kp-enter", "shift", ...), or null
// when it has none in the language (the key's own name is then spoken). English is
// also the fallback of a language without a table.
const char *key_name(const std::string &key, const std::string &language);

#endif
