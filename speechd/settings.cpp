// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>

namespace {

// Splits a configuration line into words; a word in double quotes may hold blanks. False
// for an unterminated quote.
bool split_words(const std::string &line, std::vector<std::string> *words) {
    words->clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        if (i >= line.size() || line[i] == '#')
            break;
        std::string word;
        if (line[i] == '"') {
            const size_t end = line.find('"', i + 1);
            if (end == std::string::npos)
                return false;
            word = line.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                word.push_back(line[i++]);
        }
        words->push_back(word);
    }
    return true;
}

// strtol and strtof skip leading blanks: a value is refused with them, as with trailing ones.
bool starts_a_number(const std::string &text) {
    return !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-' ||
                             text[0] == '+' || text[0] == '.');
}

bool parse_int(const std::string &text, long low, long high, int *out) {
    if (!starts_a_number(text))
        return false;
    errno = 0;
    char *end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high)
        return false;
    *out = static_cast<int>(v);
    return true;
}

bool parse_float(const std::string &text, float low, float high, float *out) {
    if (!starts_a_number(text))
        return false;
    errno = 0;
    char *end = nullptr;
    const float v = std::strtof(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < low || v > high)
        return false;
    *out = v;
    return true;
}

std::vector<std::string> split_colons(const std::string &text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find(':', start), text.size());
        if (end > start)
            parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

} // namespace

bool read_module_config(const std::string &path, module_config *config, std::string *error,
                        std::vector<std::string> *warnings) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read the configuration " + path;
        return false;
    }
    std::string line;
    std::vector<std::string> w;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (!split_words(line, &w)) {
            *error = where + "a quote is not closed";
            return false;
        }
        if (w.empty())
            continue;
        const std::string &key = w[0];
        auto want = [&](size_t n) {
            if (w.size() == n + 1)
                return true;
            *error = where + key + " takes " + std::to_string(n) + " value" + (n > 1 ? "s" : "") +
                     ", not " + std::to_string(w.size() - 1);
            return false;
        };
        if (key == "BrimlarkVoiceDir") {
            if (!want(1))
                return false;
            config->voice_dirs = split_colons(w[1]);
        } else if (key == "BrimlarkVoices") {
            config->voices.assign(w.begin() + 1, w.end());
        } else if (key == "BrimlarkDefaultVoice") {
            if (!want(1))
                return false;
            config->default_voice = w[1];
        } else if (key == "BrimlarkLanguageVoice") {
            if (!want(2))
                return false;
            config->language_voices.emplace_back(w[1], w[2]);
        } else if (key == "BrimlarkSpeaker") {
            if (!want(2))
                return false;
            config->speakers[w[1]] = w[2];
        } else if (key == "BrimlarkSymbolicVoice") {
            if (!want(2))
                return false;
            config->symbolic_voices[w[1]] = w[2];
        } else if (key == "BrimlarkInferenceThreads") {
            if (!want(1))
                return false;
            if (!parse_int(w[1], 0, 256, &config->inference_threads)) {
                *error = where + "BrimlarkInferenceThreads must be 0 to 256, not '" + w[1] + "'";
                return false;
            }
        } else if (key == "BrimlarkSentenceSilence") {
            if (!want(1))
                return false;
            if (!parse_float(w[1], 0.0f, 10.0f, &config->sentence_silence)) {
                *error = where + "BrimlarkSentenceSilence must be 0 to 10 seconds, not '" + w[1] + "'";
                return false;
            }
        } else if (key == "BrimlarkCapitalToneHz") {
            if (!want(1))
                return false;
            if (!parse_float(w[1], 100.0f, 8000.0f, &config->capital_tone_hz)) {
                *error = where + "BrimlarkCapitalToneHz must be 100 to 8000, not '" + w[1] + "'";
                return false;
            }
        } else if (key == "BrimlarkCacheEntries") {
            if (!want(1))
                return false;
            if (!parse_int(w[1], 0, 100000, &config->cache_entries)) {
                *error = where + "BrimlarkCacheEntries must be 0 to 100000, not '" + w[1] + "'";
                return false;
            }
        } else if (key == "BrimlarkEspeakData") {
            if (!want(1))
                return false;
            config->espeak_data = w[1];
        } else {
            warnings->push_back(where + "unknown setting " + key + " skipped");
        }
    }
    return true;
}

set_result apply_setting(const std::string &line, speech_settings *s, std::string *message) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) {
        *message = "not a key=value line: '" + line + "'";
        return set_result::bad_syntax;
    }
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    auto number = [&](int *field) {
        if (parse_int(value, -100, 100, field))
            return set_result::ok;
        *message = key + " must be -100 to 100, not '" + value + "'";
        return set_result::bad_value;
    };
    auto one_of = [&](std::string *field, std::initializer_list<const char *> allowed) {
        for (const char *a : allowed)
            if (value == a) {
                *field = value;
                return set_result::ok;
            }
        *message = key + " cannot be '" + value + "'";
        return set_result::bad_value;
    };
    if (key == "rate")
        return number(&s->rate);
    if (key == "pitch")
        return number(&s->pitch);
    if (key == "pitch_range")
        return number(&s->pitch_range);
    if (key == "volume")
        return number(&s->volume);
    if (key == "punctuation_mode")
        return one_of(&s->punctuation, {"none", "some", "most", "all"});
    if (key == "cap_let_recogn")
        return one_of(&s->cap_let, {"none", "spell", "icon"});
    if (key == "spelling_mode") {
        if (value != "on" && value != "off") {
            *message = "spelling_mode cannot be '" + value + "'";
            return set_result::bad_value;
        }
        s->spelling = value == "on";
        return set_result::ok;
    }
    // The daemon writes NULL for a value it does not have.
    const std::string text = value == "NULL" ? std::string() : value;
    if (key == "voice") {
        s->symbolic_voice = text;
        return set_result::ok;
    }
    if (key == "language") {
        s->language = text;
        return set_result::ok;
    }
    if (key == "synthesis_voice") {
        s->synthesis_voice = text;
        return set_result::ok;
    }
    *message = "unknown key '" + key + "'";
    return set_result::unknown_key;
}

float speed_of_rate(int rate) { return std::pow(3.0f, static_cast<float>(rate) / 100.0f); }

float peak_level_of_volume(int volume) {
    if (volume >= 0)
        return -1.0f + static_cast<float>(volume) / 100.0f;
    return -1.0f + 0.39f * static_cast<float>(volume);
}
