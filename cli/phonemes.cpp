// SPDX-License-Identifier: GPL-3.0-or-later
// brimlark phonemes: the IPA phonemes of a text and the model ids the voice is fed.
#include "jobs.h"
#include "messages.h"
#include "options.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

constexpr const char *kHelp =
    "usage: brimlark phonemes [options] [TEXT...]\n"
    "Prints what the voice is given for TEXT (the arguments, the file given with -f, or\n"
    "standard input): the text as the front end normalises it, the lexicon entries used,\n"
    "the IPA phonemes eSpeak NG gives for it with the voice's eSpeak NG voice, and the model\n"
    "ids they map to (with a word break, and the punctuation for a voice trained with it,\n"
    "between clauses). A text that begins with <speak> is SSML, read as the voice reads\n"
    "it: the phonemes and ids of each piece, markup applied.\n"
    "\n"
    "  -f, --file FILE         read the text from FILE ('-': standard input)\n"
    "      --ssml              the text is SSML (a fragment is read as if inside <speak>)\n"
    "\n";

struct phonemes_options {
    voice_options voice;
    std::string text_file;
    std::vector<std::string> words;
    bool ssml = false;
};

phonemes_options parse(int argc, char **argv, bool *help) {
    phonemes_options opt;
    for (int i = 0; i < argc; ++i) {
        const char *arg = argv[i];
        if (take_help_or_words(argc, argv, &i, help, &opt.words)) {
        } else if (take_voice_option(argc, argv, &i, &opt.voice)) {
        } else if (is_option(arg, "-f") || is_option(arg, "--file")) {
            opt.text_file = option_value(argc, argv, &i);
        } else if (std::strcmp(arg, "--ssml") == 0) {
            opt.ssml = true;
        } else {
            take_word(arg, &opt.words);
        }
    }
    return opt;
}

template <typename T> using library_array = std::unique_ptr<T, void (*)(void *)>;

int run(const phonemes_options &opt) {
    if (!opt.text_file.empty() && !opt.words.empty())
        throw usage_error{"give either a text or --file, not both"};
    if (opt.words.empty() && opt.text_file.empty() && isatty(STDIN_FILENO))
        throw usage_error{"give a text"};
    std::string error;
    const std::optional<std::string> read = job_text(opt.words, opt.text_file, "read", &error);
    if (!read) {
        message(error);
        return kExitFailed;
    }
    const std::string &text = *read;
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        throw usage_error{"give a text"};

    std::optional<loaded_voice> voice = load_voice(opt.voice, 1, &error);
    if (!voice) {
        report_failure(error);
        return kExitFailed;
    }
    speech_options reading;
    reading.ssml = opt.ssml || looks_like_ssml(text);
    size_t prefix = 0;
    const std::string document = ssml_document(reading, text, &prefix);
    brimlark_synth_params params = brimlark_synth_default_params();
    params.text_format = reading.ssml ? BRIMLARK_TEXT_SSML : BRIMLARK_TEXT_PLAIN;
    auto failed = [&](const char *what) {
        message(std::string(what) + ": " + reason_in_text(take_failure_reason(), prefix, text.size()));
        return kExitFailed;
    };
    // The front end's text of markup is no text of the caller's: shown for plain text only.
    char *normalized_raw = nullptr;
    char *used_raw = nullptr;
    if (!reading.ssml && brimlark_voice_normalize_text(voice->handle.get(), text.c_str(), &normalized_raw,
                                                       &used_raw) != BRIMLARK_OK) {
        report_failure("cannot normalise the text");
        return kExitFailed;
    }
    library_array<char> normalized(normalized_raw, brimlark_free);
    library_array<char> used(used_raw, brimlark_free);
    char *ipa_raw = nullptr;
    if (brimlark_voice_phonemize_with_params(voice->handle.get(), document.c_str(), &params, &ipa_raw) !=
        BRIMLARK_OK)
        return failed("cannot phonemize the text");
    library_array<char> ipa(ipa_raw, brimlark_free);
    int64_t *ids_raw = nullptr;
    size_t id_count = 0;
    if (brimlark_voice_text_to_ids_with_params(voice->handle.get(), document.c_str(), &params, &ids_raw,
                                               &id_count) != BRIMLARK_OK)
        return failed("cannot map the phonemes to ids");
    library_array<int64_t> ids(ids_raw, brimlark_free);

    // The phonemes the voice's map lacks, each once, in the order they first come.
    auto config = std::make_unique<voice_config>();
    const bool have_map = parse_model_config(voice->config_path.c_str(), config.get()) == 0;
    std::string unmapped;
    size_t count = 0;
    for (const char *p = ipa.get(); *p != '\0'; ++count) {
        size_t length = 1;
        while ((p[length] & 0xC0) == 0x80)
            ++length;
        const std::string phoneme(p, length);
        int32_t cp = static_cast<unsigned char>(p[0]);
        if (length > 1) {
            cp &= 0x7F >> length;
            for (size_t k = 1; k < length; ++k)
                cp = (cp << 6) | (p[k] & 0x3F);
        }
        int64_t scratch[MAX_IDS_PER_PHONEME];
        if (have_map && lookup_phoneme_ids(config.get(), cp, scratch, MAX_IDS_PER_PHONEME) == 0 &&
            unmapped.find(phoneme) == std::string::npos)
            unmapped += phoneme;
        p += length;
    }
    flush_library_lines();
    std::printf("voice: %s\n", voice->info.espeak_voice);
    if (normalized)
        std::printf("text: %s\n", normalized.get());
    for (const char *line = used ? used.get() : ""; *line != '\0';) {
        const char *end = std::strchr(line, '\n');
        const size_t n = end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line);
        std::printf("lexicon: %.*s\n", static_cast<int>(n), line);
        line += end != nullptr ? n + 1 : n;
    }
    std::printf("phonemes (%zu): %s\n", count, ipa.get());
    std::printf("ids (%zu):", id_count);
    for (size_t i = 0; i < id_count; ++i)
        std::printf(" %lld", static_cast<long long>(ids.get()[i]));
    std::printf("\n");
    if (!unmapped.empty())
        std::printf("not in the voice's map (dropped): %s\n", unmapped.c_str());
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kExitOk : kExitFailed;
}

} // namespace

int phonemes_main(int argc, char **argv) {
    return run_job("phonemes", argc, argv, parse, [] {
        std::fputs(kHelp, stdout);
        std::fputs(kVoiceHelp, stdout);
    }, run);
}
