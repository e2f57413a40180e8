// SPDX-License-Identifier: GPL-3.0-or-later
// UTF-8 by lead byte: decoding, shared by the configuration reader and the phonemizer, and
// encoding, for the configuration reader's \u escapes.
#ifndef BRIMLARK_UTF8_H
#define BRIMLARK_UTF8_H

#include <cstddef>
#include <cstdint>

struct utf8_char {
    int32_t codepoint; // decoded value
    int length;        // bytes consumed, 1..4
    bool cut;          // the form was cut short by a NUL
};

// Decodes one code point from a NUL-terminated string. The lead byte alone decides the
// length (0xxxxxxx: 1, 110xxxxx: 2, 1110xxxx: 3, 11110xxx: 4); continuation bytes give
// their low six bits unchecked, so overlong forms and surrogates pass. Any other lead
// byte (a stray 0x80..0xBF, or 0xF8..0xFF) stands for its own value. A form cut short by
// the terminating NUL never reads past it: the missing bits count as zero and `cut` is set.
inline utf8_char utf8_decode(const char *s) {
    const auto lead = static_cast<unsigned char>(s[0]);
    int length = 1;
    int32_t cp = lead;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
    }
    int taken = 1;
    for (; taken < length && s[taken] != '\0'; ++taken)
        cp = (cp << 6) | (static_cast<unsigned char>(s[taken]) & 0x3F);
    const bool cut = taken < length;
    for (int missing = taken; missing < length; ++missing)
        cp <<= 6;
    return {cp, taken, cut};
}

// The most bytes utf8_encode writes.
constexpr int UTF8_MAX_BYTES = 4;

// Encodes one code point into `out` (room for UTF8_MAX_BYTES) and returns the bytes written,
// 1..4, chosen by value alone: below 0x80 one, below 0x800 two, below 0x10000 three, else
// four. Nothing is refused: surrogates pass, and above 0x1FFFFF the lead byte is 0xF0 with
// every bit above the low 18 ORed in, cut to eight bits.
inline int utf8_encode(uint32_t cp, char *out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// The offset of the first byte of s[0..n) that does not begin a well-formed UTF-8 form
// (overlong two-byte forms included), or n when every byte does.
inline size_t utf8_invalid_at(const char *s, size_t n) {
    for (size_t i = 0; i < n;) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3
                                      : (c & 0xF8) == 0xF0   ? 4 : 0;
        if (len == 0 || (len == 2 && c < 0xC2) || len > n - i)
            return i;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return i;
        i += len;
    }
    return n;
}

#endif
