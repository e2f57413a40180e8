// SPDX-License-Identifier: GPL-3.0-or-later
// brimlark voices (the voices on the voice path) and brimlark voice (one configuration).
// Both read the JSON configurations only: listing loads no model.
#include "jobs.h"
#include "options.h"
#include "voices.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs two commands that describe voices from their JSON configurations and share one tolerant
// reader, summarize(). The listing takes the voices found on the search path, measures the name
// column, then prints one row for each. The single-voice command first resolves its argument to a
// configuration path, then reads that file twice: parse_model_config() supplies the scales, sample
// rate and phoneme count, while summarize() supplies the language and the speakers. Help is
// handled before any other argument check, and both commands end by testing whether stdout took
// the output.
constexpr const char *kVoicesHelp =
    "usage: brimlark voices\n"
    "Lists the voices on the voice path: name, language, sample rate, speakers, file.\n"
    "The path: $BRIMLARK_VOICES (directories separated by ':'),\n"
    "~/.local/share/brimlark/voices, then the installed share/brimlark/voices. A voice is\n"
    "NAME.onnx beside NAME.onnx.json; a name found twice is the first directory's.\n";

constexpr const char *kVoiceCommandHelp =
    "usage: brimlark voice [NAME|FILE]\n"
    "Prints what the configuration reader makes of a voice's JSON file, and its speakers.\n"
    "NAME is a voice on the voice path, FILE a model (its .onnx.json is read) or the JSON\n"
    "file itself (default: the default voice).\n";

// What a listing shows of a configuration; "?" where the file does not say.
struct voice_summary {
    std::string language = "?";
    std::string sample_rate = "?";
    // A configuration that mentions no speakers still has one voice, so the count starts at 1 and
    // never falls below it.
    long speakers = 1;
    std::map<long, std::string> speaker_names; // number -> name
    bool readable = false;
};

voice_summary summarize(const std::string &config_path) {
    voice_summary s;
    std::ifstream in(config_path, std::ios::binary);
    // The false turns exceptions off: malformed JSON, or a file that did not open, gives a
    // discarded value. Such a voice keeps its row in the listing, with "?" for language and rate.
    const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return s;
    s.readable = true;
    // Returns null for a missing key and also when obj is not an object, so nested lookups can be
    // chained over a configuration of unexpected shape without throwing.
    const auto get = [](const nlohmann::json &obj, const char *key) -> const nlohmann::json * {
        if (!obj.is_object())
            return nullptr;
        const auto it = obj.find(key);
        return it == obj.end() ? nullptr : &*it;
    };
    // The most specific source wins: language.code, then a plain string in language, then
    // espeak.voice. With language.code "de_DE" and espeak.voice "de" the listing shows "de_DE".
    if (const auto *language = get(doc, "language"); language != nullptr) {
        if (const auto *code = get(*language, "code"); code != nullptr && code->is_string())
            s.language = code->get<std::string>();
        else if (language->is_string())
            s.language = language->get<std::string>();
    }
    if (s.language == "?") {
        if (const auto *espeak = get(doc, "espeak"); espeak != nullptr)
            if (const auto *voice = get(*espeak, "voice"); voice != nullptr && voice->is_string())
                s.language = voice->get<std::string>();
    }
    if (s.language == "?")
        s.language = "en-us"; // the configuration reader's default eSpeak NG voice
    // Stands unless audio.sample_rate is an integer; a rate written as 16000.0 is a floating-point
    // number to the JSON library and leaves 22050 in place.
    s.sample_rate = "22050";
    if (const auto *audio = get(doc, "audio"); audio != nullptr)
        if (const auto *rate = get(*audio, "sample_rate"); rate != nullptr && rate->is_number_integer())
            s.sample_rate = std::to_string(rate->get<long long>());
    if (const auto *map = get(doc, "speaker_id_map"); map != nullptr && map->is_object()) {
        // emplace keeps the first name for a number. Items come in key order, so {"bob": 0, "al":
        // 0} lists speaker 0 as "al".
        for (const auto &entry : map->items())
            if (entry.value().is_number_integer())
                s.speaker_names.emplace(entry.value().get<long>(), entry.key());
    }
    if (const auto *count = get(doc, "num_speakers"); count != nullptr && count->is_number_integer())
        s.speakers = std::max<long>(1, count->get<long>());
    // The map is ordered by number, so its last key is the highest speaker. Speakers 0 and 4 with
    // num_speakers 2 give a count of 5, which keeps each listed number below the count.
    if (!s.speaker_names.empty())
        s.speakers = std::max<long>(s.speakers, s.speaker_names.rbegin()->first + 1);
    return s;
}

bool wants_help(int argc, char **argv) {
    for (int i = 0; i < argc; ++i)
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0)
            return true;
    return false;
}

// The length test must come first: for a shorter string the subtraction would wrap around.
bool ends_with(const std::string &s, const char *suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

int list_voices(int argc, char **argv);
int show_voice(int argc, char **argv);

} // namespace

int voices_main(int argc, char **argv) {
    return with_usage_errors("voices", [&] { return list_voices(argc, argv); });
}

int voice_main(int argc, char **argv) {
    return with_usage_errors("voice", [&] { return show_voice(argc, argv); });
}

namespace {

int list_voices(int argc, char **argv) {
    if (wants_help(argc, argv)) {
        std::fputs(kVoicesHelp, stdout);
        return kExitOk;
    }
    if (argc > 0)
        throw usage_error{argv[0][0] == '-' ? "unknown option '" + std::string(argv[0]) + "'"
                                            : "takes no arguments"};
    const std::vector<voice_files> voices = voices_on_search_path();
    if (voices.empty()) {
        std::string dirs;
        for (const std::string &dir : voice_search_path())
            dirs += (dirs.empty() ? "" : ", ") + dir;
        std::fprintf(stderr, "brimlark voices: no voices in %s\n", dirs.c_str());
        return kExitOk;
    }
    size_t width = 4;
    for (const voice_files &v : voices)
        width = std::max(width, v.name.size());
    std::printf("%-*s  %-10s %6s  %8s  %s\n", static_cast<int>(width), "NAME", "LANGUAGE", "RATE",
                "SPEAKERS", "FILE");
    for (const voice_files &v : voices) {
        const voice_summary s = summarize(v.config_path);
        std::printf("%-*s  %-10s %6s  %8ld  %s\n", static_cast<int>(width), v.name.c_str(),
                    s.language.c_str(), s.sample_rate.c_str(), s.speakers, v.model_path.c_str());
    }
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kExitOk : kExitFailed;
}

int show_voice(int argc, char **argv) {
    if (wants_help(argc, argv)) {
        std::fputs(kVoiceCommandHelp, stdout);
        return kExitOk;
    }
    if (argc > 1)
        throw usage_error{"give one voice or configuration file"};
    if (argc == 1 && argv[0][0] == '-' && argv[0][1] != '\0')
        throw usage_error{"unknown option '" + std::string(argv[0]) + "'"};

    std::string path;
    std::string error;
    if (argc == 1 && ends_with(argv[0], ".json")) {
        path = argv[0];
    } else {
        const auto files = argc == 1 ? find_voice(argv[0], &error) : default_voice(&error);
        if (!files)
            throw usage_error{error};
        path = files->config_path;
    }
    if (!readable_file(path))
        throw usage_error{"configuration file '" + path + "' does not exist or cannot be read"};
    auto cfg = std::make_unique<voice_config>();
    if (parse_model_config(path.c_str(), cfg.get()) != 0) {
        std::fprintf(stderr, "brimlark voice: %s is not a voice configuration\n", path.c_str());
        return kExitFailed;
    }
    const voice_summary s = summarize(path);
    std::printf("file: %s\n", path.c_str());
    std::printf("voice: %s\n", cfg->voice);
    std::printf("language: %s\n", s.language.c_str());
    std::printf("noise_scale: %.3f\n", static_cast<double>(cfg->noise_scale));
    std::printf("length_scale: %.3f\n", static_cast<double>(cfg->length_scale));
    std::printf("noise_w: %.3f\n", static_cast<double>(cfg->noise_w));
    std::printf("sample_rate: %d\n", cfg->sample_rate);
    std::printf("phonemes: %d\n", cfg->num_phonemes);
    std::printf("speakers: %ld\n", s.speakers);
    for (const auto &[number, name] : s.speaker_names)
        std::printf("  %ld: %s\n", number, name.c_str());
    std::string specials;
    for (const char *key : {"^", "_", "$"}) {
        int64_t ids[MAX_IDS_PER_PHONEME];
        if (lookup_phoneme_ids(cfg.get(), key[0], ids, MAX_IDS_PER_PHONEME) == 0)
            specials += std::string(specials.empty() ? "" : " ") + key;
    }
    if (!specials.empty())
        std::printf("missing special phonemes: %s\n", specials.c_str());
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kExitOk : kExitFailed;
}

} // namespace
