// SPDX-License-Identifier: GPL-3.0-or-later
// brimlark say --batch: one utterance per line of a file, spoken by parallel workers that
// share one voice; resumable, shardable, with a manifest of what became of every line.
#include "jobs.h"
#include "messages.h"
#include "options.h"
#include "progress.h"
#include "subtitles.h"
#include "temp_file.h"

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Options are parsed into one struct; run() then reads the whole input, loads the voice and turns
// the shard's non-blank lines into a vector of items, each pending, failed or skipped before any
// thread starts. Workers draw indices from an atomic counter, speak a private copy of the item and
// store the result back under a mutex that also guards the progress meter and the manifest. The
// vector never grows once workers run, so indices and references into it stay valid. A bad line
// costs only its own item, while a usage error or a failed setup step ends the whole run. The exit
// code comes from a tally of item states after the join.
constexpr long kMaxJobs = 1024;
// Shown in the warning about unknown keys; the key test in parse_line repeats the same five names,
// so a new key has to be added in both places.
constexpr const char *kKnownKeys = "text, speaker, speed, length_scale, output";

// The defaults, 0 of 1, select the whole input, since any line number modulo 1 is 0. The index
// must stay below count, or no line would match.
struct shard {
    long index = 0; // K: this shard takes the lines whose number is K modulo count
    long count = 1; // N
};

struct batch_options {
    voice_options voice;
    speech_options speech;
    output_options output;
    std::string input;
    std::string output_dir;
    std::string manifest;
    long jobs = 0; // 0: the cores
    bool skip_existing = false;
    bool quiet = false;
    std::optional<shard> shard_option; // --shard K/N
    long shards = 0;                   // --shards N, with JOB_COMPLETION_INDEX
    bool has_text = false;
    std::optional<timing_format> subtitles; // --subtitles vtt|srt: beside each output
    cue_unit subtitles_by = cue_unit::word;  // --subtitles-by
    bool subtitles_by_given = false;
    bool timings = false; // --timings: JSON lines beside each output
};

batch_options parse(int argc, char **argv, bool *help) {
    batch_options opt;
    for (int i = 0; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            *help = true;
        } else if (take_voice_option(argc, argv, &i, &opt.voice) ||
                   take_speech_option(argc, argv, &i, &opt.speech) ||
                   take_output_option(argc, argv, &i, &opt.output)) {
        } else if (is_option(arg, "--batch")) {
            opt.input = option_value(argc, argv, &i);
            if (opt.input.empty())
                throw usage_error{"--batch needs a file name ('-' for standard input)"};
        } else if (is_option(arg, "--output-dir")) {
            opt.output_dir = option_value(argc, argv, &i);
        } else if (is_option(arg, "--manifest")) {
            opt.manifest = option_value(argc, argv, &i);
            if (opt.manifest.empty())
                throw usage_error{"--manifest needs a file name"};
        } else if (is_option(arg, "-j") || is_option(arg, "--jobs")) {
            const std::string text = option_value(argc, argv, &i);
            const auto jobs = parse_whole(text, 1, kMaxJobs);
            if (!jobs)
                throw usage_error{"--jobs takes a whole number from 1 to 1024, not '" + text + "'"};
            opt.jobs = *jobs;
        } else if (std::strcmp(arg, "--skip-existing") == 0) {
            opt.skip_existing = true;
        } else if (is_option(arg, "--shard")) {
            const std::string text = option_value(argc, argv, &i);
            const size_t slash = text.find('/');
            const auto count = slash == std::string::npos
                                   ? std::nullopt
                                   : parse_whole(text.substr(slash + 1), 1, LONG_MAX);
            const auto index = count ? parse_whole(text.substr(0, slash), 0, *count - 1)
                                     : std::nullopt;
            if (!index)
                throw usage_error{"--shard takes K/N with 0 <= K < N, such as 0/4, not '" + text +
                                  "'"};
            opt.shard_option = shard{*index, *count};
        } else if (is_option(arg, "--shards")) {
            const std::string text = option_value(argc, argv, &i);
            const auto count = parse_whole(text, 1, LONG_MAX);
            if (!count)
                throw usage_error{"--shards takes a whole number of 1 or more, not '" + text + "'"};
            opt.shards = *count;
        } else if (std::strcmp(arg, "-q") == 0 || std::strcmp(arg, "--quiet") == 0) {
            opt.quiet = true;
        } else if (is_option(arg, "--subtitles")) {
            const std::string name = option_value(argc, argv, &i);
            if (name != "vtt" && name != "srt")
                throw usage_error{"in a batch, --subtitles takes vtt or srt (each line's "
                                  "subtitles go beside its output), not '" + name + "'"};
            opt.subtitles = name == "vtt" ? timing_format::webvtt : timing_format::srt;
        } else if (is_option(arg, "--subtitles-by")) {
            opt.subtitles_by = subtitles_by_value(argc, argv, &i);
            opt.subtitles_by_given = true;
        } else if (std::strcmp(arg, "--timings") == 0) {
            opt.timings = true;
        } else if (is_option(arg, "-o") || is_option(arg, "--output") || is_option(arg, "-f") ||
                   is_option(arg, "--file") || std::strcmp(arg, "--stdout") == 0) {
            throw usage_error{"a batch writes one file per line: give --output-dir, or "
                              "\"output\" in a line, instead of " + std::string(arg)};
        } else if (arg[0] == '-' && arg[1] != '\0' && std::strcmp(arg, "--") != 0) {
            throw usage_error{"unknown option '" + std::string(arg) + "'"};
        } else {
            opt.has_text = true;
        }
    }
    return opt;
}

// Which shard this process is: --shard, else --shards with a Kubernetes Indexed Job's
// JOB_COMPLETION_INDEX, else a Slurm job array's task (counted from its first id, in its
// steps). `source` names where it came from, for a note.
shard resolve_shard(const batch_options &opt, std::string *source) {
    // Returns the first source that applies. An explicit --shard wins without the environment
    // being looked at, so a malformed variable cannot fail such a run.
    if (opt.shard_option) {
        *source = "--shard";
        return *opt.shard_option;
    }
    // Unset and empty variables both count as absent, but a value that is present and not a whole
    // number throws, because falling back to a default could make the process speak another
    // shard's lines.
    auto env_whole = [](const char *name) -> std::optional<long> {
        const char *value = std::getenv(name);
        if (value == nullptr || *value == '\0')
            return std::nullopt;
        const auto number = parse_whole(value, 0, LONG_MAX);
        if (!number)
            throw usage_error{std::string(name) + " is '" + value + "', not a whole number"};
        return number;
    };
    if (opt.shards > 0) {
        const auto index = env_whole("JOB_COMPLETION_INDEX");
        if (!index)
            throw usage_error{"--shards needs JOB_COMPLETION_INDEX (set by a Kubernetes Indexed "
                              "Job); give --shard K/N otherwise"};
        if (*index >= opt.shards)
            throw usage_error{"JOB_COMPLETION_INDEX " + std::to_string(*index) +
                              " is not below --shards " + std::to_string(opt.shards)};
        *source = "JOB_COMPLETION_INDEX";
        return {*index, opt.shards};
    }
    const auto task = env_whole("SLURM_ARRAY_TASK_ID");
    const auto count = env_whole("SLURM_ARRAY_TASK_COUNT");
    // Outside a job array the default shard is returned and the process takes the whole input.
    if (!task || !count || *count < 1)
        return {};
    const long first = env_whole("SLURM_ARRAY_TASK_MIN").value_or(0);
    const long step = std::max(1L, env_whole("SLURM_ARRAY_TASK_STEP").value_or(1));
    // Maps sparse task ids to consecutive indices. With ids 10, 20 and 30 the minimum is 10, the
    // step 10 and the count 3, so task 20 becomes (20 - 10) / 10 = 1, the shard 1 of 3.
    const long index = (*task - first) / step;
    // The first test is needed besides the range of the index: division truncates toward zero, so
    // task 9 with minimum 10 and step 10 would give index 0 and pass for the first task.
    if (*task < first || index >= *count)
        throw usage_error{"SLURM_ARRAY_TASK_ID " + std::to_string(*task) +
                          " is not one of the array's " + std::to_string(*count) + " tasks"};
    *source = "SLURM_ARRAY_TASK_ID";
    return {index, *count};
}

// One line of the batch and what became of it.
struct item {
    long line = 0;
    std::string text;
    std::string output;
    audio_format format = audio_format::wav;
    brimlark_synth_params params{};
    size_t prefix = 0;     // bytes put before the line's text to make it an SSML document
    size_t line_bytes = 0; // of the line's own text
    enum class state { pending, ok, failed, skipped, empty, stopped } status = state::pending;
    std::string error;
    double seconds = 0;
};

const char *state_name(item::state s) {
    switch (s) {
    case item::state::ok:
        return "ok";
    case item::state::failed:
        return "failed";
    case item::state::skipped:
        return "skipped";
    case item::state::empty:
        return "empty";
    default:
        return "stopped";
    }
}

// dir/name, with one slash between ("out/" and "out" give "out/x.wav").
std::string join_path(const std::string &dir, const std::string &name) {
    if (dir.empty())
        return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A directory's name without its trailing slashes ("/" stays).
std::string without_trailing_slashes(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

std::string numbered_output(const batch_options &opt, long line, audio_format format) {
    char name[32];
    std::snprintf(name, sizeof name, "%04ld.%s", line, audio_format_name(format));
    return join_path(opt.output_dir, name);
}

// Why a line's "output" may not be written inside --output-dir: an absolute name or a ".."
// would put it elsewhere (in another project's directory, which --skip-existing would then
// take for done). "" when it stays inside.
std::string escapes_output_dir(const std::string &output) {
    if (output[0] == '/')
        return "\"output\" '" + output + "' is absolute; with --output-dir it must be a name "
               "inside that directory";
    for (size_t at = 0; at <= output.size();) {
        const size_t end = std::min(output.find('/', at), output.size());
        if (output.compare(at, end - at, "..") == 0)
            return "\"output\" '" + output + "' leaves --output-dir through '..'";
        at = end + 1;
    }
    return {};
}

// Seconds of audio a kept file holds, as libsndfile reads it (raw PCM: by its size at
// rate); 0 when it cannot be read.
double audio_seconds(const std::string &path, audio_format format, int rate) {
    if (format == audio_format::raw) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 && rate > 0
                   ? static_cast<double>(st.st_size / 2) / rate
                   : 0.0;
    }
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr)
        return 0.0;
    sf_count_t frames = info.frames;
    if (format == audio_format::mp3 || frames <= 0 || frames == SF_COUNT_MAX) {
        // Lengths in an MP3 (or a stream's header) are estimates: count what decodes.
        frames = 0;
        short buffer[4096];
        for (sf_count_t n; (n = sf_read_short(f, buffer, 4096)) > 0;)
            frames += n;
        frames /= std::max(1, info.channels);
    }
    sf_close(f);
    return info.samplerate > 0 ? static_cast<double>(frames) / info.samplerate : 0.0;
}

// Reads a line into *it: plain text, or a JSON object when it starts with '{'. Returns the
// reason it cannot be spoken, or "". Unknown keys are reported once per batch in *unknown.
std::string parse_line(const std::string &line, const batch_options &opt, const loaded_voice &voice,
                       std::set<std::string> *unknown, item *it) {
    if (const std::string problem = text_problem(line); !problem.empty())
        return "holds " + problem;
    const size_t first = line.find_first_not_of(" \t");
    speech_options speech = opt.speech;
    std::string speaker = opt.voice.speaker;
    it->text = line;
    if (line[first] == '[' || line[first] == '"' || line[first] == '{') {
        const nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
        if (doc.is_discarded() || !doc.is_object())
            return line[first] == '{' ? "not a valid JSON object"
                                      : "not a valid JSON object (a line that starts with [ or \" "
                                        "is taken for JSON; to speak it, give {\"text\": ...})";
        const auto text = doc.find("text");
        if (text == doc.end()) {
            std::string keys;
            for (const auto &entry : doc.items())
                keys += std::string(keys.empty() ? "" : ", ") + "\"" + entry.key() + "\"";
            if (keys.empty())
                return "no \"text\"";
            return "no \"text\" (the line has " + keys + "; the keys are " + kKnownKeys + ")";
        }
        if (!text->is_string() ||
            text->get_ref<const std::string &>().find_first_not_of(" \t\r\n") == std::string::npos)
            return "\"text\" must be a non-empty string";
        it->text = text->get<std::string>();
        if (const std::string problem = text_problem(it->text); !problem.empty())
            return "\"text\" holds " + problem;
        for (const auto &entry : doc.items()) {
            const std::string &key = entry.key();
            if (key != "text" && key != "speaker" && key != "speed" && key != "length_scale" &&
                key != "output" && unknown->insert(key).second)
                message("line " + std::to_string(it->line) + ": unknown key \"" + key +
                        "\" ignored (known: " + kKnownKeys + ")");
        }
        if (const auto value = doc.find("speaker"); value != doc.end()) {
            if (value->is_number_integer() && value->get<long long>() >= 0 &&
                value->get<long long>() <= INT32_MAX)
                speaker = std::to_string(value->get<long long>());
            else if (value->is_string() && !value->get_ref<const std::string &>().empty())
                speaker = value->get<std::string>();
            else
                return "\"speaker\" must be a whole number of 0 or more or a speaker name";
        }
        if (const auto value = doc.find("speed"); value != doc.end()) {
            if (!value->is_number() || !(value->get<double>() >= 0.05) ||
                !(value->get<double>() <= 20.0))
                return "\"speed\" must be a number from 0.05 to 20 (2 is twice as fast)";
            speech.speed = value->get<double>();
            speech.length_scale.reset();
        }
        if (const auto value = doc.find("length_scale"); value != doc.end()) {
            if (!value->is_number() || !(value->get<double>() > 0.0) ||
                !(value->get<double>() <= 20.0))
                return "\"length_scale\" must be a number above 0, at most 20";
            speech.length_scale = value->get<double>();
        }
        if (const auto value = doc.find("output"); value != doc.end()) {
            if (!value->is_string() || value->get_ref<const std::string &>().empty())
                return "\"output\" must be a non-empty string";
            it->output = value->get<std::string>();
            if (it->output.find('\0') != std::string::npos)
                return "\"output\" holds a NUL byte";
            if (!opt.output_dir.empty()) {
                if (const std::string why = escapes_output_dir(it->output); !why.empty())
                    return why;
                it->output = join_path(opt.output_dir, it->output);
            }
        }
    }
    try {
        if (it->output.empty()) {
            it->format = opt.output.format.value_or(audio_format::wav);
            it->output = numbered_output(opt, it->line, it->format);
        } else {
            it->format = output_format(it->output, opt.output);
        }
        it->line_bytes = it->text.size();
        it->text = ssml_document(speech, it->text, &it->prefix);
        it->params = synth_params(voice, speech, it->text);
        it->params.speaker = resolve_speaker(voice, speaker);
    } catch (const usage_error &e) {
        return e.message;
    }
    return {};
}

// An empty file does not count as existing, so --skip-existing speaks its line again. Directories
// and devices do not count either.
bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// mkdir -p: the directory and every missing parent. "" on success, else why not.
std::string make_directories(const std::string &dir) {
    // Walks the path one prefix at a time: "a/b/c" tries "a", "a/b" and "a/b/c". Searching from
    // position 1 steps over the slash of an absolute path, and npos at the end makes substr()
    // yield the whole path for the last round. An empty path is kept out by the caller.
    for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
        const std::string part = dir.substr(0, at);
        struct stat st;
        if (stat(part.c_str(), &st) != 0) {
            // EEXIST is accepted because another process, such as a second shard with the same
            // output directory, may create it between stat() and mkdir().
            if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
                return "cannot create the directory '" + part + "': " + std::strerror(errno);
        } else if (!S_ISDIR(st.st_mode)) {
            return "cannot create the directory '" + dir + "': '" + part + "' is not a directory";
        }
        if (at == std::string::npos)
            return {};
    }
}

// The manifest: one JSON line per line of the batch (its shard), in line order, each
// written as soon as every line before it is done.
class manifest_writer {
  public:
    bool open(const std::string &path, std::string *error) {
        if (path.empty())
            return true;
        file_ = path == "-" ? stdout : std::fopen(path.c_str(), "we");
        if (file_ == nullptr) {
            *error = "cannot write the manifest '" + path + "': " + std::strerror(errno);
            return false;
        }
        own_ = path != "-";
        return true;
    }
    ~manifest_writer() {
        if (own_)
            std::fclose(file_);
    }
    // Writes the entries of the finished items from the first unwritten one up to the
    // first that is not finished; `last`: of every finished item left. Under the caller's
    // lock.
    void advance(const std::vector<item> &items, bool last) {
        if (file_ == nullptr)
            return;
        while (next_ < items.size() && (items[next_].status != item::state::pending || last)) {
            const item &it = items[next_++];
            if (it.status == item::state::pending || it.status == item::state::stopped)
                continue;
            nlohmann::ordered_json entry = {{"line", it.line},
                                    {"output", nullptr},
                                    {"seconds", nullptr},
                                    {"status", state_name(it.status)},
                                    {"error", nullptr}};
            if (!it.output.empty())
                entry["output"] = it.output;
            if (it.status == item::state::ok || it.status == item::state::skipped)
                entry["seconds"] = std::round(it.seconds * 1000.0) / 1000.0;
            if (!it.error.empty())
                entry["error"] = it.error;
            const std::string text =
                entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
            std::fwrite(text.data(), 1, text.size(), file_);
        }
        std::fflush(file_);
    }
    // The state of the file once everything is written: false after a write error.
    bool good() const { return file_ == nullptr || std::ferror(file_) == 0; }

  private:
    FILE *file_ = nullptr;
    bool own_ = false;
    // Index of the first item not yet dealt with. It only moves forward, so no line is written
    // twice.
    size_t next_ = 0;
};

struct chunk_sink {
    audio_encoder *encoder = nullptr;
    std::vector<std::unique_ptr<timing_writer>> timing_files; // beside the output
    bool write_failed = false;
    const timing_writer *failed_file = nullptr; // the one whose write failed, else the audio
};

extern "C" int encode_chunk(const brimlark_chunk *chunk, void *user) {
    auto *sink = static_cast<chunk_sink *>(user);
    if (stop_signal() != 0)
        return 1;
    if (!sink->encoder->write(chunk->samples, chunk->sample_count)) {
        sink->write_failed = true;
        return 1;
    }
    for (const auto &file : sink->timing_files)
        if (!file->add(*chunk)) {
            sink->write_failed = true;
            sink->failed_file = file.get();
            return 1;
        }
    return 0;
}

// The name of a file beside an output: its extension replaced ("out/0001.wav" and "vtt":
// "out/0001.vtt"), or added to a name without one.
std::string beside(const std::string &output, const char *extension) {
    const size_t slash = output.find_last_of('/');
    const size_t dot = output.find_last_of('.');
    const bool has_extension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (has_extension ? output.substr(0, dot) : output) + "." + extension;
}

// Whether path names a file directly in dir (whose leftover temporaries were swept once).
bool directly_in(const std::string &path, const std::string &dir) {
    return !dir.empty() && path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/' && path.find('/', dir.size() + 1) == std::string::npos;
}

// Completes the files beside an output; the one that failed, else null.
const timing_writer *finish_timing_files(const chunk_sink &sink) {
    for (const auto &file : sink.timing_files)
        if (!file->finish())
            return file.get();
    return nullptr;
}

// Speaks one item into its file (and its subtitles and timings beside it, as the options
// ask); fills its status, error and seconds.
void speak(brimlark_voice *voice, int input_rate, int output_rate, const batch_options &opt,
           item *it) {
    std::string error;
    const bool sweep = !directly_in(it->output, opt.output_dir);
    std::unique_ptr<audio_encoder> encoder = audio_encoder_to_file(
        it->output, it->format, input_rate, output_rate, &error, sweep);
    if (!encoder) {
        it->status = item::state::failed;
        it->error = error;
        return;
    }
    chunk_sink sink;
    sink.encoder = encoder.get();
    const spoken_text spoken{it->text, it->prefix, it->params.text_format == BRIMLARK_TEXT_SSML};
    const struct {
        bool wanted;
        timing_format format;
        cue_unit unit;
    } files[] = {{opt.subtitles.has_value(), opt.subtitles.value_or(timing_format::webvtt),
                  opt.subtitles_by},
                 {opt.timings, timing_format::json_lines, cue_unit::word}};
    for (const auto &file : files) {
        if (!file.wanted)
            continue;
        const char *extension = file.format == timing_format::webvtt ? "vtt"
                                : file.format == timing_format::srt  ? "srt"
                                                                     : "jsonl";
        sink.timing_files.push_back(timing_writer_to_file(beside(it->output, extension),
                                                          file.format, file.unit, spoken, &error,
                                                          sweep));
        if (!sink.timing_files.back()) {
            it->status = item::state::failed;
            it->error = error;
            return;
        }
    }
    const int status = brimlark_synthesize(voice, it->text.c_str(), &it->params, encode_chunk, &sink);
    if (sink.failed_file != nullptr) {
        it->status = item::state::failed;
        it->error = sink.failed_file->error();
    } else if (sink.write_failed) {
        it->status = item::state::failed;
        it->error = write_failure("'" + it->output + "'", encoder->error());
    } else if (stop_signal() != 0) {
        it->status = item::state::stopped;
    } else if (status != BRIMLARK_OK) {
        it->status = item::state::failed;
        it->error = "synthesis failed: " +
                    reason_in_text(take_failure_reason(), it->prefix, it->line_bytes);
    } else if (encoder->seconds() == 0) { // only punctuation: no empty file, as in say
        encoder->discard();
        it->status = item::state::failed;
        it->error = "nothing to say: no word of the text makes a sound";
    } else if (const timing_writer *unfinished = finish_timing_files(sink)) {
        it->status = item::state::failed;
        it->error = unfinished->error();
    } else if (!encoder->finish()) { // last: an output that exists is a line done
        it->status = item::state::failed;
        it->error = write_failure("'" + it->output + "'", encoder->error());
    } else {
        it->status = item::state::ok;
        it->seconds = encoder->seconds();
    }
}

int run(batch_options &opt) {
    if (opt.has_text)
        throw usage_error{opt.timings || opt.subtitles
                              ? "give either --batch or a text, not both (in a batch, --timings "
                                "takes no file: each line's go beside its output)"
                              : "give either --batch or a text, not both"};
    if (opt.subtitles_by_given && !opt.subtitles)
        throw usage_error{"--subtitles-by is for --subtitles vtt|srt"};
    std::string shard_source;
    const shard part = resolve_shard(opt, &shard_source);

    std::string error;
    std::optional<std::string> input = read_whole(opt.input, &error);
    if (!input) {
        message(error);
        return kExitFailed;
    }
    // A byte-order mark, as some editors write: not part of the first line.
    if (input->compare(0, 3, "\xEF\xBB\xBF") == 0)
        input->erase(0, 3);

    opt.output_dir = without_trailing_slashes(opt.output_dir);
    if (!opt.output_dir.empty()) {
        if (const std::string why = make_directories(opt.output_dir); !why.empty()) {
            message(why);
            return kExitFailed;
        }
        // What killed runs left in it, once for all its files rather than once for each.
        const int dir_fd = open(opt.output_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd >= 0) {
            temp_sweep(dir_fd, nullptr);
            close(dir_fd);
        }
    }
    std::optional<loaded_voice> voice = load_voice(opt.voice, 1, &error);
    if (!voice) {
        report_failure(error);
        return kExitFailed;
    }
    if (messages_verbose())
        note("Loaded " + describe_voice(*voice));
    manifest_writer manifest;
    if (!manifest.open(opt.manifest, &error)) {
        message(error);
        return kExitFailed;
    }
    if (part.count > 1 && !opt.quiet)
        note("brimlark say: shard " + std::to_string(part.index) + " of " +
             std::to_string(part.count) + " (from " + shard_source + "): lines numbered " +
             std::to_string(part.index) + " modulo " + std::to_string(part.count));

    // Every line of the shard, parsed in order so that reports come in line order.
    std::vector<item> items;
    std::set<std::string> unknown_keys;
    std::map<std::string, long> outputs;
    bool told_replacing = false;
    long line_no = 0;
    for (size_t at = 0; at < input->size();) {
        const size_t end = std::min(input->find('\n', at), input->size());
        std::string line = input->substr(at, end - at);
        at = end + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line_no % part.count != part.index)
            continue;
        item it;
        it.line = line_no;
        if (line.find_first_not_of(" \t") == std::string::npos) {
            it.status = item::state::empty; // nothing to say, but a line of the manifest
            items.push_back(std::move(it));
            continue;
        }
        const std::string why = parse_line(line, opt, *voice, &unknown_keys, &it);
        if (!why.empty()) {
            it.status = item::state::failed;
            it.error = why;
        } else if (const auto taken = outputs.emplace(it.output, line_no); !taken.second) {
            it.status = item::state::failed;
            it.error = "output '" + it.output + "' is line " + std::to_string(taken.first->second) +
                       "'s already";
        } else if (exists(it.output)) {
            if (opt.skip_existing) {
                it.status = item::state::skipped;
                it.seconds = audio_seconds(it.output, it.format,
                                           opt.output.sample_rate > 0 ? opt.output.sample_rate
                                                                      : voice->info.sample_rate);
            } else if (!told_replacing) {
                told_replacing = true;
                message("replacing files that exist, such as '" + it.output +
                        "' (--skip-existing keeps them)");
            }
        }
        if (it.status == item::state::failed)
            message("line " + std::to_string(line_no) + ": " + it.error + "; skipped");
        items.push_back(std::move(it));
    }

    size_t todo = 0;
    for (const item &it : items)
        todo += it.status == item::state::pending;
    const long workers = std::max<long>(
        1, std::min<long>(opt.jobs > 0 ? opt.jobs : available_cores(), static_cast<long>(todo)));

    std::mutex lock; // items' results, the manifest, the counters
    // Empty lines are in the manifest, not in the counts.
    size_t spoken = 0;
    for (const item &it : items)
        spoken += it.status != item::state::empty;
    progress_meter meter(spoken, !opt.quiet && isatty(STDERR_FILENO));
    for (const item &it : items)
        if (it.status != item::state::pending && it.status != item::state::empty)
            meter.add_done(0.0, false);
    manifest.advance(items, false);

    install_stop_signals();
    std::atomic<size_t> next{0};
    auto work = [&]() {
        for (;;) {
            if (stop_signal() != 0)
                return;
            size_t k = next.fetch_add(1);
            while (k < items.size() && items[k].status != item::state::pending)
                k = next.fetch_add(1);
            if (k >= items.size())
                return;
            item result = items[k];
            speak(voice->handle.get(), voice->info.sample_rate, opt.output.sample_rate, opt,
                  &result);
            if (result.status == item::state::failed) {
                message("line " + std::to_string(result.line) + ": " + result.error);
            } else {
                flush_library_lines();
                if (result.status == item::state::ok && messages_verbose()) {
                    char seconds[32];
                    std::snprintf(seconds, sizeof seconds, "%.2f", result.seconds);
                    note("Wrote " + result.output + " (" + seconds + " seconds)");
                }
            }
            std::lock_guard<std::mutex> hold(lock);
            items[k].status = result.status;
            items[k].error = result.error;
            items[k].seconds = result.seconds;
            if (result.status != item::state::stopped)
                meter.add_done(result.seconds, true);
            manifest.advance(items, false);
        }
    };
    std::vector<std::thread> threads;
    for (long w = 1; w < workers; ++w)
        threads.emplace_back(work);
    work();
    for (std::thread &t : threads)
        t.join();
    meter.finish();

    long failed = 0, written = 0, skipped = 0;
    double seconds = 0;
    for (const item &it : items) {
        failed += it.status == item::state::failed;
        written += it.status == item::state::ok;
        skipped += it.status == item::state::skipped;
        seconds += it.seconds;
    }
    const int signal = stop_signal();
    manifest.advance(items, true);
    if (!manifest.good()) {
        message("cannot write the manifest '" + opt.manifest + "': " + std::strerror(EIO));
        failed = std::max(failed, 1L);
    }
    const std::string counts = std::to_string(written) + " written, " + std::to_string(skipped) +
                               " kept, " + std::to_string(failed) + " failed";
    if (signal != 0) {
        message("stopped at " + std::to_string(meter.done()) + " of " +
                std::to_string(spoken) + " by " + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                " (" + counts + "); --skip-existing resumes");
        return 128 + signal;
    }
    if (failed > 0) {
        message(std::to_string(failed) + " of " + std::to_string(spoken) + " lines failed");
        return kExitFailed;
    }
    if (!opt.quiet) {
        char audio[32];
        std::snprintf(audio, sizeof audio, "%.1f", seconds);
        message(std::to_string(spoken) + " lines: " + counts + " (" + audio +
                " seconds of audio) with " + std::to_string(workers) + " worker" +
                (workers == 1 ? "" : "s"));
    }
    return kExitOk;
}

} // namespace

int batch_main(int argc, char **argv) {
    return run_job("say", argc, argv, parse, print_say_help, run);
}
