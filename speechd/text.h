// SPDX-License-Identifier: GPL-3.0-or-later
// What the module gives the library for a message: the daemon's SSML with the punctuation,
// spelling and capital-letter settings applied to its text, the SSML of a character or a
// key, and the plain text of markup that cannot be read.
#ifndef BRIMLARK_SPEECHD_TEXT_H
#define BRIMLARK_SPEECHD_TEXT_H

#include <string>

// The name of the internal mark where a capital's tone is played (never reported).
constexpr const char *kToneMark = "__brimlark_tone";

struct text_options {
    std::string language;             // the voice's language: names are English for "en..."
    std::string punctuation = "none"; // none, some, most, all: which signs are named
    bool spelling = false;            // every character read on its own
    std::string cap_let = "none";     // none, spell ("cap" before), icon (a tone before)
};

// The message's SSML with the options applied to its text. Markup is kept as it is; text
// outside any element is wrapped in <speak> when the message has no root element.
std::string prepare_message(const std::string &ssml, const text_options &options);

// The SSML for CHAR: the character's name (a sign, "space") or the character spelt.
std::string char_message(const std::string &character, const text_options &options);

// The SSML for KEY: "shift_a" is "shift a", "kp-enter" "keypad enter", ...
std::string key_message(const std::string &key, const text_options &options);

// The text of markup without its tags, entities decoded: what is spoken when the markup
// is malformed. Never reads a tag aloud: an unclosed '<' drops the rest of the text.
std::string strip_markup(const std::string &ssml);

// The text with each byte that is not part of valid UTF-8 (and each NUL) replaced by a
// space, so that one bad byte from a client does not silence the whole message.
std::string valid_utf8(const std::string &text);

// Escapes &, < and > (and quotes) for SSML text.
std::string xml_escape(const std::string &text);

#endif
