// SPDX-License-Identifier: GPL-3.0-or-later
#include "options.h"

#include "voices.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// eSpeak NG's default rate: --rate 175 is --speed 1.
constexpr double kWordsPerMinuteAtSpeed1 = 175.0;
// Bounds that keep a typing slip from asking for hours of audio or none at all.
constexpr double kMinSpeed = 0.05, kMaxSpeed = 20.0;
// The limits here are spelled out again as text in the messages of take_speech_option() and
// take_output_option(), so a changed number needs its wording changed there too. Length scale has
// no lower constant: its lower end is 0, itself excluded.
constexpr double kMaxLengthScale = 20.0;
constexpr double kMaxNoise = 10.0;
constexpr double kMaxSentenceSilence = 60.0;
// These are long to match parse_whole(); the upper one fits an int, so the cast in
// take_output_option() loses nothing.
constexpr long kMinSampleRate = 1000, kMaxSampleRate = 384000;

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Turns an option's text into a number within min and max, both allowed unless min_open shuts out
// min itself: a length scale of 0 is refused, a noise scale of 0 is fine. `what` completes the
// sentence "NAME takes ..." for the user. Infinities and NaN never reach the comparisons, since
// parse_number() has turned them down.
double number_in(const char *name, const std::string &text, double min, double max,
                 bool min_open, const char *what) {
    const auto value = parse_number(text);
    if (!value || *value > max || *value < min || (min_open && *value == min))
        throw usage_error{std::string(name) + " takes " + what + ", not " + quoted(text)};
    return *value;
}

// 0 until a stop signal arrives, then the number of the latest one. Written by the signal handler
// and read through stop_signal().
std::atomic<int> g_stop_signal{0};

// A handler may interrupt any code, even an allocation or a held lock, so it does nothing but this
// one atomic store; the reaction belongs to ordinary code that polls stop_signal().
extern "C" void on_stop_signal(int signal) { g_stop_signal.store(signal); }

// Follows symbolic links, so a link to a directory counts. A path that is missing or cannot be
// examined gives false.
bool is_directory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// Returns the usage exit status so that a caller can print and return in one statement. The same
// name goes into both lines: job "say" gives "brimlark say: ..." and "Try 'brimlark say --help'.",
// an empty job just "brimlark".
int print_usage_error(std::string_view job, const std::string &message) {
    const std::string name = job.empty() ? "brimlark" : "brimlark " + std::string(job);
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", name.c_str(), message.c_str(),
                 name.c_str());
    return kExitUsage;
}

// Accepts decimal text that is a number from its first to its last character: "12" passes, while
// "12x", " 12", "1.5" and "" give nothing. A leading sign is allowed, subject to min and max.
std::optional<long> parse_whole(std::string_view text, long min, long max) {
    // 20 characters hold the longest 64-bit value, minus sign included.
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    const std::string s(text);
    char *end = nullptr;
    // strtol reports overflow only through errno and never clears it, so a leftover error would
    // make a good number look bad.
    errno = 0;
    const long value = std::strtol(s.c_str(), &end, 10);
    // With no digits at all, `end` stays at the first character, so the test on *end covers that
    // case too. strtol skips leading white space by itself, which is why the first character is
    // checked separately.
    if (errno != 0 || *end != '\0' || value < min || value > max || std::isspace(s[0]))
        return std::nullopt;
    return value;
}

// The floating-point twin of parse_whole(), with the same whole-text rule. strtod also understands
// "1e1" and hexadecimal, which pass, and "inf" and "nan", which isfinite() rejects.
std::optional<double> parse_number(std::string_view text) {
    if (text.empty() || text.size() > 64)
        return std::nullopt;
    const std::string s(text);
    char *end = nullptr;
    errno = 0;
    const double value = std::strtod(s.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(value) || std::isspace(s[0]))
        return std::nullopt;
    return value;
}

// Matches the exact name, or a long name followed by '='. The character after the name decides:
// "--speed=2" is --speed, but "--speedy" is not. name[1] is '-' only for long names, so "-v=x"
// does not match "-v".
bool is_option(const char *arg, const char *name) {
    const size_t n = std::strlen(name);
    return std::strncmp(arg, name, n) == 0 && (arg[n] == '\0' || (arg[n] == '=' && name[1] == '-'));
}

long whole_option(int argc, char **argv, int *i, const char *name, long min, long max,
                  const char *what) {
    const std::string text = option_value(argc, argv, i);
    const std::optional<long> value = parse_whole(text, min, max);
    if (!value)
        throw usage_error{std::string(name) + " takes " + what + " from " + std::to_string(min) +
                          " to " + std::to_string(max) + ", not " + quoted(text)};
    return *value;
}

double seconds_option(int argc, char **argv, int *i, const char *name) {
    const std::string text = option_value(argc, argv, i);
    const std::optional<double> value = parse_number(text);
    if (!value || *value <= 0 || *value > 1e6)
        throw usage_error{std::string(name) + " takes a positive number of seconds, not " + quoted(text)};
    return *value;
}

// Fetches the value of the option at *i, either from behind the '=' or from the next argument. In
// the second case *i moves onto that argument, so the caller's loop goes on after it and does not
// take the value for a word.
std::string option_value(int argc, char **argv, int *i) {
    const char *arg = argv[*i];
    if (arg[0] == '-' && arg[1] == '-') {
        // Cuts at the first '=', so a value may hold more of them: "--output=a=b.wav" gives
        // "a=b.wav". "--output=" gives an empty string, which counts as a value here; options that
        // cannot use one check for it themselves.
        if (const char *eq = std::strchr(arg, '='))
            return eq + 1;
    }
    if (*i + 1 >= argc) {
        // Named by its long form, which says what the value is.
        static const char *const kLongNames[][2] = {
            {"-v", "--voice"},   {"-m", "--model"}, {"-c", "--config"}, {"-s", "--speaker"},
            {"-o", "--output"}, {"-f", "--file"},  {"-j", "--jobs"}};
        std::string name = arg;
        for (const auto &pair : kLongNames)
            if (name == pair[0])
                name = pair[1];
        throw usage_error{"option " + name + " needs a value"};
    }
    // The next argument is taken whatever it looks like, even with a leading '-'; "-o -" depends
    // on this.
    return argv[++*i];
}

const char *const kVoiceHelp =
    "voice options:\n"
    "  -v, --voice NAME|FILE   a voice by name on the voice path ('brimlark voices' lists\n"
    "                          them) or an ONNX model file (default: en-us, else demo)\n"
    "  -m, --model FILE        the voice's ONNX model\n"
    "  -c, --config FILE       its JSON configuration (default: the model path + .json)\n"
    "  -s, --speaker N|NAME    speaker number or name of a multi-speaker voice\n"
    "                          (default: speaker 0)\n"
    "      --espeak-data DIR   eSpeak NG data directory (default: eSpeak NG's own)\n"
    "      --lexicon FILE      a pronunciation lexicon (WORD /IPA/ or WORD RESPELLING a\n"
    "                          line), read after MODEL.lexicon and the user's\n"
    "                          $XDG_CONFIG_HOME/brimlark/lexicon\n"
    "      --verbose           show the library's progress lines too (-v is --voice)\n"
    "\n"
    "Voices are looked up in $BRIMLARK_VOICES (directories separated by ':'),\n"
    "~/.local/share/brimlark/voices and the installed share/brimlark/voices.\n";

const char *const kSpeechHelp =
    "speech options:\n"
    "      --speed X           speaking speed from 0.05 to 20: 2 is twice as fast, 0.5\n"
    "                          half as fast (default 1: the voice's own pace)\n"
    "      --rate WPM          the same in words per minute, eSpeak NG style (175 = 1)\n"
    "      --length-scale X    the model's raw length scale instead (larger is slower)\n"
    "      --noise-scale X     the model's noise scale (default: the voice's)\n"
    "      --noise-w X         the model's noise width (default: the voice's)\n"
    "      --sentence-silence S  seconds of silence between sentences (default 0.2)\n"
    "      --clause-silence S  seconds of silence after a comma, semicolon, ... for a\n"
    "                          voice not trained to pause there (default 0; 0.12 is a\n"
    "                          reader's comma)\n"
    "      --peak-level DB     each sentence's peak in dBFS, -60 to 0 (default -1)\n"
    "      --emoji-names       read emoji as their names (default: they are dropped)\n"
    "      --ssml              the text is SSML (a text that starts with <speak is\n"
    "                          SSML without it): breaks, marks, say-as, sub, phoneme,\n"
    "                          prosody, emphasis, voice, lang\n";

const char *const kOutputHelp =
    "output options:\n"
    "      --format NAME       wav, flac, opus (Ogg), mp3 or pcm (raw); default: by the\n"
    "                          output's extension (.wav .flac .ogg .opus .mp3 .pcm .raw),\n"
    "                          WAV without one\n"
    "      --raw               headerless 16-bit little-endian mono PCM (--format pcm)\n"
    "      --sample-rate HZ    resample to HZ (default: the voice's rate)\n";

bool take_voice_option(int argc, char **argv, int *i, voice_options *opt) {
    const char *arg = argv[*i];
    if (is_option(arg, "-v") || is_option(arg, "--voice") || is_option(arg, "-m") ||
        is_option(arg, "--model")) {
        std::string value = option_value(argc, argv, i);
        if (value.empty())
            throw usage_error{std::string(arg) + " needs a voice name or a model file"};
        opt->voice = std::move(value);
    } else if (is_option(arg, "-c") || is_option(arg, "--config")) {
        opt->config = option_value(argc, argv, i);
    } else if (is_option(arg, "--espeak-data")) {
        opt->espeak_data = option_value(argc, argv, i);
    } else if (is_option(arg, "-s") || is_option(arg, "--speaker")) {
        opt->speaker = option_value(argc, argv, i);
        if (opt->speaker.empty() || opt->speaker[0] == '-')
            throw usage_error{"--speaker takes a whole number of 0 or more or a speaker name, not " +
                              quoted(opt->speaker)};
    } else if (std::strcmp(arg, "--verbose") == 0) {
        opt->verbose = true;
    } else if (is_option(arg, "--lexicon")) {
        opt->lexicon = option_value(argc, argv, i);
        if (opt->lexicon.empty())
            throw usage_error{"--lexicon needs a file"};
    } else {
        return false;
    }
    return true;
}

bool take_speech_option(int argc, char **argv, int *i, speech_options *opt) {
    const char *arg = argv[*i];
    if (is_option(arg, "--speed")) {
        const std::string text = option_value(argc, argv, i);
        opt->speed = number_in("--speed", text, kMinSpeed, kMaxSpeed, false,
                               "a number from 0.05 to 20 (2 is twice as fast)");
    } else if (is_option(arg, "--rate")) {
        const std::string text = option_value(argc, argv, i);
        const double wpm = number_in("--rate", text, kMinSpeed * kWordsPerMinuteAtSpeed1,
                                     kMaxSpeed * kWordsPerMinuteAtSpeed1, false,
                                     "words per minute from 9 to 3500 (175 is speed 1)");
        opt->speed = wpm / kWordsPerMinuteAtSpeed1;
    } else if (is_option(arg, "--length-scale")) {
        opt->length_scale = number_in("--length-scale", option_value(argc, argv, i), 0.0,
                                      kMaxLengthScale, true, "a number above 0, at most 20");
    } else if (is_option(arg, "--noise-scale")) {
        opt->noise_scale = number_in("--noise-scale", option_value(argc, argv, i), 0.0, kMaxNoise,
                                     false, "a number from 0 to 10");
    } else if (is_option(arg, "--noise-w")) {
        opt->noise_w = number_in("--noise-w", option_value(argc, argv, i), 0.0, kMaxNoise, false,
                                 "a number from 0 to 10");
    } else if (is_option(arg, "--sentence-silence")) {
        opt->sentence_silence = number_in("--sentence-silence", option_value(argc, argv, i), 0.0,
                                          kMaxSentenceSilence, false, "seconds from 0 to 60");
    } else if (is_option(arg, "--clause-silence")) {
        opt->clause_silence = number_in("--clause-silence", option_value(argc, argv, i), 0.0,
                                        kMaxSentenceSilence, false, "seconds from 0 to 60");
    } else if (is_option(arg, "--peak-level")) {
        opt->peak_level = number_in("--peak-level", option_value(argc, argv, i), -60.0, 0.0,
                                    false, "dBFS from -60 to 0");
    } else if (std::strcmp(arg, "--emoji-names") == 0) {
        opt->emoji_names = true;
    } else if (std::strcmp(arg, "--ssml") == 0) {
        opt->ssml = true;
    } else {
        return false;
    }
    return true;
}

// Same contract as take_voice_option(). --raw and --format set one field, so the later one on the
// command line decides.
bool take_output_option(int argc, char **argv, int *i, output_options *opt) {
    const char *arg = argv[*i];
    if (is_option(arg, "--format")) {
        const std::string name = option_value(argc, argv, i);
        opt->format = audio_format_from_name(name);
        if (!opt->format)
            throw usage_error{"--format takes wav, flac, opus, ogg, mp3, pcm or raw, not " +
                              quoted(name)};
    } else if (std::strcmp(arg, "--raw") == 0) {
        opt->format = audio_format::raw;
    } else if (is_option(arg, "--sample-rate")) {
        const std::string text = option_value(argc, argv, i);
        const auto rate = parse_whole(text, kMinSampleRate, kMaxSampleRate);
        if (!rate)
            throw usage_error{"--sample-rate takes a whole number of Hz from 1000 to 384000, not " +
                              quoted(text)};
        opt->sample_rate = static_cast<int>(*rate);
    } else {
        return false;
    }
    return true;
}

// Chooses the format in order: the option, the path's extension, then WAV for a name without an
// extension. An unknown extension is a usage error, so "notes.txt" does not silently become WAV.
audio_format output_format(const std::string &path, const output_options &opt) {
    if (opt.format)
        return *opt.format;
    if (const auto format = audio_format_from_path(path))
        return *format;
    // Only the last path component is searched for a dot: in "out.d/track" the dot belongs to the
    // directory, and the file gets WAV. A dot at position 0 marks a hidden file, not an extension.
    const size_t slash = path.find_last_of('/');
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = file.find_last_of('.');
    if (dot == std::string::npos || dot == 0)
        return audio_format::wav;
    throw usage_error{"cannot tell the audio format of " + quoted(path) + " from its extension '" +
                      file.substr(dot) + "'; name it .wav, .flac, .ogg, .opus, .mp3, .pcm or "
                      ".raw, or give --format"};
}

// Returns an empty string for valid UTF-8 without NUL bytes, otherwise a phrase that fits after
// "it holds". Positions are byte offsets from 0 and name the first byte of the bad sequence, even
// if a later byte of it is wrong.
std::string text_problem(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0)
            return "a NUL byte at byte " + std::to_string(i);
        size_t length = 1;
        uint32_t min = 0;
        // The lead byte gives the length, and `min` is the smallest code point that needs that
        // many bytes. C0 and C1 could only start overlong forms and F5 and up would pass U+10FFFF,
        // so they fall through to the error, as do stray continuation bytes.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4, min = 0x10000;
        } else if (c >= 0x80) {
            return "invalid UTF-8 at byte " + std::to_string(i);
        }
        // The shifted mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
        // For C3 A9 that is 3, and the loop makes it (3 << 6) | 0x29 = 0xE9.
        uint32_t cp = length == 1 ? c : c & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            // The length test comes first, so a sequence cut off by the end of the text is
            // reported without reading past it.
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return "invalid UTF-8 at byte " + std::to_string(i);
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        // Catches what the byte patterns alone let through: E0 80 80 decodes to 0, below its
        // minimum 0x800; F4 90 80 80 gives 0x110000; ED A0 80 gives the surrogate 0xD800.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return "invalid UTF-8 at byte " + std::to_string(i);
        i += length;
    }
    return {};
}

// Reads a file, or standard input for "-", to its end. A path that cannot be opened throws
// usage_error, while a read that fails later sets *error and returns nothing. An empty file is a
// success with empty text. A directory opens but fails at the first read.
std::optional<std::string> read_whole(const std::string &path, std::string *error) {
    const bool standard_input = path == "-";
    const int fd = standard_input ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw usage_error{"cannot open " + quoted(path) + ": " + std::strerror(errno)};
    std::string text;
    bool failed = false;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
            continue;
        }
        // A signal arrived before any data did; the read is simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = "cannot read " + (standard_input ? std::string("standard input") : quoted(path)) +
                     ": " + std::strerror(errno);
            failed = true;
        }
        break;
    }
    // Standard input was not opened here, so it is left open.
    if (!standard_input)
        close(fd);
    if (failed)
        return std::nullopt;
    return text;
}

// Handles -h, --help and "--". After "--" everything left becomes words, even "-x" or "--help",
// and *i ends at argc. Returns false for other arguments, with nothing changed.
bool take_help_or_words(int argc, char **argv, int *i, bool *help,
                        std::vector<std::string> *words) {
    const char *arg = argv[*i];
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
        *help = true;
        return true;
    }
    if (std::strcmp(arg, "--") != 0)
        return false;
    for (++*i; *i < argc; ++*i)
        words->emplace_back(argv[*i]);
    return true;
}

// Meant for what no option taker accepted, so anything still starting with '-' is an unknown
// option, "-5" included; such text has to follow "--". A lone "-" is a word.
void take_word(const char *arg, std::vector<std::string> *words) {
    if (arg[0] == '-' && arg[1] != '\0')
        throw usage_error{"unknown option '" + std::string(arg) + "'"};
    words->emplace_back(arg);
}

// Gets the text from the words, or with no words from `file`, or from standard input if that is
// empty too. One empty argument still counts as a word, so standard input is not read then.
// Returns nothing with *error set if reading fails or the text is not valid; an unopenable file
// throws from read_whole().
std::optional<std::string> job_text(const std::vector<std::string> &words,
                                    const std::string &file, const char *verb,
                                    std::string *error) {
    std::optional<std::string> text;
    if (words.empty()) {
        text = read_whole(file.empty() ? "-" : file, error);
        if (!text)
            return std::nullopt;
    } else {
        text.emplace();
        for (const std::string &w : words)
            *text += (text->empty() ? "" : " ") + w;
    }
    if (const std::string problem = text_problem(*text); !problem.empty()) {
        *error = std::string("cannot ") + verb + " the text: it holds " + problem;
        return std::nullopt;
    }
    return text;
}

// Avoids a doubled phrase: an error that already starts with "cannot " stands as it is, and others
// get "cannot write WHERE: " in front.
std::string write_failure(const std::string &where, const std::string &error) {
    if (error.rfind("cannot ", 0) == 0)
        return error;
    return "cannot write " + where + ": " + error;
}

std::optional<loaded_voice> load_voice(const voice_options &opt, int threads, std::string *error) {
    std::string why;
    const std::optional<voice_files> files =
        opt.voice.empty() ? default_voice(&why) : find_voice(opt.voice, &why);
    if (!files)
        throw usage_error{why};
    const std::string config = opt.config.empty() ? files->config_path : opt.config;
    if (!readable_file(config))
        throw usage_error{"configuration file " + quoted(config) +
                          " does not exist or cannot be read"};
    if (!opt.espeak_data.empty() && !is_directory(opt.espeak_data))
        throw usage_error{"eSpeak NG data directory " + quoted(opt.espeak_data) +
                          " does not exist"};

    if (!opt.lexicon.empty() && !readable_file(opt.lexicon))
        throw usage_error{"lexicon " + quoted(opt.lexicon) + " does not exist or cannot be read"};

    brimlark_voice_params params = brimlark_voice_default_params();
    params.config_path = config.c_str();
    params.espeak_data_path = opt.espeak_data.empty() ? nullptr : opt.espeak_data.c_str();
    params.lexicon_path = opt.lexicon.empty() ? nullptr : opt.lexicon.c_str();
    params.inference_threads = threads;
    loaded_voice voice;
    voice.handle.reset(brimlark_voice_load(files->model_path.c_str(), &params));
    voice.name = files->name;
    voice.model_path = files->model_path;
    voice.config_path = config;
    if (!voice.handle || brimlark_voice_get_info(voice.handle.get(), &voice.info) != BRIMLARK_OK) {
        *error = "cannot load the voice " + files->model_path;
        return std::nullopt;
    }
    return voice;
}

std::string describe_voice(const loaded_voice &voice) {
    const int32_t speakers = voice.info.num_speakers;
    return "voice '" + voice.name + "' (" + voice.model_path + "): " +
           std::to_string(voice.info.sample_rate) + " Hz, " + std::to_string(speakers) +
           (speakers == 1 ? " speaker" : " speakers") + ", eSpeak NG voice " +
           voice.info.espeak_voice;
}

// Turns --speaker into the id for synthesis, or BRIMLARK_SPEAKER_DEFAULT if none was given. Text
// that parses as a number is never tried as a name. A number above INT32_MAX does not parse and so
// is looked up as a name.
int32_t resolve_speaker(const loaded_voice &voice, const std::string &speaker) {
    if (speaker.empty())
        return BRIMLARK_SPEAKER_DEFAULT;
    const int32_t count = voice.info.num_speakers;
    if (const auto number = parse_whole(speaker, 0, INT32_MAX)) {
        // Speaker 0 of a single-speaker voice is its only one, fed no speaker input.
        if (*number == 0 && !voice.info.has_speaker_input)
            return BRIMLARK_SPEAKER_DEFAULT;
        if (voice.info.has_speaker_input && *number < count)
            return static_cast<int32_t>(*number);
        // eSpeak NG's -s is words per minute; say where that went.
        const std::string rate_hint =
            *number >= 80 ? " (for words per minute, as eSpeak NG's -s, use --rate " + speaker + ")"
                          : "";
        if (!voice.info.has_speaker_input)
            throw usage_error{"voice '" + voice.name + "' has a single speaker; --speaker " +
                              speaker + " is for multi-speaker voices" + rate_hint};
        throw usage_error{"voice '" + voice.name + "' has speakers 0 to " +
                          std::to_string(count - 1) + ", not " + speaker + rate_hint};
    }
    // Names go to the library, where a negative id means there is no such speaker.
    const int32_t id = brimlark_voice_speaker_id(voice.handle.get(), speaker.c_str());
    if (id >= 0)
        return id;
    std::string names;
    // Stops adding once the list reaches 200 characters, to keep the message readable for voices
    // with hundreds of speakers; the last name added may run past that. Speakers without a name
    // are skipped.
    for (int32_t k = 0; k < count && names.size() < 200; ++k)
        if (const char *name = brimlark_voice_speaker_name(voice.handle.get(), k))
            names += std::string(names.empty() ? "" : ", ") + name;
    throw usage_error{"voice '" + voice.name + "' has no speaker named " + quoted(speaker) +
                      (names.empty() ? std::string(" (it names none; give a number)")
                                     : " (it has " + names + ")")};
}

bool looks_like_ssml(std::string_view text) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (text.substr(0, kBom.size()) == kBom)
        text.remove_prefix(kBom.size());
    for (;;) {
        const size_t start = text.find_first_not_of(" \t\r\n");
        if (start == std::string_view::npos)
            return false;
        text.remove_prefix(start);
        // What XML allows before the root element.
        std::string_view close;
        if (text.substr(0, 5) == "<?xml")
            close = "?>";
        else if (text.substr(0, 4) == "<!--")
            close = "-->";
        else
            break;
        const size_t end = text.find(close);
        if (end == std::string_view::npos)
            return false;
        text.remove_prefix(end + close.size());
    }
    if (text.substr(0, 6) != "<speak")
        return false;
    // "<speak>", "<speak xmlns=...>", "<speak/>"; not "<speaker>".
    return text.size() > 6 && text[6] != '\0' && std::strchr(" \t\r\n>/", text[6]) != nullptr;
}

std::string ssml_document(const speech_options &opt, const std::string &text, size_t *prefix) {
    constexpr std::string_view kOpen = "<speak>", kClose = "</speak>";
    *prefix = 0;
    if (!opt.ssml || looks_like_ssml(text))
        return text;
    *prefix = kOpen.size();
    return std::string(kOpen) + text + std::string(kClose);
}

std::string reason_in_text(const std::string &reason, size_t prefix, size_t text_size) {
    const size_t at = reason.find(" at line ");
    if (prefix == 0 || at == std::string::npos)
        return reason;
    unsigned long line = 0, column = 0, byte = 0;
    int taken = 0;
    if (std::sscanf(reason.c_str() + at, " at line %lu, column %lu (byte %lu)%n", &line, &column,
                    &byte, &taken) != 3 || taken == 0 || byte < prefix)
        return reason;
    const std::string rest = reason.substr(at + static_cast<size_t>(taken));
    if (byte - prefix >= text_size)
        return reason.substr(0, at) + " at the end of the text" + rest;
    if (line == 1)
        column -= std::min<unsigned long>(column - 1, prefix);
    return reason.substr(0, at) + " at line " + std::to_string(line) + ", column " +
           std::to_string(column) + " (byte " + std::to_string(byte - prefix) + ")" + rest;
}

brimlark_synth_params synth_params(const loaded_voice &voice, const speech_options &opt,
                                   std::string_view text) {
    brimlark_synth_params params = brimlark_synth_default_params();
    params.text_format =
        opt.ssml || looks_like_ssml(text) ? BRIMLARK_TEXT_SSML : BRIMLARK_TEXT_PLAIN;
    if (opt.length_scale)
        params.length_scale = static_cast<float>(*opt.length_scale);
    else if (opt.speed && *opt.speed != 1.0)
        params.length_scale = static_cast<float>(voice.info.length_scale / *opt.speed);
    if (opt.noise_scale)
        params.noise_scale = static_cast<float>(*opt.noise_scale);
    if (opt.noise_w)
        params.noise_w = static_cast<float>(*opt.noise_w);
    if (opt.sentence_silence)
        params.sentence_silence = static_cast<float>(*opt.sentence_silence);
    if (opt.clause_silence)
        params.clause_silence = static_cast<float>(*opt.clause_silence);
    if (opt.peak_level)
        params.peak_level = static_cast<float>(*opt.peak_level);
    params.emoji_names = opt.emoji_names ? 1 : 0;
    return params;
}

// Takes the CPUs this process may run on, lowers that to the container's quota if there is one,
// and never returns less than 1.
int available_cores() {
    int cores = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cores = CPU_COUNT(&set);
    // The fallback if the affinity call fails; hardware_concurrency() may itself answer 0, which
    // the final max() covers.
    if (cores <= 0)
        cores = static_cast<int>(std::thread::hardware_concurrency());
    // A container's CPU quota (cgroup v2 "QUOTA PERIOD", as Kubernetes limits set it) leaves
    // fewer cores than the affinity mask shows; more workers than that only take turns.
    if (FILE *f = std::fopen("/sys/fs/cgroup/cpu.max", "re")) {
        long quota = 0, period = 0;
        // Rounds up, so a quota of 150000 per 100000 counts as 2 cores. Without a limit the file
        // starts with the word "max", the scan finds no number, and the count stays as it was.
        if (std::fscanf(f, "%ld %ld", &quota, &period) == 2 && quota > 0 && period > 0)
            cores = std::min<long>(cores, std::max<long>(1, (quota + period - 1) / period));
        std::fclose(f);
    }
    return std::max(cores, 1);
}

// From here on SIGINT and SIGTERM no longer end the process, not even when repeated; they are only
// recorded, so the job has to poll stop_signal(). SA_RESTART is not set, so a blocking system call
// can return early with EINTR.
void install_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int stop_signal() { return g_stop_signal.load(); }

void print_say_help() {
    std::fputs(
        "usage: brimlark say [options] [TEXT...]\n"
        "       brimlark say --batch FILE|- [options]\n"
        "Speaks TEXT (the arguments joined by spaces), the file given with -f, or standard\n"
        "input, sentence by sentence as it is made, to the speakers, an audio file or a pipe.\n"
        "\n"
        "  -o, --output FILE       the file to write; '-' streams to standard output (WAV\n"
        "                          with open-ended sizes, or --raw). Without it, the speech\n"
        "                          plays on the audio device\n"
        "      --device NAME       the ALSA device to play on (default: default, which is\n"
        "                          PulseAudio's or PipeWire's where one runs)\n"
        "      --stdout            the same as -o -\n"
        "  -f, --file FILE         read the text from FILE ('-': standard input)\n"
        "  -q, --quiet             hide the command's own progress (failures always show)\n"
        "      --threads N         threads of one inference (default 1; 0: all cores)\n"
        "      --subtitles FILE    also write subtitles as the speech is made: WebVTT (.vtt)\n"
        "                          or SubRip (.srt), one cue per word\n"
        "      --subtitles-by word|sentence  one cue per word (default) or per sentence\n"
        "      --timings FILE      also write JSON lines: one per word (word, text_offset,\n"
        "                          text_length in bytes of the text; start, end in seconds)\n"
        "                          and one per SSML mark (mark, start)\n"
        "\n"
        "batch options:\n"
        "      --batch FILE|-      one utterance per line: plain text, or a JSON object with\n"
        "                          \"text\" and optional \"speaker\", \"speed\",\n"
        "                          \"length_scale\", \"output\"\n"
        "      --output-dir DIR    where lines without \"output\" go, as NNNN.wav numbered by\n"
        "                          line (created if missing; default: the current directory)\n"
        "  -j, --jobs N            parallel workers sharing one voice (default: the cores)\n"
        "      --skip-existing     keep outputs that exist: resumes an interrupted batch\n"
        "      --subtitles vtt|srt each line's subtitles beside its output (out/0001.vtt)\n"
        "      --timings           each line's word timings beside its output\n"
        "                          (out/0001.jsonl)\n"
        "      --manifest FILE     one JSON line per utterance: line, output, seconds,\n"
        "                          status, error\n"
        "      --shard K/N         only the lines whose number is K modulo N (0 <= K < N);\n"
        "                          by default from SLURM_ARRAY_TASK_ID and\n"
        "                          SLURM_ARRAY_TASK_COUNT. Output names stay the whole batch's\n"
        "      --shards N          N shards, this one numbered by JOB_COMPLETION_INDEX\n"
        "                          (Kubernetes Indexed Jobs)\n"
        "\n",
        stdout);
    std::fputs(kVoiceHelp, stdout);
    std::fputs("\n", stdout);
    std::fputs(kSpeechHelp, stdout);
    std::fputs("\n", stdout);
    std::fputs(kOutputHelp, stdout);
    std::fputs("\n"
               "examples:\n"
               "  brimlark say \"Hello there.\"\n"
               "  brimlark say -o - \"Hello there.\" | sox - hello.flac\n"
               "  brimlark say --raw -o - \"Hello.\" | sox -t raw -r 22050 -e signed -b 16 -c 1 - hi.ogg\n"
               "  brimlark say -v en-us --speed 1.25 -f chapter.txt -o chapter.mp3\n"
               "  brimlark say -o talk.wav --subtitles talk.vtt --timings talk.jsonl -f talk.txt\n"
               "  brimlark say -o hi.wav '<speak>Hi<break time=\"300ms\"/> there.</speak>'\n"
               "  brimlark say --batch lines.jsonl --output-dir out/ --manifest out/manifest.jsonl\n",
               stdout);
}

cue_unit subtitles_by_value(int argc, char **argv, int *i) {
    const std::string unit = option_value(argc, argv, i);
    if (unit != "word" && unit != "sentence")
        throw usage_error{"--subtitles-by takes word or sentence, not '" + unit + "'"};
    return unit == "word" ? cue_unit::word : cue_unit::sentence;
}
