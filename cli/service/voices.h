// SPDX-License-Identifier: GPL-3.0-or-later
// The voices a service offers and the choice of one for a request: by name, "name:speaker"
// (a speaker's number or name), or the voice a client's "model" names.
#ifndef BRIMLARK_CLI_SERVICE_VOICES_H
#define BRIMLARK_CLI_SERVICE_VOICES_H

#include "brimlark.h"
#include "request.h"

#include <string>
#include <vector>

// Another name a voice answers to, as --voice-alias NAME=VOICE[:SPEAKER] gives it.
struct voice_alias {
    std::string name;
    std::string speaker; // a speaker's number or name; empty: the voice's default
    bool standard = false; // an OpenAI voice name given to the default voice, not asked for
};

// A loaded voice as the service offers it. The service frees none of them.
struct service_voice {
    std::string name; // the model file's stem
    brimlark_voice *voice = nullptr;
    brimlark_voice_info info{};
    std::vector<voice_alias> aliases; // names that also choose this voice
};

// The voice names of the OpenAI audio API, which its clients hard-code.
extern const char *const kOpenAIVoiceNames[];

// Gives each alias of given ("NAME=VOICE[:SPEAKER]") to its voice, then every OpenAI voice
// name that neither a voice nor an alias has to the first voice (the default). False with
// *error for a malformed alias, an unknown voice or speaker, or a name given twice.
bool assign_voice_aliases(std::vector<service_voice> *voices, const std::vector<std::string> &given,
                          std::string *error);

// The voice of that name, or null.
const service_voice *find_voice(const std::vector<service_voice> &voices, const std::string &name);

// The voice and speaker a request names: "voice" ("name", "name:speaker" or an alias),
// else a voice named by "model", else the voice an OpenAI voice name stands for, else the
// first voice. False with *error (404, naming the voices or the
// speakers) for a voice or speaker the service does not have.
bool choose_voice(const std::vector<service_voice> &voices, const std::string &voice,
                  const std::string &model, const service_voice **chosen, int *speaker,
                  api_error *error);

#endif
