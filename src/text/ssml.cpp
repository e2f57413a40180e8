// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/ssml.h"

#include "text/normalize.h"
#include "utf8.h"

#include <expat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace {

// Elements a document may nest; deeper is refused (a stack of frames per level).
constexpr size_t MAX_DEPTH = 256;

// The longest pause a break may ask for.
constexpr double MAX_BREAK_SECONDS = 60.0;

// Rates a prosody element may reach, after nesting.
constexpr double MIN_RATE = 0.25;
constexpr double MAX_RATE = 4.0;

// How much emphasis slows speech, and reduced emphasis speeds it.
constexpr double EMPHASIS_MODERATE = 0.9;
constexpr double EMPHASIS_STRONG = 0.8;
constexpr double EMPHASIS_REDUCED = 1.1;

struct keyword_value {
    const char *name;
    double value;
};

// Break strengths as seconds of pause.
constexpr keyword_value BREAK_STRENGTHS[] = {
    {"none", 0.0}, {"x-weak", 0.05}, {"weak", 0.1}, {"medium", 0.25}, {"strong", 0.5}, {"x-strong", 1.0},
};

constexpr keyword_value RATES[] = {
    {"x-slow", 0.5}, {"slow", 0.75}, {"medium", 1.0}, {"default", 1.0}, {"fast", 1.25}, {"x-fast", 1.6},
};

constexpr double SILENT = -std::numeric_limits<double>::infinity();
constexpr keyword_value VOLUMES[] = {
    {"silent", SILENT}, {"x-soft", -18.0}, {"soft", -9.0}, {"medium", 0.0},
    {"default", 0.0},   {"loud", 4.0},     {"x-loud", 8.0},
};

// English letter names, as the voice's phonemizer writes them.
constexpr const char *ENGLISH_LETTERS[26] = {
    "ˈeɪ", "bˈiː", "sˈiː", "dˈiː", "ˈiː", "ˈɛf", "dʒˈiː", "ˈeɪtʃ", "ˈaɪ", "dʒˈeɪ", "kˈeɪ", "ˈɛl", "ˈɛm",
    "ˈɛn", "ˈoʊ", "pˈiː", "kjˈuː", "ˈɑːɹ", "ˈɛs", "tˈiː", "jˈuː", "vˈiː", "dˈʌbəljˌuː", "ˈɛks", "wˈaɪ", "zˈiː",
};

bool find_keyword(const keyword_value *table, size_t n, const char *name, double *value) {
    for (size_t i = 0; i < n; ++i)
        if (std::strcmp(table[i].name, name) == 0) {
            *value = table[i].value;
            return true;
        }
    return false;
}

template <size_t N> bool find_keyword(const keyword_value (&table)[N], const char *name, double *value) {
    return find_keyword(table, N, name, value);
}

// A number that fills `text` from `from` up to a suffix (checked by the caller); false when
// there is no number there.
bool leading_number(const char *text, double *value, const char **rest) {
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || !std::isfinite(v))
        return false;
    *value = v;
    *rest = end;
    return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string trimmed(const char *s) {
    std::string out(s);
    while (!out.empty() && is_space(out.back()))
        out.pop_back();
    size_t b = 0;
    while (b < out.size() && is_space(out[b]))
        ++b;
    return out.substr(b);
}

// "500ms", "1.5s", "2" (seconds): false when it is none of these.
bool parse_duration(const char *text, double *seconds) {
    const std::string t = trimmed(text);
    double v = 0.0;
    const char *rest = nullptr;
    if (!leading_number(t.c_str(), &v, &rest) || v < 0.0)
        return false;
    if (std::strcmp(rest, "ms") == 0)
        v /= 1000.0;
    else if (std::strcmp(rest, "s") != 0 && *rest != '\0')
        return false;
    *seconds = v;
    return true;
}

// A prosody rate relative to the rate around it: a keyword, "150%", "+20%", "-10%", or a
// factor such as "1.5".
bool parse_rate(const char *text, double current, double *rate) {
    const std::string t = trimmed(text);
    double v = 0.0;
    if (find_keyword(RATES, t.c_str(), &v)) {
        *rate = current * v;
        return true;
    }
    const char *rest = nullptr;
    if (!leading_number(t.c_str(), &v, &rest))
        return false;
    const bool relative = t[0] == '+' || t[0] == '-';
    if (std::strcmp(rest, "%") == 0)
        v = relative ? 1.0 + v / 100.0 : v / 100.0;
    else if (*rest != '\0' || relative)
        return false;
    if (!(v > 0.0))
        return false;
    *rate = current * v;
    return true;
}

// A prosody volume: a keyword, "+6dB", "-3dB", or 0 to 100 (100 is the voice's own level).
bool parse_volume(const char *text, double current, double *gain_db) {
    const std::string t = trimmed(text);
    double v = 0.0;
    if (find_keyword(VOLUMES, t.c_str(), &v)) {
        *gain_db = current + v;
        return true;
    }
    const char *rest = nullptr;
    if (!leading_number(t.c_str(), &v, &rest))
        return false;
    if (std::strcmp(rest, "dB") == 0) {
        *gain_db = current + v;
        return true;
    }
    if (*rest != '\0' || t[0] == '+' || v < 0.0 || v > 100.0)
        return false;
    *gain_db = v == 0.0 ? SILENT : current + 20.0 * std::log10(v / 100.0);
    return true;
}

// The element's name without a namespace prefix.
const char *local_name(const char *name) {
    const char *colon = std::strrchr(name, ':');
    return colon != nullptr ? colon + 1 : name;
}

const char *attribute(const char **atts, const char *name) {
    for (size_t i = 0; atts[i] != nullptr; i += 2)
        if (std::strcmp(atts[i], name) == 0 || std::strcmp(local_name(atts[i]), name) == 0)
            return atts[i + 1];
    return nullptr;
}

// The language attribute: xml:lang proper (a bare "lang" counts on the lang element only).
const char *language_attribute(const char **atts) {
    for (size_t i = 0; atts[i] != nullptr; i += 2)
        if (std::strcmp(atts[i], "xml:lang") == 0)
            return atts[i + 1];
    return nullptr;
}

enum class capture { none, sub, phoneme, say_as, skip };

struct frame {
    std::string name;
    size_t settings = 0;
    capture what = capture::none;
    std::string value;  // sub: the alias; phoneme: the IPA; say-as: interpret-as
    size_t start = 0;   // the element's first byte
    // What a capturing element holds, with its document offsets.
    std::string text;
    std::vector<size_t> origin;
    std::vector<size_t> origin_end;
};

class ssml_reader {
  public:
    ssml_reader(const char *text, size_t length, const char *language,
                const ssml_speaker_lookup &speakers, ssml_document *doc)
        : src_(text), length_(length), language_(language != nullptr ? language : ""),
          speakers_(speakers), doc_(doc) {}

    bool run(std::string *error) {
        std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                           &XML_ParserFree);
        if (!parser) {
            *error = "SSML: out of memory for the parser";
            return false;
        }
        xp_ = parser.get();
        XML_SetUserData(xp_, this);
        XML_SetElementHandler(xp_, &ssml_reader::on_start, &ssml_reader::on_end);
        XML_SetCharacterDataHandler(xp_, &ssml_reader::on_text);
        XML_SetStartDoctypeDeclHandler(xp_, &ssml_reader::on_doctype);
        doc_->settings.assign(1, ssml_settings{});
        doc_->items.clear();
        if (length_ > static_cast<size_t>(std::numeric_limits<int>::max())) {
            *error = "SSML: the document is too long";
            return false;
        }
        const XML_Status status = XML_Parse(xp_, src_, static_cast<int>(length_), XML_TRUE);
        if (!error_.empty()) {
            *error = error_;
            return false;
        }
        if (status != XML_STATUS_OK) {
            *error = "SSML: " + std::string(XML_ErrorString(XML_GetErrorCode(xp_))) + position();
            return false;
        }
        return true;
    }

  private:
    static void on_start(void *user, const XML_Char *name, const XML_Char **atts) {
        static_cast<ssml_reader *>(user)->start(name, atts);
    }
    static void on_end(void *user, const XML_Char *name) { static_cast<ssml_reader *>(user)->end(name); }
    static void on_text(void *user, const XML_Char *s, int len) {
        static_cast<ssml_reader *>(user)->text(s, static_cast<size_t>(len));
    }
    static void on_doctype(void *user, const XML_Char *, const XML_Char *, const XML_Char *, int) {
        static_cast<ssml_reader *>(user)->fail("a document type declaration is not accepted");
    }

    std::string position() const {
        char where[96];
        std::snprintf(where, sizeof where, " at line %lu, column %lu (byte %lld)",
                      static_cast<unsigned long>(XML_GetCurrentLineNumber(xp_)),
                      static_cast<unsigned long>(XML_GetCurrentColumnNumber(xp_)) + 1,
                      static_cast<long long>(std::max<XML_Index>(XML_GetCurrentByteIndex(xp_), 0)));
        return where;
    }

    void fail(const std::string &what) {
        if (error_.empty())
            error_ = "SSML: " + what + position();
        XML_StopParser(xp_, XML_FALSE);
    }

    bool capturing() const {
        for (const frame &f : stack_)
            if (f.what != capture::none)
                return true;
        return false;
    }

    frame *capture_frame() {
        for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
            if (it->what != capture::none)
                return &*it;
        return nullptr;
    }

    size_t current_settings() const { return stack_.empty() ? 0 : stack_.back().settings; }

    size_t byte_index() const {
        const XML_Index i = XML_GetCurrentByteIndex(xp_);
        return i < 0 ? 0 : static_cast<size_t>(i);
    }

    // The run of text that new text of these settings goes on: the last item when it is one.
    ssml_item &text_item(size_t settings) {
        if (doc_->items.empty() || doc_->items.back().kind != ssml_kind::text ||
            doc_->items.back().settings != settings) {
            ssml_item item;
            item.kind = ssml_kind::text;
            item.settings = settings;
            doc_->items.push_back(std::move(item));
        }
        return doc_->items.back();
    }

    void add_text(const char *s, size_t n, size_t begin, size_t end, size_t settings) {
        ssml_item &item = text_item(settings);
        item.text.append(s, n);
        item.origin.insert(item.origin.end(), n, begin);
        item.origin_end.insert(item.origin_end.end(), n, end);
    }

    void add_phonemes(const std::string &ipa, size_t begin, size_t end, size_t settings) {
        ssml_item item;
        item.kind = ssml_kind::phonemes;
        item.text = ipa;
        item.begin = begin;
        item.end = end;
        item.settings = settings;
        doc_->items.push_back(std::move(item));
    }

    void add_boundary(ssml_kind kind, double seconds = 0.0) {
        ssml_item item;
        item.kind = kind;
        item.seconds = seconds;
        item.settings = current_settings();
        doc_->items.push_back(std::move(item));
    }

    void text(const char *s, size_t n) {
        if (!error_.empty())
            return;
        const size_t index = byte_index();
        const size_t count = static_cast<size_t>(std::max(XML_GetCurrentByteCount(xp_), 0));
        // Text as written maps byte for byte; an entity, CDATA's markup or a line end that
        // XML rewrote maps each of its bytes to the whole stretch it came from.
        const bool verbatim = count == n && index + n <= length_ && std::memcmp(src_ + index, s, n) == 0;
        frame *f = capture_frame();
        if (f != nullptr && f->what == capture::skip)
            return;
        for (size_t i = 0; i < n;) {
            const size_t b = verbatim ? index + i : index;
            const size_t e = verbatim ? index + i + 1 : index + count;
            if (f != nullptr) {
                f->text.push_back(s[i]);
                f->origin.push_back(b);
                f->origin_end.push_back(e);
            } else if (verbatim) {
                // Whole characters map to their own bytes.
                size_t len = 1;
                while (i + len < n && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80)
                    ++len;
                add_text(s + i, len, index + i, index + i + len, current_settings());
                i += len;
                continue;
            } else {
                add_text(s + i, 1, b, e, current_settings());
            }
            ++i;
        }
    }

    size_t settings_for(const char *name, const char **atts) {
        ssml_settings s = doc_->settings[current_settings()];
        const char *lang = language_attribute(atts);
        if (lang == nullptr && std::strcmp(name, "lang") == 0)
            lang = attribute(atts, "lang");
        if (lang != nullptr)
            s.language = trimmed(lang);
        if (std::strcmp(name, "prosody") == 0) {
            if (const char *rate = attribute(atts, "rate")) {
                if (!parse_rate(rate, s.rate, &s.rate)) {
                    fail("prosody rate \"" + std::string(rate) +
                         "\" is not a rate (x-slow to x-fast, a percentage or a factor)");
                    return 0;
                }
                s.rate = std::min(std::max(s.rate, MIN_RATE), MAX_RATE);
            }
            if (const char *volume = attribute(atts, "volume")) {
                if (!parse_volume(volume, s.gain_db, &s.gain_db)) {
                    fail("prosody volume \"" + std::string(volume) +
                         "\" is not a volume (silent to x-loud, decibels such as -6dB, or 0 to 100)");
                    return 0;
                }
            }
        } else if (std::strcmp(name, "emphasis") == 0) {
            const char *level = attribute(atts, "level");
            const std::string l = level != nullptr ? trimmed(level) : "moderate";
            if (l == "strong")
                s.rate *= EMPHASIS_STRONG;
            else if (l == "moderate")
                s.rate *= EMPHASIS_MODERATE;
            else if (l == "reduced")
                s.rate *= EMPHASIS_REDUCED;
            else if (l != "none") {
                fail("emphasis level \"" + l + "\" is not strong, moderate, reduced or none");
                return 0;
            }
        } else if (std::strcmp(name, "voice") == 0) {
            if (const char *voice_name = attribute(atts, "name")) {
                const int64_t speaker = speakers_ ? speakers_(trimmed(voice_name)) : -1;
                if (speaker >= 0)
                    s.speaker = speaker;
            }
            if (const char *language = attribute(atts, "language"))
                s.language = trimmed(language);
        }
        const ssml_settings &now = doc_->settings[current_settings()];
        if (s.language == now.language && s.same_sound(now))
            return current_settings();
        doc_->settings.push_back(s);
        return doc_->settings.size() - 1;
    }

    void start(const char *raw_name, const char **atts) {
        if (!error_.empty())
            return;
        const char *name = local_name(raw_name);
        if (stack_.empty() && std::strcmp(name, "speak") != 0) {
            fail("the document's root element is <" + std::string(raw_name) + ">, not <speak>");
            return;
        }
        if (stack_.size() >= MAX_DEPTH) {
            fail("elements nest deeper than " + std::to_string(MAX_DEPTH) + " levels");
            return;
        }
        frame f;
        f.name = name;
        f.start = byte_index();
        const bool inside_capture = capturing();
        f.settings = inside_capture ? current_settings() : settings_for(name, atts);
        if (!error_.empty())
            return;
        if (inside_capture) {
            stack_.push_back(std::move(f)); // nested in sub, phoneme or say-as: its text only
            return;
        }
        if (std::strcmp(name, "p") == 0 || std::strcmp(name, "s") == 0 ||
            std::strcmp(name, "paragraph") == 0 || std::strcmp(name, "sentence") == 0) {
            add_boundary(ssml_kind::sentence_end);
        } else if (std::strcmp(name, "break") == 0) {
            start_break(atts);
        } else if (std::strcmp(name, "mark") == 0) {
            const char *mark = attribute(atts, "name");
            if (mark == nullptr) {
                fail("a mark needs a name");
                return;
            }
            ssml_item &item = text_item(current_settings());
            item.marks.push_back({item.text.size(), mark});
        } else if (std::strcmp(name, "sub") == 0) {
            const char *alias = attribute(atts, "alias");
            if (alias == nullptr) {
                fail("a sub element needs an alias");
                return;
            }
            f.what = capture::sub;
            f.value = alias;
        } else if (std::strcmp(name, "phoneme") == 0) {
            const char *ph = attribute(atts, "ph");
            const char *alphabet = attribute(atts, "alphabet");
            if (ph == nullptr) {
                fail("a phoneme element needs ph");
                return;
            }
            // Another alphabet cannot be fed to the voice: its text is read instead.
            if (alphabet == nullptr || std::strcmp(alphabet, "ipa") == 0) {
                f.what = capture::phoneme;
                f.value = ph;
            }
        } else if (std::strcmp(name, "say-as") == 0) {
            const char *as = attribute(atts, "interpret-as");
            if (as == nullptr) {
                fail("a say-as element needs interpret-as");
                return;
            }
            f.what = capture::say_as;
            f.value = trimmed(as);
        } else if (std::strcmp(name, "desc") == 0) {
            f.what = capture::skip; // a description of audio, not for reading
        }
        stack_.push_back(std::move(f));
    }

    void start_break(const char **atts) {
        double seconds = 0.25;
        if (const char *time = attribute(atts, "time")) {
            if (!parse_duration(time, &seconds)) {
                fail("break time \"" + std::string(time) + "\" is not a duration such as 500ms or 1.5s");
                return;
            }
            if (seconds > MAX_BREAK_SECONDS) {
                fail("break time \"" + std::string(time) + "\" is longer than 60 s");
                return;
            }
        } else if (const char *strength = attribute(atts, "strength")) {
            if (!find_keyword(BREAK_STRENGTHS, trimmed(strength).c_str(), &seconds)) {
                fail("break strength \"" + std::string(strength) + "\" is not none, x-weak, weak, "
                     "medium, strong or x-strong");
                return;
            }
        }
        const char *strength = attribute(atts, "strength");
        const bool none = attribute(atts, "time") == nullptr && strength != nullptr &&
                          trimmed(strength) == "none";
        if (!none) // strength none: no boundary at all
            add_boundary(ssml_kind::pause, seconds);
    }

    void end(const char *) {
        if (!error_.empty() || stack_.empty())
            return;
        frame f = std::move(stack_.back());
        stack_.pop_back();
        const char *name = f.name.c_str();
        if (capturing())
            return; // nested in sub, phoneme or say-as: its text went to that element
        size_t begin = f.start;
        size_t stop = f.start;
        if (!f.origin.empty()) {
            begin = *std::min_element(f.origin.begin(), f.origin.end());
            stop = *std::max_element(f.origin_end.begin(), f.origin_end.end());
        }
        switch (f.what) {
        case capture::sub:
            add_text(" ", 1, begin, begin, f.settings);
            add_text(f.value.data(), f.value.size(), begin, stop, f.settings);
            add_text(" ", 1, stop, stop, f.settings);
            break;
        case capture::phoneme:
            add_phonemes(f.value, begin, stop, f.settings);
            break;
        case capture::say_as:
            say_as(f);
            break;
        case capture::none:
        case capture::skip:
            if (std::strcmp(name, "p") == 0 || std::strcmp(name, "s") == 0 ||
                std::strcmp(name, "paragraph") == 0 || std::strcmp(name, "sentence") == 0)
                add_boundary(ssml_kind::sentence_end);
            break;
        }
    }

    bool english() const {
        return std::strncmp(language_.c_str(), "en", 2) == 0 &&
               (language_.size() == 2 || language_[2] == '-' || language_[2] == '_');
    }

    // Each character of f's text, as spoken: a letter's name, a digit's word.
    void spell(const frame &f) {
        const std::string &t = f.text;
        for (size_t i = 0; i < t.size();) {
            size_t len = 1;
            while (i + len < t.size() && (static_cast<unsigned char>(t[i + len]) & 0xC0) == 0x80)
                ++len;
            const size_t b = f.origin[i];
            const size_t e = f.origin_end[i + len - 1];
            const unsigned char c = static_cast<unsigned char>(t[i]);
            if (std::isalpha(c) && english()) {
                add_phonemes(ENGLISH_LETTERS[std::tolower(c) - 'a'], b, e, f.settings);
            } else if (!is_space(static_cast<char>(c))) {
                add_text(t.data() + i, len, b, e, f.settings);
                add_text(" ", 1, e, e, f.settings);
            }
            i += len;
        }
    }

    // The digits of f's text one by one; with `groups`, other characters between them
    // become a short pause (as in a telephone number).
    void digits(const frame &f, bool groups) {
        const std::string &t = f.text;
        for (size_t i = 0; i < t.size(); ++i) {
            const char c = t[i];
            if (c >= '0' && c <= '9') {
                add_text(&c, 1, f.origin[i], f.origin_end[i], f.settings);
                add_text(" ", 1, f.origin_end[i], f.origin_end[i], f.settings);
            } else if (groups && c == '+' && english()) {
                add_text("plus ", 5, f.origin[i], f.origin_end[i], f.settings);
            } else if (groups && !is_space(c)) {
                add_text(", ", 2, f.origin[i], f.origin_end[i], f.settings);
            } else if (!groups) {
                add_text(&c, 1, f.origin[i], f.origin_end[i], f.settings);
            }
        }
    }

    void say_as(const frame &f) {
        const std::string &as = f.value;
        std::string digits_only;
        for (char c : f.text)
            if (c >= '0' && c <= '9')
                digits_only.push_back(c);
            else if (c != ',' && !is_space(c))
                digits_only.clear(), digits_only.push_back('x');
        const bool number = !digits_only.empty() && digits_only.find('x') == std::string::npos &&
                            digits_only.size() <= 18;
        if (as == "characters" || as == "spell-out" || as == "letters" || as == "verbatim") {
            spell(f);
        } else if (as == "digits") {
            digits(f, false);
        } else if (as == "telephone") {
            digits(f, true);
        } else if ((as == "cardinal" || as == "number" || as == "ordinal") && number && english() &&
                   !f.origin.empty()) {
            const uint64_t n = std::strtoull(digits_only.c_str(), nullptr, 10);
            const std::string words = as == "ordinal" ? text_english_ordinal(n) : text_english_cardinal(n);
            const size_t b = *std::min_element(f.origin.begin(), f.origin.end());
            const size_t e = *std::max_element(f.origin_end.begin(), f.origin_end.end());
            add_text(words.data(), words.size(), b, e, f.settings);
            add_text(" ", 1, e, e, f.settings);
        } else {
            // Dates, times and the rest: the front end reads them as it reads any text.
            for (size_t i = 0; i < f.text.size(); ++i)
                add_text(f.text.data() + i, 1, f.origin[i], f.origin_end[i], f.settings);
        }
    }

    const char *src_;
    size_t length_;
    std::string language_;
    const ssml_speaker_lookup &speakers_;
    ssml_document *doc_;
    XML_Parser xp_ = nullptr;
    std::vector<frame> stack_;
    std::string error_;
};

} // namespace

bool ssml_parse(const char *text, size_t length, const char *language,
                const ssml_speaker_lookup &speakers, ssml_document *out, std::string *error) {
    ssml_reader reader(text, length, language, speakers, out);
    return reader.run(error);
}
