// SPDX-License-Identifier: GPL-3.0-or-later
// The module's configuration file (brimlark.conf) and the daemon's SET values, with how
// each value becomes a synthesis parameter.
#ifndef BRIMLARK_SPEECHD_SETTINGS_H
#define BRIMLARK_SPEECHD_SETTINGS_H

#include <map>
#include <string>
#include <utility>
#include <vector>

// What brimlark.conf says. Every key is optional; see brimlark.conf for each one's meaning.
struct module_config {
    std::vector<std::string> voice_dirs;          // BrimlarkVoiceDir (colon-separated)
    std::vector<std::string> voices;              // BrimlarkVoices: names to load; empty: all
    std::string default_voice;                    // BrimlarkDefaultVoice
    std::vector<std::pair<std::string, std::string>> language_voices; // BrimlarkLanguageVoice
    std::map<std::string, std::string> speakers;  // BrimlarkSpeaker VOICE SPEAKER
    std::map<std::string, std::string> symbolic_voices; // BrimlarkSymbolicVoice male1 VOICE
    int inference_threads = 1;                    // BrimlarkInferenceThreads
    float sentence_silence = 0.2f;                // BrimlarkSentenceSilence (seconds)
    float capital_tone_hz = 1200.0f;              // BrimlarkCapitalToneHz
    int cache_entries = 256;                      // BrimlarkCacheEntries
    std::string espeak_data;                      // BrimlarkEspeakData
};

// Reads the file at path into *config (defaults for what it does not set). False, with
// *error naming the line and the fault, for an unreadable file or a bad value. Keys it
// does not know are reported in *warnings and skipped, so that a newer file still loads.
bool read_module_config(const std::string &path, module_config *config, std::string *error,
                        std::vector<std::string> *warnings);

// The daemon's settings as SET gives them.
struct speech_settings {
    int rate = 0;        // -100 ... 100
    int pitch = 0;       // -100 ... 100 (the voices have no pitch control: kept, unused)
    int pitch_range = 0; // likewise
    int volume = 0;      // -100 ... 100
    std::string punctuation = "none"; // none, some, most, all
    bool spelling = false;
    std::string cap_let = "none"; // none, spell, icon
    std::string symbolic_voice = "male1";
    std::string language;        // "" or "c": the default voice
    std::string synthesis_voice; // "" (the daemon's NULL): chosen by language
};

// The answer to one SET line.
enum class set_result { ok, bad_syntax, unknown_key, bad_value };

// Applies one "key=value" line. *message says what was wrong otherwise.
set_result apply_setting(const std::string &line, speech_settings *settings,
                         std::string *message);

// The speed factor of a rate: 3^(rate/100), so rate -100 is a third of the voice's speed,
// 0 its own, 100 three times it; equal steps of rate are equal ratios of speed.
float speed_of_rate(int rate);

// The peak level (dBFS) each sentence is scaled to for a volume: the library's -1 dBFS at
// 0, up to 0 dBFS at 100, down to -40 dBFS at -100 (linear in decibels on each side).
float peak_level_of_volume(int volume);

#endif
