// SPDX-License-Identifier: GPL-3.0-or-later
#include "text.h"

#include "names.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Which signs each punctuation mode names; "all" names every sign above.
constexpr const char *kSomeSigns = "#$%&*+/<=>@\\^_|~`";
constexpr const char *kMostSigns = "#$%&*+/<=>@\\^_|~`\"()[]{}'-";
// Signs that end or split a clause: named and kept, so that the pause stays.
constexpr const char *kClauseSigns = ".,;:!?";

bool is_english(const std::string &language) {
    return language.empty() || language.compare(0, 2, "en") == 0 ||
           language.compare(0, 2, "EN") == 0;
}

bool named_in_mode(char c, const std::string &mode) {
    if (!sign_name(c, "en"))
        return false;
    if (mode == "all")
        return true;
    if (mode == "most")
        return std::strchr(kMostSigns, c) != nullptr;
    if (mode == "some")
        return std::strchr(kSomeSigns, c) != nullptr;
    return false;
}

// The length of the UTF-8 sequence that starts with b (1 for a stray byte).
size_t utf8_length(unsigned char b) {
    if (b >= 0xF0 && b < 0xF8)
        return 4;
    if (b >= 0xE0)
        return 3;
    if (b >= 0xC0)
        return 2;
    return 1;
}

bool is_upper_ascii(const std::string &ch) { return ch.size() == 1 && ch[0] >= 'A' && ch[0] <= 'Z'; }

std::string spelt(const std::string &ch) {
    return "<say-as interpret-as=\"characters\">" + xml_escape(ch) + "</say-as>";
}

std::string tone_mark() { return std::string("<mark name=\"") + kToneMark + "\"/>"; }

// A capital's announcement before it, as cap_let asks.
std::string capital_prefix(const std::string &ch, const text_options &o) {
    if (!is_upper_ascii(ch))
        return "";
    if (o.cap_let == "icon")
        return tone_mark();
    if (o.cap_let == "spell")
        return "cap ";
    return "";
}

// One character on its own: a sign by name (English) or spelt, a letter with its capital
// announcement.
std::string one_character(const std::string &ch, const text_options &o) {
    if (ch.size() == 1)
        if (const char *name = sign_name(ch[0], o.language))
            return xml_escape(name);
    return capital_prefix(ch, o) + spelt(ch);
}

// Decodes the five XML entities and numeric references; anything else is kept as written.
std::string decode_entities(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out.push_back(text[i]);
            continue;
        }
        const size_t semi = text.find(';', i);
        if (semi == std::string::npos || semi - i > 12) {
            out.push_back('&');
            continue;
        }
        const std::string name = text.substr(i + 1, semi - i - 1);
        std::string decoded;
        if (name == "amp")
            decoded = "&";
        else if (name == "lt")
            decoded = "<";
        else if (name == "gt")
            decoded = ">";
        else if (name == "quot")
            decoded = "\"";
        else if (name == "apos")
            decoded = "'";
        else if (name.size() > 1 && name[0] == '#') {
            char *end = nullptr;
            const bool hex = name[1] == 'x' || name[1] == 'X';
            const unsigned long cp = std::strtoul(name.c_str() + (hex ? 2 : 1), &end, hex ? 16 : 10);
            if (*end == '\0' && cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
                if (cp < 0x80) {
                    decoded.push_back(static_cast<char>(cp));
                } else if (cp < 0x800) {
                    decoded.push_back(static_cast<char>(0xC0 | (cp >> 6)));
                    decoded.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                } else if (cp < 0x10000) {
                    decoded.push_back(static_cast<char>(0xE0 | (cp >> 12)));
                    decoded.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                    decoded.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                } else {
                    decoded.push_back(static_cast<char>(0xF0 | (cp >> 18)));
                    decoded.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
                    decoded.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                    decoded.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                }
            }
        }
        if (decoded.empty()) {
            out.push_back('&');
            continue;
        }
        out += decoded;
        i = semi;
    }
    return out;
}

// A text run (entities decoded) with the options applied, as SSML.
std::string transform_run(const std::string &text, const text_options &o) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t n = std::min(utf8_length(static_cast<unsigned char>(text[i])), text.size() - i);
        const std::string ch = text.substr(i, n);
        i += n;
        const char c = n == 1 ? ch[0] : '\0';
        if (o.spelling) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                out.push_back(' ');
                continue;
            }
            out += " " + one_character(ch, o) + " ";
            continue;
        }
        if (named_in_mode(c, o.punctuation)) {
            // The language's name, else the phonemizer's spelling.
            const char *name = sign_name(c, o.language);
            out += " " + (name ? xml_escape(name) : spelt(ch));
            if (std::strchr(kClauseSigns, c))
                out += xml_escape(ch);
            out.push_back(' ');
            continue;
        }
        out += xml_escape(ch);
    }
    return out;
}

// Splits SSML into tags (from '<' to its '>', quotes respected) and the text between.
struct piece {
    bool is_tag;
    std::string text;
};

bool split_markup(const std::string &ssml, std::vector<piece> *pieces) {
    size_t i = 0;
    while (i < ssml.size()) {
        if (ssml[i] != '<') {
            const size_t next = std::min(ssml.find('<', i), ssml.size());
            pieces->push_back({false, ssml.substr(i, next - i)});
            i = next;
            continue;
        }
        size_t end;
        if (ssml.compare(i, 4, "<!--") == 0) {
            end = ssml.find("-->", i + 4);
            if (end == std::string::npos)
                return false;
            end += 2;
        } else if (ssml.compare(i, 9, "<![CDATA[") == 0) {
            end = ssml.find("]]>", i + 9);
            if (end == std::string::npos)
                return false;
            // CDATA is text: escaped here so that the rest sees plain text.
            pieces->push_back({false, xml_escape(ssml.substr(i + 9, end - i - 9))});
            i = end + 3;
            continue;
        } else {
            char quote = 0;
            end = i + 1;
            for (; end < ssml.size(); ++end) {
                const char c = ssml[end];
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                } else if (c == '<') {
                    return false;
                }
            }
            if (end >= ssml.size())
                return false;
        }
        pieces->push_back({true, ssml.substr(i, end - i + 1)});
        i = end + 1;
    }
    return true;
}

bool has_root(const std::vector<piece> &pieces) {
    for (const piece &p : pieces) {
        if (p.is_tag && (p.text.compare(0, 2, "<?") == 0 || p.text.compare(0, 2, "<!") == 0))
            continue; // an XML declaration or a comment before the root
        if (p.is_tag) {
            // <speak>, <speak xmlns=...>, <speak/>; not <speaker> nor <speak?...>.
            const char next = p.text.size() > 6 ? p.text[6] : '\0';
            return p.text.compare(0, 6, "<speak") == 0 &&
                   (next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\n' || next == '\r');
        }
        if (p.text.find_first_not_of(" \t\r\n") != std::string::npos)
            return false;
    }
    return false;
}

} // namespace

std::string valid_utf8(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        size_t n = 0;
        uint32_t cp = 0;
        if (b >= 0x01 && b < 0x80) {
            n = 1;
            cp = b;
        } else if (b >= 0xC2 && b < 0xE0) {
            n = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b < 0xF0) {
            n = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b < 0xF5) {
            n = 4;
            cp = b & 0x07;
        }
        bool ok = n > 0 && i + n <= text.size();
        for (size_t k = 1; ok && k < n; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            ok = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8 either.
        ok = ok && !(n == 3 && cp < 0x800) && !(n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
             !(cp >= 0xD800 && cp <= 0xDFFF);
        if (ok) {
            out.append(text, i, n);
            i += n;
        } else {
            out.push_back(' ');
            ++i;
        }
    }
    return out;
}

std::string xml_escape(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string prepare_message(const std::string &ssml, const text_options &options) {
    std::vector<piece> pieces;
    if (!split_markup(ssml, &pieces)) {
        // Unreadable markup: its text, tags removed, as plain SSML text.
        return "<speak>" + transform_run(strip_markup(ssml), options) + "</speak>";
    }
    const bool plain = options.punctuation == "none" && !options.spelling;
    std::string out;
    for (const piece &p : pieces)
        out += p.is_tag || plain ? p.text : transform_run(decode_entities(p.text), options);
    if (!has_root(pieces))
        out = "<speak>" + out + "</speak>";
    return out;
}

std::string char_message(const std::string &character, const text_options &options) {
    if (character == "space" || character == " ")
        return "<speak>" + xml_escape(key_name("space", options.language)) + "</speak>";
    return "<speak>" + one_character(character, options) + "</speak>";
}

std::string key_message(const std::string &key, const text_options &options) {
    // Modifiers come first, joined by '_': "control_alt_delete". A lone "_" is the key.
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < key.size()) {
        size_t end = key.find('_', start);
        if (end == start) {
            end = key.find('_', start + 1);
        }
        end = std::min(end, key.size());
        parts.push_back(key.substr(start, end - start));
        start = end + 1;
    }
    if (parts.empty())
        return "<speak></speak>";
    std::string out;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const char *name = key_name(parts[i], options.language);
        out += xml_escape(name ? name : parts[i]) + " ";
    }
    const std::string &last = parts.back();
    const bool english = is_english(options.language);
    if (last.size() == 1 || (utf8_length(static_cast<unsigned char>(last[0])) == last.size())) {
        out += one_character(last, options);
    } else if (last.compare(0, 3, "kp-") == 0 && last.size() == 4 && last[3] >= '0' && last[3] <= '9') {
        out += (english ? "keypad " : "") + spelt(last.substr(3));
    } else if (last.size() >= 2 && last[0] == 'f' && last.find_first_not_of("0123456789", 1) == std::string::npos) {
        out += spelt("F") + " " + last.substr(1);
    } else {
        const char *known = key_name(last, options.language);
        std::string name = known ? known : "";
        if (name.empty()) {
            name = last;
            for (char &c : name)
                if (c == '-')
                    c = ' ';
        }
        out += xml_escape(name);
    }
    return "<speak>" + out + "</speak>";
}

std::string strip_markup(const std::string &ssml) {
    std::string text;
    size_t i = 0;
    while (i < ssml.size()) {
        if (ssml[i] != '<') {
            const size_t next = std::min(ssml.find('<', i), ssml.size());
            text += decode_entities(ssml.substr(i, next - i));
            i = next;
            continue;
        }
        if (ssml.compare(i, 9, "<![CDATA[") == 0) {
            const size_t end = ssml.find("]]>", i + 9);
            if (end == std::string::npos)
                break;
            text += ssml.substr(i + 9, end - i - 9);
            i = end + 3;
            continue;
        }
        const size_t end = ssml.compare(i, 4, "<!--") == 0 ? ssml.find("-->", i) : ssml.find('>', i);
        if (end == std::string::npos)
            break; // an unclosed tag: the rest is markup, never spoken
        // A tag between two words still separates them.
        text.push_back(' ');
        i = end + (ssml.compare(i, 4, "<!--") == 0 ? 3 : 1);
    }
    return text;
}
