// SPDX-License-Identifier: GPL-3.0-or-later
// The voices a service offers and the choice of one for a request: by name, "name:speaker"
// (a speaker's number or name), or the voice a client's "model" names.
#ifndef BRIMLARK_CLI_SERVICE_VOICES_H
#define BRIMLARK_CLI_SERVICE_VOICES_H

#include "brimlark.h"
#include "request.h"

#include <string>
#include <vector>

// A loaded voice as the service offers it. The service frees none of them.
struct service_voice {
    std::string name; // the model file's stem
    brimlark_voice *voice = nullptr;
    brimlark_voice_info info{};
};

// The voice of that name, or null.
const service_voice *find_voice(const std::vector<service_voice> &voices, const std::string &name);

// The voice and speaker a request names: "voice" ("name" or "name:speaker"), else a voice
// named by "model", else the first voice. False with *error (404, naming the voices or the
// speakers) for a voice or speaker the service does not have.
bool choose_voice(const std::vector<service_voice> &voices, const std::string &voice,
                  const std::string &model, const service_voice **chosen, int *speaker,
                  api_error *error);

#endif
