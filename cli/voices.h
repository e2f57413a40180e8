// SPDX-License-Identifier: GPL-3.0-or-later
// Finding voices: by path, by name in the voice directories, and the demo voice.
#ifndef BRIMLARK_CLI_VOICES_H
#define BRIMLARK_CLI_VOICES_H

#include <optional>
#include <string>
#include <vector>

// A voice on disk: NAME.onnx beside NAME.onnx.json.
struct voice_files {
    std::string name;        // the file stem: "en-us" for en-us.onnx
    std::string model_path;  // the ONNX model
    std::string config_path; // its JSON configuration
};

// True when path is a regular file this process may read.
bool readable_file(const std::string &path);

// The directories searched for a voice by name, in order: each entry of $BRIMLARK_VOICES
// (colon-separated), ~/.local/share/brimlark/voices, the installed share directory beside
// the program, then the voices of the source and build trees it was built from.
std::vector<std::string> voice_search_path();

// Every voice in one directory (NAME.onnx with a readable NAME.onnx.json), sorted by name.
std::vector<voice_files> voices_in_directory(const std::string &dir);

// Every voice of the search path; a name found twice is the first directory's.
std::vector<voice_files> voices_on_search_path();

// A voice given as a path to a model (it contains a '/' or ends in ".onnx") or as a name
// on the search path. nullopt, with *error naming what was tried, when there is none.
std::optional<voice_files> find_voice(const std::string &name_or_path, std::string *error);

// The voice used when none is named: "en-us" on the search path, else the demo voice.
std::optional<voice_files> default_voice(std::string *error);

#endif
