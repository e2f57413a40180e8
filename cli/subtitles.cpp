// SPDX-License-Identifier: GPL-3.0-or-later
#include "subtitles.h"

#include "replace_file.h"
#include "wav_header.h" // write_all

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size())
        return false;
    text.remove_prefix(text.size() - suffix.size());
    return std::equal(text.begin(), text.end(), suffix.begin(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
    });
}

void append_utf8(std::string *out, uint32_t cp) {
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xC0 | (cp >> 6));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out += static_cast<char>(0xE0 | (cp >> 12));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (cp >> 18));
        *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The character of the XML entity at the start of text ("&amp;", "&#233;", "&#xE9;") into
// *out, and the bytes it takes; 0 when there is none (a lone '&' stays as it is).
size_t read_entity(std::string_view text, std::string *out) {
    const size_t semicolon = text.find(';');
    if (semicolon == std::string_view::npos || semicolon < 2 || semicolon > 10)
        return 0;
    const std::string_view name = text.substr(1, semicolon - 1);
    static const struct {
        const char *name;
        char c;
    } kNamed[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto &entity : kNamed)
        if (name == entity.name) {
            *out += entity.c;
            return semicolon + 1;
        }
    if (name[0] != '#')
        return 0;
    const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
    const std::string digits(name.substr(hex ? 2 : 1));
    if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
                              std::string::npos)
        return 0;
    const unsigned long cp = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    append_utf8(out, static_cast<uint32_t>(cp));
    return semicolon + 1;
}

// The element's name of a tag ("<break time='1s'/>", "</s>"): "break", "s".
std::string_view tag_name(std::string_view tag) {
    const size_t at = tag.find_first_not_of("</");
    if (at == std::string_view::npos)
        return {};
    const size_t end = tag.find_first_of(" \t\r\n/>", at);
    return tag.substr(at, end == std::string_view::npos ? end : end - at);
}

// Elements that separate words where they stand; the others sit inside a word's run.
bool separates_words(std::string_view tag) {
    const std::string_view name = tag_name(tag);
    return name == "break" || name == "s" || name == "p" || name == "speak";
}

// Whether what lies between two pieces of speech parts sentences: a blank line, or an
// SSML s or p (a break is a pause within its sentence).
bool separates_sentences(std::string_view gap, bool ssml) {
    for (size_t i = 0; i < gap.size(); ++i) {
        if (gap[i] == '\n') {
            const size_t next = gap.find_first_not_of(" \t\r", i + 1);
            if (next != std::string_view::npos && gap[next] == '\n')
                return true;
        } else if (ssml && gap[i] == '<') {
            const std::string_view name = tag_name(gap.substr(i, gap.find('>', i) - i));
            if (name == "s" || name == "p")
                return true;
        }
    }
    return false;
}

// Whether a cue's text ends as a sentence does: ". ! ? …" (or the CJK ones), closing
// quotes and brackets after them allowed.
bool ends_sentence(std::string_view text) {
    static const std::string_view kClosers[] = {"\"", "'", ")", "]", "\u201D", "\u2019", "\u00BB"};
    static const std::string_view kEnds[] = {".", "!", "?", "\u2026", "\u3002", "\uFF01", "\uFF1F"};
    auto strip = [&](std::string_view suffix) {
        if (text.size() < suffix.size() || text.substr(text.size() - suffix.size()) != suffix)
            return false;
        text.remove_suffix(suffix.size());
        return true;
    };
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (std::string_view closer : kClosers)
            stripped = stripped || strip(closer);
    }
    for (std::string_view end : kEnds)
        if (strip(end))
            return true;
    return false;
}

// The text of SSML markup as read: tags and comments left out (a break, s or p as a space),
// CDATA's content kept, entities read.
std::string ssml_text(std::string_view source) {
    std::string out;
    for (size_t i = 0; i < source.size();) {
        const std::string_view rest = source.substr(i);
        if (rest.substr(0, 9) == "<![CDATA[") {
            const size_t end = rest.find("]]>");
            out += rest.substr(9, end == std::string_view::npos ? end : end - 9);
            i = end == std::string_view::npos ? source.size() : i + end + 3;
        } else if (rest.substr(0, 4) == "<!--") {
            const size_t end = rest.find("-->");
            i = end == std::string_view::npos ? source.size() : i + end + 3;
        } else if (rest[0] == '<') {
            const size_t end = rest.find('>');
            if (end == std::string_view::npos) // a cut tag at the end of the substring
                break;
            if (separates_words(rest.substr(0, end)))
                out += ' ';
            i += end + 1;
        } else if (rest[0] == '&') {
            const size_t taken = read_entity(rest, &out);
            if (taken == 0)
                out += '&';
            i += std::max<size_t>(taken, 1);
        } else {
            out += rest[0];
            ++i;
        }
    }
    return out;
}

// Milliseconds of a sample position, rounded.
uint64_t milliseconds(uint64_t samples, int32_t rate) {
    if (rate <= 0)
        return 0;
    return (samples * 1000 + static_cast<uint64_t>(rate) / 2) / static_cast<uint64_t>(rate);
}

// Seconds of a sample position to the microsecond, as JSON shows it.
double seconds(uint64_t samples, int32_t rate) {
    if (rate <= 0)
        return 0;
    return std::round(static_cast<double>(samples) * 1e6 / rate) / 1e6;
}

class file_writer final : public timing_writer {
  public:
    file_writer(timing_format format, cue_unit unit, spoken_text text)
        : format_(format), unit_(unit), text_(text.document), prefix_(text.prefix),
          ssml_(text.ssml) {}

    ~file_writer() override { discard(); }

    bool open(const std::string &path, bool sweep) {
        path_ = path;
        if (replace_.begin(path.c_str(), sweep)) {
            fd_ = replace_.fd();
        } else {
            // A FIFO, a device, a file that cannot be replaced: written as the cues come.
            fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd_ < 0) {
                error_ = "cannot create " + path + ": " + std::strerror(errno);
                return false;
            }
        }
        return write(format_ == timing_format::webvtt ? "WEBVTT\n\n" : "");
    }

    bool add(const brimlark_chunk &chunk) override {
        std::string out;
        if (format_ == timing_format::json_lines)
            add_json_lines(chunk, &out);
        else if (unit_ == cue_unit::sentence)
            add_sentence_piece(chunk, &out);
        else
            for (size_t k = 0; chunk.words != nullptr && k < chunk.word_count; ++k) {
                const brimlark_word &w = chunk.words[k];
                // The words of one number or abbreviation read out all span what was
                // written: one cue shows it for as long as they are said.
                size_t last = k;
                while (last + 1 < chunk.word_count &&
                       chunk.words[last + 1].text_offset == w.text_offset &&
                       chunk.words[last + 1].text_length == w.text_length)
                    ++last;
                const brimlark_word &end = chunk.words[last];
                add_cue(w.text_offset, w.text_length, chunk.stream_offset + w.sample_offset,
                        chunk.stream_offset + end.sample_offset + end.sample_count,
                        chunk.sample_rate, &out);
                k = last;
            }
        return write(out);
    }

    bool finish() override {
        if (fd_ < 0)
            return error_.empty();
        std::string last;
        end_sentence(&last);
        if (!write(last))
            return false;
        if (!replace_.active()) {
            const bool closed = ::close(fd_) == 0;
            fd_ = -1;
            if (!closed)
                error_ = "cannot write " + path_ + ": " + std::strerror(errno);
            return closed;
        }
        fd_ = -1;
        if (const int err = replace_.commit(true); err != 0) {
            error_ = "cannot replace " + path_ + ": " + std::strerror(err);
            return false;
        }
        return true;
    }

    void discard() override {
        if (replace_.active())
            replace_.discard();
        else if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    const std::string &error() const override { return error_; }

  private:
    bool write(const std::string &bytes) {
        if (fd_ < 0)
            return false;
        if (const int err = write_all(fd_, bytes.data(), bytes.size()); err != 0) {
            error_ = "cannot write " + path_ + ": " + std::strerror(err);
            return false;
        }
        return true;
    }

    // The caller's bytes [offset, offset + length), clipped to the text.
    std::string_view source(size_t offset, size_t length) const {
        if (offset >= text_.size())
            return {};
        return text_.substr(offset, std::min(length, text_.size() - offset));
    }

    void add_cue(size_t offset, size_t length, uint64_t start, uint64_t end, int32_t rate,
                 std::string *out) {
        const std::string text = cue_text(source(offset, length), ssml_, format_);
        if (text.empty())
            return;
        const uint64_t from = milliseconds(start, rate);
        // A cue ends after it starts, however short its word.
        const uint64_t to = std::max(milliseconds(end, rate), from + 1);
        if (format_ == timing_format::srt)
            *out += std::to_string(++cues_) + "\n";
        *out += cue_time(from, format_) + " --> " + cue_time(to, format_) + "\n" + text + "\n\n";
    }

    // A sentence that the library gave in several chunks (around SSML emphasis or prosody,
    // at a clause silence, cut for being too long for one inference) is one cue, written
    // once the sentence ends.
    void add_sentence_piece(const brimlark_chunk &chunk, std::string *out) {
        if (chunk.text_length == 0) // silence alone: a break, marks
            return;
        const size_t begin = chunk.text_offset;
        const size_t gap = begin > sentence_.end ? begin - sentence_.end : 0;
        if (sentence_.open && separates_sentences(source(sentence_.end, gap), ssml_))
            end_sentence(out);
        if (!sentence_.open)
            sentence_ = {true, begin, begin, chunk.stream_offset + chunk.silence_count, 0,
                         chunk.sample_rate};
        sentence_.end = std::max(sentence_.end, begin + chunk.text_length);
        sentence_.stop = chunk.stream_offset + chunk.sample_count;
        if (ends_sentence(cue_text(source(sentence_.begin, sentence_.end - sentence_.begin), ssml_,
                                   timing_format::srt)))
            end_sentence(out);
    }

    void end_sentence(std::string *out) {
        if (!sentence_.open)
            return;
        sentence_.open = false;
        add_cue(sentence_.begin, sentence_.end - sentence_.begin, sentence_.start, sentence_.stop,
                sentence_.rate, out);
    }

    void add_json_lines(const brimlark_chunk &chunk, std::string *out) const {
        // Marks and words in the order reached: a mark comes before the word at its sample.
        using json = nlohmann::ordered_json;
        const auto add_line = [out](const json &line) {
            *out += line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        };
        const int32_t rate = chunk.sample_rate;
        size_t m = 0;
        const auto marks_before = [&](size_t sample) {
            for (; chunk.marks != nullptr && m < chunk.mark_count &&
                   chunk.marks[m].sample_offset <= sample;
                 ++m) {
                const brimlark_mark &mark = chunk.marks[m];
                add_line({{"mark", mark.name != nullptr ? mark.name : ""},
                          {"start", seconds(chunk.stream_offset + mark.sample_offset, rate)}});
            }
        };
        for (size_t k = 0; chunk.words != nullptr && k < chunk.word_count; ++k) {
            const brimlark_word &w = chunk.words[k];
            marks_before(w.sample_offset);
            const uint64_t start = chunk.stream_offset + w.sample_offset;
            add_line({{"word", std::string(source(w.text_offset, w.text_length))},
                      {"text_offset", w.text_offset - std::min(w.text_offset, prefix_)},
                      {"text_length", w.text_length},
                      {"start", seconds(start, rate)},
                      {"end", seconds(start + w.sample_count, rate)}});
        }
        marks_before(SIZE_MAX);
    }

    timing_format format_;
    cue_unit unit_;
    std::string_view text_;
    size_t prefix_; // bytes of text_ before the caller's text
    bool ssml_;
    std::string path_;
    replace_file replace_;
    int fd_ = -1;
    long cues_ = 0; // numbered from 1 in SRT
    struct {
        bool open;
        size_t begin, end;    // bytes of the text
        uint64_t start, stop; // samples of the speech
        int32_t rate;
    } sentence_{}; // the sentence whose cue is being gathered
    std::string error_;
};

} // namespace

std::optional<timing_format> subtitle_format_from_path(std::string_view path) {
    if (ends_with_ignoring_case(path, ".vtt"))
        return timing_format::webvtt;
    if (ends_with_ignoring_case(path, ".srt"))
        return timing_format::srt;
    return std::nullopt;
}

std::string cue_time(uint64_t ms, timing_format format) {
    char text[48];
    std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu%c%03llu",
                  static_cast<unsigned long long>(ms / 3600000),
                  static_cast<unsigned long long>(ms / 60000 % 60),
                  static_cast<unsigned long long>(ms / 1000 % 60),
                  format == timing_format::srt ? ',' : '.',
                  static_cast<unsigned long long>(ms % 1000));
    return text;
}

std::string cue_text(std::string_view source, bool ssml, timing_format format) {
    const std::string read = ssml ? ssml_text(source) : std::string(source);
    std::string out;
    bool space = false;
    for (const char c : read) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
            space = !out.empty();
            continue;
        }
        if (space)
            out += ' ';
        space = false;
        // A WebVTT cue's text is markup of its own: "<", "&" and the ">" of "-->" escaped.
        if (format == timing_format::webvtt && (c == '&' || c == '<' || c == '>'))
            out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&gt;";
        else
            out += c;
    }
    return out;
}

std::unique_ptr<timing_writer> timing_writer_to_file(const std::string &path,
                                                     timing_format format, cue_unit unit,
                                                     spoken_text text, std::string *error,
                                                     bool sweep) {
    auto writer = std::make_unique<file_writer>(format, unit, text);
    if (!writer->open(path, sweep)) {
        *error = writer->error();
        return nullptr;
    }
    return writer;
}
