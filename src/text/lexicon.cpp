// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/lexicon.h"

#include "log.h"
#include "utf8.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

std::string folded(const char *word, size_t length) {
    std::string key(word, length);
    for (char &c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return key;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// One line, without its newline, into *entry. Returns null, or why it cannot be read.
const char *parse_line(const std::string &line, text_lexicon_entry *entry) {
    size_t p = 0;
    while (p < line.size() && is_blank(line[p]))
        ++p;
    const size_t word_begin = p;
    while (p < line.size() && !is_blank(line[p]))
        ++p;
    entry->word = line.substr(word_begin, p - word_begin);
    if (entry->word.size() > TEXT_LEXICON_WORD_MAX)
        return "the word is longer than 100 bytes";
    while (p < line.size() && is_blank(line[p]))
        ++p;
    size_t end = line.size();
    while (end > p && is_blank(line[end - 1]))
        --end;
    if (p == end)
        return "the word has no pronunciation after it";
    const std::string said = line.substr(p, end - p);
    if (said.front() != '/') {
        entry->ipa = false;
        entry->respelling = said;
        return nullptr;
    }
    if (said.size() < 3 || said.back() != '/')
        return "IPA must stand between two slashes, as in /bɹˈɪmlɑːɹk/";
    entry->ipa = true;
    const std::string ipa = said.substr(1, said.size() - 2);
    for (size_t i = 0; i < ipa.size();) {
        const utf8_char ch = utf8_decode(ipa.c_str() + i);
        i += static_cast<size_t>(ch.length);
        entry->phonemes.push_back(ch.codepoint == '\t' ? ' ' : ch.codepoint);
    }
    return nullptr;
}

} // namespace

const text_lexicon_entry *text_lexicon::find(const char *word, size_t length) const {
    if (entries.empty() || length == 0 || length > TEXT_LEXICON_WORD_MAX)
        return nullptr;
    const auto it = entries.find(folded(word, length));
    return it == entries.end() ? nullptr : &it->second;
}

int text_lexicon_parse(const char *data, size_t length, const char *name, text_lexicon *lexicon) {
    if (const void *nul = std::memchr(data, '\0', length)) {
        log_error("Lexicon %s: a NUL byte at byte %zu", name,
                  static_cast<size_t>(static_cast<const char *>(nul) - data));
        return -1;
    }
    const size_t bad = utf8_invalid_at(data, length);
    if (bad < length) {
        log_error("Lexicon %s: invalid UTF-8 at byte %zu", name, bad);
        return -1;
    }
    std::unordered_map<std::string, text_lexicon_entry> read;
    size_t line_number = 0;
    for (size_t pos = 0; pos < length;) {
        const char *nl = static_cast<const char *>(std::memchr(data + pos, '\n', length - pos));
        const size_t end = nl != nullptr ? static_cast<size_t>(nl - data) : length;
        ++line_number;
        const std::string line(data + pos, end - pos);
        pos = end + 1;
        if (line.size() > TEXT_LEXICON_LINE_MAX) {
            log_error("Lexicon %s:%zu: the line is longer than %zu bytes", name, line_number,
                      TEXT_LEXICON_LINE_MAX);
            return -1;
        }
        size_t first = 0;
        while (first < line.size() && is_blank(line[first]))
            ++first;
        if (first == line.size() || line[first] == '#')
            continue;
        text_lexicon_entry entry;
        if (const char *why = parse_line(line, &entry)) {
            log_error("Lexicon %s:%zu: %s: %s", name, line_number, why, line.c_str());
            return -1;
        }
        entry.where = std::string(name) + ":" + std::to_string(line_number);
        read[folded(entry.word.data(), entry.word.size())] = std::move(entry);
    }
    for (auto &e : read)
        lexicon->entries[e.first] = std::move(e.second);
    return 0;
}

int text_lexicon_load(const char *path, bool missing_ok, text_lexicon *lexicon) {
    struct closer {
        void operator()(FILE *f) const { std::fclose(f); }
    };
    std::unique_ptr<FILE, closer> file(std::fopen(path, "rb"));
    if (!file) {
        const int err = errno;
        if (missing_ok && err == ENOENT)
            return 0;
        log_error("Cannot read the lexicon %s: %s", path, std::strerror(err));
        return -1;
    }
    std::string data;
    char buffer[8192];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
        data.append(buffer, got);
    if (std::ferror(file.get())) {
        log_error("Cannot read the lexicon %s: %s", path, std::strerror(errno));
        return -1;
    }
    return text_lexicon_parse(data.data(), data.size(), path, lexicon);
}

std::string text_lexicon_user_path() {
    const char *config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/')
        return std::string(config) + "/brimlark/lexicon";
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0')
        return std::string(home) + "/.config/brimlark/lexicon";
    return "";
}
