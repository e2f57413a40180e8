// SPDX-License-Identifier: GPL-3.0-or-later
// brimlark say: one text, spoken sentence by sentence to the speakers, a file or a pipe.
#include "jobs.h"
#include "messages.h"
#include "options.h"
#include "playback.h"
#include "subtitles.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <future>
#include <system_error>
#include <unistd.h>

namespace {

struct say_options {
    voice_options voice;
    speech_options speech;
    output_options output;
    std::string output_path;                      // empty: played
    std::string device = kDefaultPlaybackDevice;  // --device, without -o
    bool device_given = false;
    std::string text_file; // -f; empty: the arguments, else standard input
    int threads = 1;       // of one inference; 0: all cores
    bool quiet = false;
    std::string subtitles_path;           // --subtitles: .vtt or .srt
    cue_unit subtitles_by = cue_unit::word; // --subtitles-by
    bool subtitles_by_given = false;
    std::string timings_path;             // --timings: JSON lines
    std::vector<std::string> words;
};

say_options parse(int argc, char **argv, bool *help) {
    say_options opt;
    for (int i = 0; i < argc; ++i) {
        const char *arg = argv[i];
        if (take_help_or_words(argc, argv, &i, help, &opt.words)) {
        } else if (take_voice_option(argc, argv, &i, &opt.voice) ||
                   take_speech_option(argc, argv, &i, &opt.speech) ||
                   take_output_option(argc, argv, &i, &opt.output)) {
        } else if (is_option(arg, "-o") || is_option(arg, "--output")) {
            opt.output_path = option_value(argc, argv, &i);
            if (opt.output_path.empty())
                throw usage_error{"--output needs a file name ('-' for standard output)"};
        } else if (is_option(arg, "--threads")) {
            const std::string text = option_value(argc, argv, &i);
            const auto threads = parse_whole(text, 0, 256);
            if (!threads)
                throw usage_error{"--threads takes a whole number from 0 (all cores) to 256, not '" +
                                  text + "'"};
            opt.threads = static_cast<int>(*threads);
        } else if (is_option(arg, "--device")) {
            opt.device = option_value(argc, argv, &i);
            opt.device_given = true;
            if (opt.device.empty())
                throw usage_error{"--device needs an ALSA device name (default, null, hw:0, ...)"};
        } else if (std::strcmp(arg, "--stdout") == 0) {
            opt.output_path = "-";
        } else if (is_option(arg, "-f") || is_option(arg, "--file")) {
            opt.text_file = option_value(argc, argv, &i);
            if (opt.text_file.empty())
                throw usage_error{"--file needs a file name ('-' for standard input)"};
        } else if (std::strcmp(arg, "-q") == 0 || std::strcmp(arg, "--quiet") == 0) {
            opt.quiet = true;
        } else if (is_option(arg, "--subtitles")) {
            opt.subtitles_path = option_value(argc, argv, &i);
            if (!subtitle_format_from_path(opt.subtitles_path))
                throw usage_error{"--subtitles takes a file named .vtt (WebVTT) or .srt (SubRip), "
                                  "not '" + opt.subtitles_path + "'"};
        } else if (is_option(arg, "--subtitles-by")) {
            opt.subtitles_by = subtitles_by_value(argc, argv, &i);
            opt.subtitles_by_given = true;
        } else if (is_option(arg, "--timings")) {
            opt.timings_path = option_value(argc, argv, &i);
            if (opt.timings_path.empty() || opt.timings_path == "-")
                throw usage_error{"--timings needs a file name"};
        } else {
            take_word(arg, &opt.words);
        }
    }
    return opt;
}

// A file of subtitles or timings written beside the audio.
struct timing_file {
    std::string path;
    std::unique_ptr<timing_writer> writer;
};

struct writer_state {
    audio_encoder *encoder = nullptr;
    std::vector<timing_file> *timing_files = nullptr;
    size_t prefix = 0; // bytes the command put before the caller's text (ssml_document)
    bool write_failed = false;
    const timing_file *failed_file = nullptr; // the file whose write failed, else the audio
};

// --verbose: what each piece of speech was, its bytes those of the caller's text.
void describe_chunk(const brimlark_chunk &chunk, size_t prefix) {
    const size_t start = chunk.text_offset - std::min(chunk.text_offset, prefix);
    char line[128];
    std::snprintf(line, sizeof line, "sentence %d: %.2f seconds, bytes %zu to %zu of the text",
                  chunk.index + 1,
                  static_cast<double>(chunk.sample_count) / std::max(1, chunk.sample_rate),
                  start, start + chunk.text_length);
    note(line);
}

extern "C" int write_chunk(const brimlark_chunk *chunk, void *user) {
    auto *state = static_cast<writer_state *>(user);
    if (stop_signal() != 0)
        return 1;
    if (!state->encoder->write(chunk->samples, chunk->sample_count)) {
        state->write_failed = true;
        return 1;
    }
    for (const timing_file &file : *state->timing_files)
        if (!file.writer->add(*chunk)) {
            state->write_failed = true;
            state->failed_file = &file;
            return 1;
        }
    if (messages_verbose())
        describe_chunk(*chunk, state->prefix);
    return 0;
}

void discard_all(std::vector<timing_file> &files) {
    for (timing_file &file : files)
        file.writer->discard();
}

// The reader of the pipe left (| head): end as a filter does, quietly, killed by SIGPIPE
// (status 141 in the shell), which main() ignores so that files get a write error.
int end_as_closed_pipe() {
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
    return 128 + SIGPIPE;
}

// Everything is written and closed: the process ends here rather than free the voice and
// run the runtime's destructors, which the system's own cleanup makes needless (10 ms of a
// 80 ms say of one sentence). Sanitizer builds go the long way, to check for leaks.
void end_without_teardown() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    std::fflush(nullptr);
    std::_Exit(kExitOk);
#endif
}

// load_voice on a thread of its own; an invalid future where none can be started (the
// caller then loads the voice itself). The future's end waits for the load.
std::future<std::optional<loaded_voice>> start_loading(const say_options &opt, std::string *error) {
    try {
        return std::async(std::launch::async,
                          [&opt, error] { return load_voice(opt.voice, opt.threads, error); });
    } catch (const std::system_error &) {
        return {};
    }
}

int run(say_options &opt) {
    if (!opt.text_file.empty() && !opt.words.empty())
        throw usage_error{"give either a text or --file, not both"};
    const bool to_stdout = opt.output_path == "-";
    const bool play = opt.output_path.empty();
    if (play && (opt.output.format || opt.output.sample_rate != 0))
        throw usage_error{"--format, --raw and --sample-rate are for a file or a pipe: give -o"};
    if (!play && opt.device_given)
        throw usage_error{"--device is where speech plays without -o; give one or the other"};
    const audio_format format =
        play ? audio_format::wav : output_format(opt.output_path, opt.output);
    if (opt.subtitles_by_given && opt.subtitles_path.empty())
        throw usage_error{"--subtitles-by is for --subtitles FILE"};
    for (const std::string *path : {&opt.subtitles_path, &opt.timings_path})
        if (!path->empty() && (*path == opt.output_path || *path == opt.text_file))
            throw usage_error{"'" + *path + "' is named twice: give --subtitles, --timings, -o "
                              "and -f files of their own"};
    if (!opt.subtitles_path.empty() && opt.subtitles_path == opt.timings_path)
        throw usage_error{"'" + opt.subtitles_path + "' is named twice: give --subtitles and "
                          "--timings files of their own"};
    if (to_stdout && isatty(STDOUT_FILENO))
        throw usage_error{"standard output is a terminal: pipe it into a player "
                          "(| aplay) or a file, or give -o FILE"};

    if (opt.words.empty() && (opt.text_file.empty() || opt.text_file == "-") &&
        isatty(STDIN_FILENO) && !opt.quiet)
        note("Reading the text from standard input; end it with Ctrl-D.");
    // A text from a pipe or a file may take a while to arrive: the voice loads meanwhile.
    // Its outcome is looked at only once the text is known to be good, so that a bad text
    // is reported first, as when the voice loaded after it.
    std::string voice_error;
    std::future<std::optional<loaded_voice>> loading;
    if (opt.words.empty())
        loading = start_loading(opt, &voice_error);
    std::string error;
    const std::optional<std::string> read = job_text(opt.words, opt.text_file, "speak", &error);
    if (!read) {
        message(error);
        return kExitFailed;
    }
    const std::string &text = *read;
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        throw usage_error{"nothing to say: give a text or pipe one in"};

    std::optional<loaded_voice> voice = loading.valid()
                                            ? loading.get()
                                            : load_voice(opt.voice, opt.threads, &voice_error);
    if (!voice) {
        report_failure(voice_error);
        return kExitFailed;
    }
    size_t prefix = 0;
    const std::string document = ssml_document(opt.speech, text, &prefix);
    brimlark_synth_params params = synth_params(*voice, opt.speech, document);
    params.speaker = resolve_speaker(*voice, opt.voice.speaker);
    if (messages_verbose())
        note("Loaded " + describe_voice(*voice));

    std::unique_ptr<audio_encoder> encoder =
        play ? audio_player(opt.device, voice->info.sample_rate, &error)
             : audio_encoder_to_file(opt.output_path, format, voice->info.sample_rate,
                                     opt.output.sample_rate, &error);
    if (!encoder) {
        message(error);
        return kExitFailed;
    }
    const spoken_text spoken{document, prefix, params.text_format == BRIMLARK_TEXT_SSML};
    std::vector<timing_file> timing_files;
    if (!opt.subtitles_path.empty())
        timing_files.push_back({opt.subtitles_path,
                                timing_writer_to_file(opt.subtitles_path,
                                                      *subtitle_format_from_path(opt.subtitles_path),
                                                      opt.subtitles_by, spoken, &error)});
    if (!opt.timings_path.empty() && (timing_files.empty() || timing_files.back().writer))
        timing_files.push_back({opt.timings_path,
                                timing_writer_to_file(opt.timings_path, timing_format::json_lines,
                                                      cue_unit::word, spoken, &error)});
    if (!timing_files.empty() && !timing_files.back().writer) {
        encoder->discard();
        message(error);
        return kExitFailed;
    }
    install_stop_signals();
    writer_state state;
    state.encoder = encoder.get();
    state.timing_files = &timing_files;
    state.prefix = prefix;
    const int status = brimlark_synthesize(voice->handle.get(), document.c_str(), &params,
                                           write_chunk, &state);
    const std::string where = to_stdout ? std::string("standard output")
                              : play    ? "the audio device '" + opt.device + "'"
                                        : "'" + opt.output_path + "'";
    if (state.write_failed && state.failed_file != nullptr) {
        encoder->discard();
        message(state.failed_file->writer->error());
        return kExitFailed;
    }
    if (state.write_failed && encoder->reader_left()) {
        discard_all(timing_files); // the signal ends the process before any destructor
        return end_as_closed_pipe();
    }
    if (state.write_failed) {
        message(write_failure(where, encoder->error()));
        return kExitFailed;
    }
    if (const int signal = stop_signal(); signal != 0) {
        message(std::string("stopped by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                (to_stdout || play ? "" : "; " + where + " was left as it was") +
                (timing_files.empty() ? ""
                                      : "; the subtitles and timings files were left as they were"));
        return 128 + signal;
    }
    if (status != BRIMLARK_OK) {
        message("synthesis failed: " + reason_in_text(take_failure_reason(), prefix, text.size()));
        return kExitFailed;
    }
    if (encoder->seconds() == 0) { // only punctuation, say: as "   " is, and nothing written
        encoder->discard();
        throw usage_error{"nothing to say: no word of the text makes a sound"};
    }
    if (!encoder->finish()) {
        if (encoder->reader_left()) {
            discard_all(timing_files);
            return end_as_closed_pipe();
        }
        message(write_failure(where, encoder->error()));
        return kExitFailed;
    }
    for (timing_file &file : timing_files)
        if (!file.writer->finish()) {
            message(file.writer->error());
            return kExitFailed;
        }
    flush_library_lines();
    if (!opt.quiet && !to_stdout && !play) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f", encoder->seconds());
        note("Wrote " + opt.output_path + " (" + seconds + " seconds)");
    }
    if (!opt.quiet)
        for (const timing_file &file : timing_files)
            note("Wrote " + file.path);
    if (!play) // the sound device is left to close itself as it was opened
        end_without_teardown();
    return kExitOk;
}

} // namespace

int say_main(int argc, char **argv) {
    return run_job("say", argc, argv, parse, print_say_help, run);
}
