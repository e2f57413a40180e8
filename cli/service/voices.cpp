// SPDX-License-Identifier: GPL-3.0-or-later
#include "voices.h"

#include <cerrno>
#include <cstdlib>

const service_voice *find_voice(const std::vector<service_voice> &voices, const std::string &name) {
    for (const auto &v : voices)
        if (v.name == name)
            return &v;
    return nullptr;
}

bool choose_voice(const std::vector<service_voice> &voices, const std::string &voice,
                  const std::string &model, const service_voice **chosen, int *speaker,
                  api_error *error) {
    std::string name, spk;
    const service_voice *v = find_voice(voices, voice);
    if (v == nullptr && !voice.empty()) {
        split_voice(voice, &name, &spk);
        v = find_voice(voices, name);
    }
    if (v == nullptr && !model.empty()) {
        std::string mspk;
        const service_voice *m = find_voice(voices, model);
        if (m == nullptr) {
            split_voice(model, &name, &mspk);
            m = find_voice(voices, name);
        }
        if (m != nullptr) { // a client whose voice list is fixed ("alloy") names ours here
            v = m;
            spk = mspk;
        }
    }
    if (v == nullptr && !voice.empty()) {
        std::string known;
        for (const auto &x : voices)
            known += (known.empty() ? "" : ", ") + x.name;
        *error = make_api_error(404, "unknown voice '" + voice + "'; the voices are: " + known,
                                "voice", "voice_not_found");
        return false;
    }
    if (v == nullptr)
        v = &voices.front();
    *chosen = v;
    *speaker = BRIMLARK_SPEAKER_DEFAULT;
    if (spk.empty())
        return true;
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(spk.c_str(), &end, 10);
    if (errno == 0 && *end == '\0' && spk[0] >= '0' && spk[0] <= '9') {
        if (!v->info.has_speaker_input || n >= v->info.num_speakers) {
            *error = make_api_error(
                404, "voice '" + v->name + "' has no speaker " + spk +
                         (v->info.has_speaker_input
                              ? " (its speakers are 0 to " + std::to_string(v->info.num_speakers - 1) + ")"
                              : " (it has one voice only)"),
                "voice", "speaker_not_found");
            return false;
        }
        *speaker = static_cast<int>(n);
        return true;
    }
    const int32_t id = brimlark_voice_speaker_id(v->voice, spk.c_str());
    if (id < 0) {
        *error = make_api_error(404, "voice '" + v->name + "' has no speaker named '" + spk + "'",
                                "voice", "speaker_not_found");
        return false;
    }
    *speaker = id;
    return true;
}
