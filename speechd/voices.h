// SPDX-License-Identifier: GPL-3.0-or-later
// The voices the module loaded at INIT, once, and which one a message is spoken with.
#ifndef BRIMLARK_SPEECHD_VOICES_H
#define BRIMLARK_SPEECHD_VOICES_H

#include "settings.h"

#include <brimlark.h>

#include <memory>
#include <string>
#include <vector>

struct voice_deleter {
    void operator()(brimlark_voice *v) const { brimlark_voice_free(v); }
};
using voice_ptr = std::unique_ptr<brimlark_voice, voice_deleter>;

struct loaded_voice {
    std::string name;     // the file stem: "en-us"
    std::string language; // the configuration's language: "en-us"
    brimlark_voice_info info{};
    voice_ptr voice;
    std::vector<std::string> speakers; // names by number; empty for a single speaker
    int32_t default_speaker = BRIMLARK_SPEAKER_DEFAULT;
};

// What a message is spoken with.
struct voice_choice {
    loaded_voice *voice = nullptr;
    int32_t speaker = BRIMLARK_SPEAKER_DEFAULT;
};

class voice_set {
  public:
    // Loads the configured voices (every voice of the directories when none is named).
    // False, with *error, when none could be loaded; a voice that fails is logged in
    // *warnings and left out.
    bool load(const module_config &config, std::string *error,
              std::vector<std::string> *warnings);

    // "200-" lines: one per voice, and one per named speaker as VOICE/SPEAKER.
    std::string list_reply() const;

    // The voice for these settings: synthesis_voice when it names one, else the symbolic
    // voice's configured choice, else the language's, else the default.
    voice_choice choose(const speech_settings &settings) const;

    bool empty() const { return voices_.empty(); }

  private:
    bool by_name(const std::string &name, voice_choice *out) const;
    loaded_voice *for_language(const std::string &language) const;

    std::vector<std::unique_ptr<loaded_voice>> voices_;
    module_config config_;
};

#endif
