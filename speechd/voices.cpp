// SPDX-License-Identifier: GPL-3.0-or-later
#include "voices.h"

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

namespace {

bool readable_file(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// NAME for every NAME.onnx with its NAME.onnx.json in dir, sorted.
std::vector<std::string> voices_in(const std::string &dir) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(dir.c_str()), ::closedir);
    if (!d)
        return names;
    while (const dirent *e = ::readdir(d.get())) {
        const std::string file = e->d_name;
        const std::string suffix = ".onnx";
        if (file.size() > suffix.size() &&
            file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            readable_file(dir + "/" + file + ".json"))
            names.push_back(file.substr(0, file.size() - suffix.size()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// "en_US", "en-us" and "EN-US" are one language.
std::string language_key(const std::string &language) {
    std::string key = language;
    for (char &c : key) {
        if (c == '_')
            c = '-';
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

std::string primary(const std::string &language) {
    return language.substr(0, language.find('-'));
}

} // namespace

bool voice_set::load(const module_config &config, std::string *error,
                     std::vector<std::string> *warnings) {
    config_ = config;
    // Every directory's voices; a name found twice is the first directory's.
    std::vector<std::pair<std::string, std::string>> found; // name, directory
    for (const std::string &dir : config.voice_dirs)
        for (const std::string &name : voices_in(dir))
            if (std::none_of(found.begin(), found.end(), [&](const auto &f) { return f.first == name; }))
                found.emplace_back(name, dir);
    std::vector<std::pair<std::string, std::string>> wanted;
    if (config.voices.empty()) {
        // The build's tone voice ("demo", every phoneme a beep) only where nothing else is.
        for (const auto &f : found)
            if (f.first != "demo" || found.size() == 1)
                wanted.push_back(f);
    } else {
        for (const std::string &name : config.voices) {
            auto it = std::find_if(found.begin(), found.end(), [&](const auto &f) { return f.first == name; });
            if (it == found.end())
                warnings->push_back("voice " + name + " is not in the voice directories");
            else
                wanted.push_back(*it);
        }
    }
    brimlark_voice_params params = brimlark_voice_default_params();
    params.inference_threads = config.inference_threads;
    if (!config.espeak_data.empty())
        params.espeak_data_path = config.espeak_data.c_str();
    for (const auto &[name, dir] : wanted) {
        const std::string model = dir + "/" + name + ".onnx";
        voice_ptr voice(brimlark_voice_load(model.c_str(), &params));
        if (!voice) {
            warnings->push_back("cannot load voice " + model + ": " + brimlark_last_error());
            continue;
        }
        auto v = std::make_unique<loaded_voice>();
        v->name = name;
        brimlark_voice_get_info(voice.get(), &v->info);
        v->language = v->info.language ? v->info.language : "";
        if (v->info.num_speakers > 1)
            for (int32_t s = 0; s < v->info.num_speakers; ++s) {
                const char *sn = brimlark_voice_speaker_name(voice.get(), s);
                v->speakers.push_back(sn ? sn : std::to_string(s));
            }
        if (auto it = config.speakers.find(name); it != config.speakers.end()) {
            const int32_t id = brimlark_voice_speaker_id(voice.get(), it->second.c_str());
            if (id < 0)
                warnings->push_back("voice " + name + " has no speaker " + it->second);
            else
                v->default_speaker = id;
        }
        v->voice = std::move(voice);
        voices_.push_back(std::move(v));
    }
    if (voices_.empty()) {
        std::string dirs;
        for (const std::string &d : config.voice_dirs)
            dirs += (dirs.empty() ? "" : ":") + d;
        *error = "no voice could be loaded from " + (dirs.empty() ? std::string("(no directory)") : dirs);
        return false;
    }
    return true;
}

std::string voice_set::list_reply() const {
    std::string out;
    for (const auto &v : voices_) {
        out += "200-" + v->name + "\t" + v->language + "\tnone\n";
        for (const std::string &s : v->speakers)
            out += "200-" + v->name + "/" + s + "\t" + v->language + "\t" + s + "\n";
    }
    return out + "200 OK VOICE LIST SENT\n";
}

bool voice_set::by_name(const std::string &name, voice_choice *out) const {
    const size_t slash = name.find('/');
    const std::string voice = name.substr(0, slash);
    for (const auto &v : voices_) {
        if (v->name != voice)
            continue;
        out->voice = v.get();
        out->speaker = v->default_speaker;
        if (slash == std::string::npos)
            return true;
        const int32_t id = brimlark_voice_speaker_id(v->voice.get(), name.c_str() + slash + 1);
        if (id < 0)
            return false;
        out->speaker = id;
        return true;
    }
    return false;
}

loaded_voice *voice_set::for_language(const std::string &language) const {
    const std::string key = language_key(language);
    if (key.empty() || key == "c")
        return nullptr;
    for (const auto &[lang, name] : config_.language_voices)
        if (language_key(lang) == key || language_key(lang) == primary(key))
            for (const auto &v : voices_)
                if (v->name == name)
                    return v.get();
    for (const auto &v : voices_)
        if (language_key(v->language) == key)
            return v.get();
    for (const auto &v : voices_)
        if (primary(language_key(v->language)) == primary(key))
            return v.get();
    return nullptr;
}

voice_choice voice_set::choose(const speech_settings &settings) const {
    voice_choice choice;
    if (!settings.synthesis_voice.empty() && by_name(settings.synthesis_voice, &choice))
        return choice;
    loaded_voice *for_lang = for_language(settings.language);
    if (auto it = config_.symbolic_voices.find(settings.symbolic_voice);
        it != config_.symbolic_voices.end() && by_name(it->second, &choice) &&
        (!for_lang || primary(language_key(choice.voice->language)) == primary(language_key(for_lang->language))))
        return choice;
    if (for_lang) {
        choice.voice = for_lang;
        choice.speaker = for_lang->default_speaker;
        return choice;
    }
    if (!config_.default_voice.empty() && by_name(config_.default_voice, &choice))
        return choice;
    if (by_name("en-us", &choice))
        return choice;
    choice.voice = voices_.front().get();
    choice.speaker = choice.voice->default_speaker;
    return choice;
}
