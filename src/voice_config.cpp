// SPDX-License-Identifier: GPL-3.0-or-later
#include "voice_config.h"

#include "raii.h"

#include "log.h"

#include "utf8.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace config_reader {
namespace {

// Name and key buffers: longer names are cut to fit.
constexpr size_t TOP_NAME_SIZE = 128;
constexpr size_t SECTION_NAME_SIZE = 64;
constexpr size_t MAP_KEY_SIZE = 16;
constexpr int UNICODE_ESCAPE_DIGITS = 4;

// JSON whitespace only: vertical tab and form feed are not.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }


bool ends_bare_value(char c) {
    return c == '\0' || c == ',' || c == ']' || c == '}' || is_c_space(c);
}

const char *skip_ws(const char *p) {
    while (is_json_space(*p))
        ++p;
    return p;
}

// Whitespace, an optional colon, whitespace.
const char *skip_colon(const char *p) {
    p = skip_ws(p);
    if (*p == ':')
        ++p;
    return skip_ws(p);
}

const char *skip_bare(const char *p) {
    while (!ends_bare_value(*p))
        ++p;
    return p;
}

// Numbers in the file always use a decimal point, whatever locale the host has set.
float c_locale_strtof(const char *p) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (c_locale == static_cast<locale_t>(0))
        return std::strtof(p, nullptr);
    return strtof_l(p, nullptr, c_locale);
}

// Appends one encoded character only if all its bytes fit, so no form is ever cut in two.
void put_bytes(char *out, size_t capacity, size_t &length, const char *bytes, size_t n) {
    if (out == nullptr || capacity == 0 || length + n > capacity - 1)
        return;
    for (size_t i = 0; i < n; ++i)
        out[length++] = bytes[i];
    out[length] = '\0';
}

void put_char(char *out, size_t capacity, size_t &length, char c) {
    put_bytes(out, capacity, length, &c, 1);
}

// \u and the next four characters, whatever they are (fewer at the end of the text).
// Returns the position after them.
const char *read_unicode_escape(const char *p, char *out, size_t capacity, size_t &length) {
    char digits[UNICODE_ESCAPE_DIGITS + 1] = {};
    int taken = 0;
    while (taken < UNICODE_ESCAPE_DIGITS && p[taken] != '\0') {
        digits[taken] = p[taken];
        ++taken;
    }
    const unsigned long value = std::strtoul(digits, nullptr, 16);
    // A minus sign among the four makes strtoul wrap; the low 16 bits keep the form valid
    // and at most three bytes long.
    char bytes[UTF8_MAX_BYTES];
    const int n = utf8_encode(static_cast<uint32_t>(value & 0xFFFF), bytes);
    put_bytes(out, capacity, length, bytes, static_cast<size_t>(n));
    return p + taken;
}

const char *skip_nested(const char *p, int depth);

const char *skip_object(const char *p, int depth) {
    if (depth >= MAX_SKIP_DEPTH)
        return nullptr;
    p = skip_ws(p + 1);
    if (*p == '\0')
        return p;
    if (*p == '}')
        return p + 1;
    for (;;) {
        p = parse_string(skip_ws(p), nullptr, 0);
        if (p == nullptr)
            return nullptr;
        p = skip_nested(skip_colon(p), depth + 1);
        if (p == nullptr)
            return nullptr;
        p = skip_ws(p);
        if (*p == '\0')
            return p;
        if (*p == '}')
            return p + 1;
        if (*p == ',') {
            ++p;
            if (*p == '\0')
                return p;
        }
    }
}

const char *skip_array(const char *p, int depth) {
    if (depth >= MAX_SKIP_DEPTH)
        return nullptr;
    p = skip_ws(p + 1);
    if (*p == '\0')
        return p;
    if (*p == ']')
        return p + 1;
    for (;;) {
        const char *element = skip_ws(p);
        p = skip_nested(element, depth + 1);
        if (p == nullptr)
            return nullptr;
        p = skip_ws(p);
        if (*p == '\0')
            return p;
        if (*p == ']')
            return p + 1;
        if (*p == ',') {
            ++p;
            if (*p == '\0')
                return p;
            continue;
        }
        // Nothing consumed here (a "}", a vertical tab, a form feed): reading it again
        // would never end, so the array ends at this place and the caller goes on from it.
        if (p == element)
            return p;
    }
}

const char *skip_nested(const char *p, int depth) {
    p = skip_ws(p);
    switch (*p) {
    case '\0':
        return p;
    case '"':
        return parse_string(p, nullptr, 0);
    case '{':
        return skip_object(p, depth);
    case '[':
        return skip_array(p, depth);
    default:
        return skip_bare(p);
    }
}

// The "audio" section's sample rate: the low 32 bits of a base-10 long. Never fails.
const char *parse_sample_rate(const char *p, int32_t *out) {
    p = skip_ws(p);
    const long value = std::strtol(p, nullptr, 10);
    *out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(value)));
    return skip_bare(p);
}

enum class section { espeak, inference, audio };

// The members of "espeak", "inference" and "audio" that the reader takes.
struct section_member {
    section in;
    const char *name;
    const char *(*read)(const char *p, voice_config *cfg);
};

const section_member SECTION_MEMBERS[] = {
    {section::espeak, "voice",
     [](const char *p, voice_config *cfg) { return parse_string(p, cfg->voice, sizeof cfg->voice); }},
    {section::inference, "noise_scale",
     [](const char *p, voice_config *cfg) { return parse_float(p, &cfg->noise_scale); }},
    {section::inference, "length_scale",
     [](const char *p, voice_config *cfg) { return parse_float(p, &cfg->length_scale); }},
    {section::inference, "noise_w",
     [](const char *p, voice_config *cfg) { return parse_float(p, &cfg->noise_w); }},
    {section::audio, "sample_rate",
     [](const char *p, voice_config *cfg) { return parse_sample_rate(p, &cfg->sample_rate); }},
};

// One member of a section; null ends the whole read.
const char *read_section_member(section s, const char *name, const char *p, voice_config *cfg) {
    for (const section_member &m : SECTION_MEMBERS)
        if (m.in == s && std::strcmp(name, m.name) == 0)
            return m.read(p, cfg);
    return skip_value(p);
}

// The members of a section, from its "{" to after its "}", each handed to member(name,
// position after the colon), which returns the position after the value or null. Null
// (the text ended inside the section, or a member failed) ends the whole read.
template <size_t NameSize, typename Member> const char *walk_section(const char *p, Member &&member) {
    p = p + 1;
    for (;;) {
        p = skip_ws(p);
        if (*p == '\0')
            return nullptr;
        if (*p == '}')
            return p + 1;
        char name[NameSize] = {};
        p = parse_string(p, name, sizeof name);
        if (p == nullptr)
            return nullptr;
        p = member(static_cast<const char *>(name), skip_colon(p));
        if (p == nullptr)
            return nullptr;
        p = skip_ws(p);
        if (*p == ',')
            ++p;
    }
}

const char *read_section(section s, const char *p, voice_config *cfg,
                         voice_metadata *meta = nullptr) {
    return walk_section<SECTION_NAME_SIZE>(p, [&](const char *name, const char *value) {
        if (meta != nullptr && s == section::audio && std::strcmp(name, "hop_length") == 0) {
            const long long hop = std::strtoll(value, nullptr, 10);
            meta->hop_length = hop > 0 && hop <= (1 << 20) ? hop : 0;
            return skip_value(value);
        }
        return read_section_member(s, name, value, cfg);
    });
}

// The ids of one map entry, from after its "[" to after its "]" or the end of the text.
// Elements run to the next "," or "]" whatever they hold; only a leading number counts.
const char *read_id_array(const char *p, phoneme_id_entry *entry) {
    p = skip_ws(p);
    if (*p == ']')
        return p + 1;
    if (*p == '\0')
        return p;
    for (;;) {
        p = skip_ws(p);
        if (entry->num_ids < MAX_IDS_PER_PHONEME)
            entry->ids[entry->num_ids++] = std::strtoll(p, nullptr, 10);
        while (*p != '\0' && *p != ',' && *p != ']')
            ++p;
        if (*p == '\0')
            return p;
        if (*p == ']')
            return p + 1;
        ++p;
        if (*p == '\0')
            return p;
    }
}

// From the map's "{" to after its "}"; null ends the whole read.
const char *read_phoneme_id_map(const char *p, voice_config *cfg) {
    return walk_section<MAP_KEY_SIZE>(p, [&](const char *key, const char *value) -> const char * {
        if (cfg->num_phonemes >= MAX_PHONEME_ENTRIES)
            return skip_value(value);
        phoneme_id_entry *entry = &cfg->phoneme_id_map[cfg->num_phonemes];
        entry->codepoint = utf8_decode(key).codepoint; // an empty key gives 0
        entry->num_ids = 0;
        value = skip_ws(value);
        ++cfg->num_phonemes;
        if (*value != '[')
            return nullptr;
        return read_id_array(value + 1, entry);
    });
}

// Longest speaker name and language code kept; longer ones are cut.
constexpr size_t META_STRING_SIZE = 256;

// "speaker_id_map": names to numbers.
const char *read_speaker_map(const char *p, voice_metadata *meta) {
    return walk_section<META_STRING_SIZE>(p, [&](const char *name, const char *value) {
        value = skip_ws(value);
        const long long id = std::strtoll(value, nullptr, 10);
        meta->speakers.emplace_back(name, id);
        return skip_value(value);
    });
}

// "language": only its "code".
const char *read_language(const char *p, voice_metadata *meta) {
    return walk_section<SECTION_NAME_SIZE>(p, [&](const char *name, const char *value) {
        if (std::strcmp(name, "code") != 0 || *value != '"')
            return skip_value(value);
        char code[META_STRING_SIZE] = {};
        const char *after = parse_string(value, code, sizeof code);
        meta->language = code;
        return after;
    });
}

// The top-level members the reader takes; any other is skipped.
struct top_member {
    const char *name;
    bool object_only; // taken only when its value is an object
    bool metadata;    // read only when the caller wants the metadata
    const char *(*read)(const char *p, voice_config *cfg, voice_metadata *meta);
};

const top_member TOP_MEMBERS[] = {
    {"espeak", true, false,
     [](const char *p, voice_config *cfg, voice_metadata *) { return read_section(section::espeak, p, cfg); }},
    {"inference", true, false,
     [](const char *p, voice_config *cfg, voice_metadata *) { return read_section(section::inference, p, cfg); }},
    {"audio", true, false,
     [](const char *p, voice_config *cfg, voice_metadata *meta) { return read_section(section::audio, p, cfg, meta); }},
    {"phoneme_id_map", true, false,
     [](const char *p, voice_config *cfg, voice_metadata *) { return read_phoneme_id_map(p, cfg); }},
    {"speaker_id_map", true, true,
     [](const char *p, voice_config *, voice_metadata *meta) { return read_speaker_map(p, meta); }},
    {"language", true, true,
     [](const char *p, voice_config *, voice_metadata *meta) { return read_language(p, meta); }},
    {"punctuation_ids", false, true,
     [](const char *p, voice_config *, voice_metadata *meta) {
         meta->punctuation_ids = std::strncmp(p, "true", 4) == 0;
         return skip_value(p);
     }},
    {"num_speakers", false, true,
     [](const char *p, voice_config *, voice_metadata *meta) {
         meta->num_speakers = std::strtoll(p, nullptr, 10);
         return skip_value(p);
     }},
};

// The top-level object from its "{". The result is 0 whatever the text holds.
void read_members(const char *p, voice_config *cfg, voice_metadata *meta) {
    walk_section<TOP_NAME_SIZE>(p, [&](const char *name, const char *value) {
        for (const top_member &m : TOP_MEMBERS) {
            if ((m.object_only && *value != '{') || (m.metadata && meta == nullptr) ||
                std::strcmp(name, m.name) != 0)
                continue;
            return m.read(value, cfg, meta);
        }
        return skip_value(value);
    });
}

void reset_config(voice_config *cfg) {
    std::memset(cfg, 0, sizeof *cfg);
    std::snprintf(cfg->voice, sizeof cfg->voice, "%s", "en-us");
    cfg->noise_scale = 0.667f;
    cfg->length_scale = 1.0f;
    cfg->noise_w = 0.8f;
    cfg->sample_rate = 22050;
}

using text_ptr = malloc_ptr<char>;

// Opens without blocking (a FIFO with no writer would hang a plain open) and takes only
// regular files: anything else has no size to seek to, or none worth reading.
file_ptr open_config(const char *path) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        log_error("Cannot open config: %s", path);
        return nullptr;
    }
    file_ptr f(fdopen(fd, "rb"));
    if (!f) {
        close(fd);
        log_error("Cannot open config: %s", path);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        log_error("Cannot read config: %s: not a regular file", path);
        return nullptr;
    }
    return f;
}

// The whole file, NUL-terminated, or null (after a message, except when out of memory).
text_ptr read_config_text(const char *path) {
    file_ptr f = open_config(path);
    if (!f)
        return nullptr;
    if (fseeko(f.get(), 0, SEEK_END) != 0) {
        log_error("Cannot read config: %s: %s", path, std::strerror(errno));
        return nullptr;
    }
    const off_t size = ftello(f.get());
    if (size < 0 || fseeko(f.get(), 0, SEEK_SET) != 0) {
        log_error("Cannot read config: %s: %s", path, std::strerror(errno));
        return nullptr;
    }
    if (size > MAX_CONFIG_BYTES) {
        log_error("Cannot read config: %s: %lld bytes, more than the %lld allowed",
                     path, static_cast<long long>(size), MAX_CONFIG_BYTES);
        return nullptr;
    }
    const auto length = static_cast<size_t>(size);
    text_ptr text(static_cast<char *>(std::malloc(length + 1)));
    if (!text)
        return nullptr;
    // A file that shrank since the seek gives what it still holds.
    const size_t got = std::fread(text.get(), 1, length, f.get());
    if (got < length && std::ferror(f.get())) {
        log_error("Cannot read config: %s: %s", path, std::strerror(errno));
        return nullptr;
    }
    text.get()[got] = '\0';
    return text;
}

} // namespace

const char *parse_string(const char *p, char *out, size_t capacity) {
    if (*p != '"')
        return nullptr;
    ++p;
    size_t length = 0;
    if (out != nullptr && capacity > 0)
        out[0] = '\0';
    for (;;) {
        const char c = *p;
        if (c == '\0')
            return p;
        if (c == '"')
            return p + 1;
        ++p;
        if (c != '\\') {
            put_char(out, capacity, length, c);
            continue;
        }
        const char e = *p;
        if (e == '\0')
            return p;
        ++p;
        if (e == 'n')
            put_char(out, capacity, length, '\n');
        else if (e == 't')
            put_char(out, capacity, length, '\t');
        else if (e == 'r')
            put_char(out, capacity, length, '\r');
        else if (e == 'u')
            p = read_unicode_escape(p, out, capacity, length);
        else
            put_char(out, capacity, length, e);
    }
}

const char *parse_float(const char *p, float *out) {
    p = skip_ws(p);
    *out = c_locale_strtof(p);
    return skip_bare(p);
}

const char *skip_value(const char *p) { return skip_nested(p, 0); }

} // namespace config_reader

int parse_model_config(const char *path, voice_config *cfg) {
    return read_voice_configuration(path, cfg, nullptr);
}

int read_voice_configuration(const char *path, voice_config *cfg, voice_metadata *meta) {
    if (cfg == nullptr) {
        log_error("Cannot read config: %s: no record to fill", path ? path : "(null)");
        return -1;
    }
    config_reader::reset_config(cfg);
    if (path == nullptr) {
        log_error("Cannot open config: (null)");
        return -1;
    }
    const config_reader::text_ptr text = config_reader::read_config_text(path);
    if (!text)
        return -1;
    const char *p = config_reader::skip_ws(text.get());
    if (*p != '{')
        return -1;
    config_reader::read_members(p, cfg, meta);
    return 0;
}
