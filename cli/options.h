// SPDX-License-Identifier: GPL-3.0-or-later
// What the jobs of the command share: exit statuses, usage errors, the options that pick
// and shape a voice and its output, reading texts, and loading a voice.
#ifndef BRIMLARK_CLI_OPTIONS_H
#define BRIMLARK_CLI_OPTIONS_H

#include "audio_out.h"
#include "brimlark.h"
#include "messages.h"
#include "subtitles.h"

#include <cstdio>
#include <exception>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Thrown by option parsing and checks of the command line; the job prints it with a hint
// to --help and exits with kExitUsage.
struct usage_error {
    std::string message;
};

// Prints "brimlark JOB: MESSAGE" and the --help hint; returns kExitUsage.
int print_usage_error(std::string_view job, const std::string &message);

// Number parsing for options and batch lines. nullopt for anything but a whole number in
// [min, max] or a finite number in (or at the edges of) the given range.
std::optional<long> parse_whole(std::string_view text, long min, long max);
std::optional<double> parse_number(std::string_view text);

// The options every job that loads a voice takes.
struct voice_options {
    std::string voice;       // -v NAME or -m PATH; empty: the default voice
    std::string config;      // -c FILE; empty: beside the model
    std::string espeak_data; // --espeak-data DIR
    std::string speaker;     // -s NUMBER or NAME; empty: the voice's default
    bool verbose = false;    // --verbose: the library's progress lines too
    std::string lexicon;     // --lexicon FILE: read after the voice's and the user's
};

// How the text is spoken: the command line's choices, before a voice is known.
struct speech_options {
    std::optional<double> speed;        // --speed X / --rate WPM: X > 1 is faster
    std::optional<double> length_scale; // --length-scale: the raw value, larger is slower
    std::optional<double> noise_scale;
    std::optional<double> noise_w;
    std::optional<double> sentence_silence; // seconds between sentences
    std::optional<double> clause_silence;   // seconds after a clause's punctuation
    std::optional<double> peak_level;       // dBFS of each sentence's peak
    bool emoji_names = false;               // --emoji-names: emoji read, not dropped
    bool ssml = false;                      // --ssml: the text is SSML markup
};

// Where and how audio is written.
struct output_options {
    std::optional<audio_format> format; // --format or --raw; else by the file's extension
    int sample_rate = 0;                // --sample-rate; 0 keeps the voice's
};

// Tries to take argv[*i] (and its value) as one of the shared options; true when it was
// one. Throws usage_error for a bad or missing value.
bool take_voice_option(int argc, char **argv, int *i, voice_options *opt);
bool take_speech_option(int argc, char **argv, int *i, speech_options *opt);
bool take_output_option(int argc, char **argv, int *i, output_options *opt);

// What every job that takes a text reads alike. take_help_or_words takes -h/--help (sets
// *help) and "--" (all that follows is words), true when argv[*i] was one of them;
// take_word takes what no option took: a word, or a usage error for an unknown option.
bool take_help_or_words(int argc, char **argv, int *i, bool *help,
                        std::vector<std::string> *words);
void take_word(const char *arg, std::vector<std::string> *words);

// The value of the option at argv[*i] ("-o FILE" or "--output=FILE"), advancing *i.
std::string option_value(int argc, char **argv, int *i);

// True when argv[i] is an option of that name, given as "NAME" or "NAME=VALUE".
bool is_option(const char *arg, const char *name);

// The value of the option at argv[*i] as a whole number in [min, max], advancing *i; a
// usage error "NAME takes WHAT from MIN to MAX, not 'VALUE'" otherwise.
long whole_option(int argc, char **argv, int *i, const char *name, long min, long max,
                  const char *what = "a number");

// The value as a number of seconds above 0 (at most a million); a usage error "NAME takes
// a positive number of seconds, not 'VALUE'" otherwise.
double seconds_option(int argc, char **argv, int *i, const char *name);

// The help text of the shared options.
extern const char *const kVoiceHelp;
extern const char *const kSpeechHelp;
extern const char *const kOutputHelp;

// Runs fn, the body of a job: a usage_error it throws is printed with the --help hint and
// gives kExitUsage; otherwise fn's own exit status.
template <typename Fn> int with_usage_errors(const char *job, Fn &&fn) {
    try {
        return fn();
    } catch (const usage_error &e) {
        return print_usage_error(job, e.message);
    }
}

// The frame of every job: parse(argc, argv, &help) gives its options (their .voice says
// whether to be verbose), print_help answers --help, run does the work. A usage error is
// exit 2 with its message, any other exception a failure with its reason.
template <typename Parse, typename PrintHelp, typename Run>
int run_job(const char *job, int argc, char **argv, Parse &&parse, PrintHelp &&print_help,
            Run &&run) {
    try {
        bool help = false;
        auto opt = parse(argc, argv, &help);
        if (help) {
            print_help();
            return kExitOk;
        }
        messages_init(job, opt.voice.verbose);
        return run(opt);
    } catch (const usage_error &e) {
        return print_usage_error(job, e.message);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "brimlark %s: %s\n", job, e.what());
        return kExitFailed;
    }
}

// Prints the help of `say`, batch mode included (say.cpp and batch.cpp share it).
void print_say_help();

// The format of an output path: the format option, else the extension (".wav" ...),
// else WAV for a name without one (devices such as /dev/null, "-"). Throws usage_error
// for an extension that is no known format.
audio_format output_format(const std::string &path, const output_options &opt);

// Why a text cannot be spoken as it is (a NUL byte, invalid UTF-8), or "" when it can.
// The position is a byte offset from 0.
std::string text_problem(std::string_view text);

// A job's text: its words joined by spaces, else what `file` holds (standard input when it
// is empty or "-"), as read_whole reads it. nullopt with *error set when reading fails or
// the text holds what text_problem names ("cannot VERB the text: it holds ...").
std::optional<std::string> job_text(const std::vector<std::string> &words,
                                    const std::string &file, const char *verb,
                                    std::string *error);

// Reads a whole file ("-": standard input). Throws usage_error for a file that cannot be
// opened; nullopt, with *error set (strerror), when reading fails.
std::optional<std::string> read_whole(const std::string &path, std::string *error);

// The message of an encoder's failure to write `where`: its own when it names the file.
std::string write_failure(const std::string &where, const std::string &error);

// A loaded voice and what the command needs to know about it.
struct loaded_voice {
    std::unique_ptr<brimlark_voice, void (*)(brimlark_voice *)> handle{nullptr,
                                                                       brimlark_voice_free};
    std::string name;       // as found on the voice path, or the model's file stem
    std::string model_path;
    std::string config_path;
    brimlark_voice_info info{};
};

// Finds and loads the voice of the options with `threads` inference threads. Throws
// usage_error when no file can be found; nullopt, with *error set, when it does not load.
std::optional<loaded_voice> load_voice(const voice_options &opt, int threads,
                                       std::string *error);

// "voice 'demo' (/path/demo.onnx): 22050 Hz, 1 speaker, eSpeak NG voice en-us".
std::string describe_voice(const loaded_voice &voice);

// The speaker the options name (a number or a name of the voice's speaker map), or
// BRIMLARK_SPEAKER_DEFAULT when none is given. Throws usage_error for one it lacks.
int32_t resolve_speaker(const loaded_voice &voice, const std::string &speaker);

// Whether a text is an SSML document: it starts with "<speak" (after white space, a byte
// order mark and an XML declaration or comments), so that SSML needs no --ssml.
bool looks_like_ssml(std::string_view text);

// The value of --subtitles-by at argv[*i] (word or sentence); a usage error otherwise.
cue_unit subtitles_by_value(int argc, char **argv, int *i);

// The text as the library is to read it: an SSML fragment (--ssml with a text that is not
// a <speak> document) inside <speak>...</speak>, *prefix set to the bytes put before it;
// any other text as it is, *prefix 0.
std::string ssml_document(const speech_options &opt, const std::string &text, size_t *prefix);

// A failure's reason with the place the library names in the document ssml_document made
// ("at line L, column C (byte B)") given in the caller's text of text_size bytes instead,
// or "at the end of the text" for the closing tag the command added. Unchanged when
// prefix is 0 or it names no place.
std::string reason_in_text(const std::string &reason, size_t prefix, size_t text_size);

// The synthesis parameters of the options for this voice and text: SSML when --ssml was
// given or the text looks like SSML.
brimlark_synth_params synth_params(const loaded_voice &voice, const speech_options &opt,
                                   std::string_view text);

// The number of cores this process may run on.
int available_cores();

// SIGINT and SIGTERM from now on only set a flag, so that a job can stop between (or
// inside) utterances and leave no partial file; stop_signal() is that signal, or 0.
void install_stop_signals();
int stop_signal();

#endif
