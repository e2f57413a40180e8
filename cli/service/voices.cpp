// SPDX-License-Identifier: GPL-3.0-or-later
#include "voices.h"

#include <cerrno>
#include <cstdlib>

const char *const kOpenAIVoiceNames[] = {"alloy", "ash",   "ballad",  "coral", "echo",
                                         "fable", "nova",  "onyx",    "sage",  "shimmer",
                                         "verse", "marin", "cedar",   nullptr};

const service_voice *find_voice(const std::vector<service_voice> &voices, const std::string &name) {
    for (const auto &v : voices)
        if (v.name == name)
            return &v;
    return nullptr;
}

namespace {

const service_voice *find_alias(const std::vector<service_voice> &voices, const std::string &name,
                                std::string *speaker, bool standard_too = true) {
    for (const auto &v : voices)
        for (const auto &a : v.aliases)
            if (a.name == name && (standard_too || !a.standard)) {
                *speaker = a.speaker;
                return &v;
            }
    return nullptr;
}

// A voice by its name, or "name:speaker", or an alias (the standard OpenAI names too, or
// only those --voice-alias gave).
const service_voice *lookup(const std::vector<service_voice> &voices, const std::string &text,
                            std::string *speaker, bool standard_too) {
    speaker->clear();
    if (const service_voice *v = find_voice(voices, text))
        return v;
    if (const service_voice *v = find_alias(voices, text, speaker, standard_too))
        return v;
    std::string name;
    split_voice(text, &name, speaker);
    if (const service_voice *v = find_voice(voices, name))
        return v;
    speaker->clear();
    return nullptr;
}

std::string voice_names(const std::vector<service_voice> &voices) {
    std::string known;
    for (const auto &x : voices)
        known += (known.empty() ? "" : ", ") + x.name;
    return known;
}

// The speaker of v that spk names; false with *error (404) for one it does not have.
bool resolve_speaker(const service_voice &v, const std::string &spk, int *speaker,
                     api_error *error) {
    *speaker = BRIMLARK_SPEAKER_DEFAULT;
    if (spk.empty())
        return true;
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(spk.c_str(), &end, 10);
    if (errno == 0 && *end == '\0' && spk[0] >= '0' && spk[0] <= '9') {
        // A voice of one speaker has speaker 0: itself.
        if (!v.info.has_speaker_input && n == 0)
            return true;
        if (!v.info.has_speaker_input || n >= v.info.num_speakers) {
            *error = make_api_error(
                404, "voice '" + v.name + "' has no speaker " + spk +
                         (v.info.has_speaker_input
                              ? " (its speakers are 0 to " + std::to_string(v.info.num_speakers - 1) + ")"
                              : " (it has one speaker only, 0)"),
                "voice", "speaker_not_found");
            return false;
        }
        *speaker = static_cast<int>(n);
        return true;
    }
    const int32_t id = brimlark_voice_speaker_id(v.voice, spk.c_str());
    if (id < 0) {
        *error = make_api_error(404, "voice '" + v.name + "' has no speaker named '" + spk + "'",
                                "voice", "speaker_not_found");
        return false;
    }
    *speaker = id;
    return true;
}

bool name_taken(const std::vector<service_voice> &voices, const std::string &name) {
    std::string unused;
    return find_voice(voices, name) != nullptr || find_alias(voices, name, &unused) != nullptr;
}

} // namespace

bool assign_voice_aliases(std::vector<service_voice> *voices, const std::vector<std::string> &given,
                          std::string *error) {
    for (const std::string &alias : given) {
        const size_t eq = alias.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == alias.size() ||
            alias.find(':') < eq) {
            *error = "--voice-alias takes NAME=VOICE or NAME=VOICE:SPEAKER, not '" + alias + "'";
            return false;
        }
        const std::string name = alias.substr(0, eq), target = alias.substr(eq + 1);
        if (name_taken(*voices, name)) {
            *error = "--voice-alias " + alias + ": '" + name + "' already names a voice";
            return false;
        }
        std::string spk;
        const service_voice *v = lookup(*voices, target, &spk, false);
        if (v == nullptr || find_voice(*voices, v->name) == nullptr) {
            *error = "--voice-alias " + alias + ": no voice '" + target + "'; the voices are: " +
                     voice_names(*voices);
            return false;
        }
        int speaker = 0;
        api_error problem;
        if (!resolve_speaker(*v, spk, &speaker, &problem)) {
            *error = "--voice-alias " + alias + ": " + problem.message;
            return false;
        }
        (*voices)[static_cast<size_t>(v - voices->data())].aliases.push_back({name, spk});
    }
    if (voices->empty())
        return true;
    for (const char *const *name = kOpenAIVoiceNames; *name != nullptr; ++name)
        if (!name_taken(*voices, *name))
            voices->front().aliases.push_back({*name, {}, true});
    return true;
}

bool choose_voice(const std::vector<service_voice> &voices, const std::string &voice,
                  const std::string &model, const service_voice **chosen, int *speaker,
                  api_error *error) {
    std::string spk;
    const service_voice *v = voice.empty() ? nullptr : lookup(voices, voice, &spk, false);
    if (v == nullptr && !model.empty()) // a client whose voice list is fixed names ours here
        v = lookup(voices, model, &spk, false);
    if (v == nullptr && !voice.empty())
        v = lookup(voices, voice, &spk, true);
    if (v == nullptr && !voice.empty()) {
        *error = make_api_error(404, "unknown voice '" + voice + "'; the voices are: " +
                                         voice_names(voices),
                                "voice", "voice_not_found");
        return false;
    }
    if (v == nullptr)
        v = &voices.front();
    *chosen = v;
    return resolve_speaker(*v, spk, speaker, error);
}
