// brimlark: speak text into WAV files, serve the HTTP interface, inspect voices.
// A host of the library like any other: it uses the public header only.
#include "brimlark.h"
#include "serve.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Scripts can tell the two failures apart: 1 is for work that was tried and failed, down to a
// single bad batch line, and 2 is for a command line that cannot be acted on, such as an unknown
// option or an unreadable model file.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kDefaultPort = 5000;

constexpr const char *kUsage =
    "usage: brimlark <command> [options]\n"
    "\n"
    "commands:\n"
    "  say [TEXT...]      speak TEXT (or standard input) into a WAV file\n"
    "  serve              serve the HTTP interface (/tts, /ping, /version, /shutdown)\n"
    "  phonemes TEXT...   print the IPA phonemes and model ids of TEXT\n"
    "  voice [FILE]       print what a voice configuration holds\n"
    "\n"
    "Run 'brimlark <command> --help' for a command's options; 'brimlark --version'.\n";

// Kept apart from the per-command texts because main appends it to the help of each command whose
// table entry sets voice_options.
constexpr const char *kVoiceOptions =
    "voice options:\n"
    "  -m, --model FILE        the voice's ONNX model (default: the demo voice)\n"
    "  -c, --config FILE       its JSON configuration (default: the model path + .json)\n"
    "      --espeak-data DIR   eSpeak NG data directory (default: eSpeak NG's own)\n";

constexpr const char *kSayUsage =
    "usage: brimlark say [options] [TEXT...]\n"
    "Speaks TEXT, the arguments joined by spaces, or standard input when there are none.\n"
    "\n"
    "  -o, --output FILE       the WAV file to write (default: output.wav)\n"
    "  -s, --speaker N         speaker number of a multi-speaker voice\n"
    "      --speed X           length scale: above 1 is slower, below 1 faster\n"
    "      --batch FILE|-      one utterance per line: plain text, or JSON objects with\n"
    "                          \"text\" and optional \"speaker\", \"speed\", \"output\"\n"
    "      --output-dir DIR    where batch lines without \"output\" go, as NNNN.wav\n"
    "                          numbered by line (default: the current directory)\n"
    "  -q, --quiet             hide the library's progress lines\n";

constexpr const char *kPhonemesUsage =
    "usage: brimlark phonemes [options] TEXT...\n"
    "Prints the IPA phonemes eSpeak NG gives for TEXT with the voice's eSpeak NG voice, and\n"
    "the model ids they map to.\n";

constexpr const char *kVoiceUsage =
    "usage: brimlark voice [FILE]\n"
    "Prints what the configuration reader makes of a voice's JSON file (default: the demo\n"
    "voice's).\n";

// Result of parse_options, later completed in place by resolve_voice. An empty string means "not
// given" for model, config, espeak_data, batch and output_dir, so an option passed with an empty
// value acts as if it were absent.
struct Options {
    std::string model;
    std::string config;
    std::string espeak_data;
    std::string output = "output.wav";
    std::string batch;
    std::string output_dir;
    // -1 lies outside the range --speaker accepts, so it can only mean that no speaker was asked
    // for. It is handed to tts_to_file as it stands.
    int speaker = -1;
    float speed = 1.0f;
    int port = kDefaultPort;
    bool quiet = false;
    // Arguments that are not options, in order: the text for say and phonemes, the file for voice.
    std::vector<std::string> words;
};

// Thrown for anything the user must correct on the command line. It does not derive from
// std::exception, so main needs a catch clause of its own for it, which adds the "--help" hint and
// returns kExitUsage.
struct UsageError {
    std::string message;
};

// Prints the message and a hint, then returns the status so that callers can return the call
// itself. An empty command leaves out the space as well, giving "brimlark: ..." rather than
// "brimlark : ...".
int usage_error(std::string_view command, const std::string &message) {
    // A string_view need not end in a null byte, so the length goes along as the precision, which
    // printf requires to be an int.
    std::fprintf(stderr, "brimlark%s%.*s: %s\n", command.empty() ? "" : " ",
                 static_cast<int>(command.size()), command.data(), message.c_str());
    std::fprintf(stderr, "Try 'brimlark%s%.*s --help'.\n", command.empty() ? "" : " ",
                 static_cast<int>(command.size()), command.data());
    return kExitUsage;
}

// True only for regular files, with symbolic links followed, so a directory or a pipe is refused
// even when it could be opened.
bool file_readable(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), R_OK) == 0;
}

bool is_directory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Accepts a decimal number only if it uses up the whole text and lies within min and max, both
// included. "12x" stops at 'x' and is refused; "abc" converts nothing, so end stays on 'a' and it
// is refused too.
std::optional<long> parse_int(const std::string &text, long min, long max) {
    if (text.empty())
        return std::nullopt;
    char *end = nullptr;
    // strtol reports overflow only through errno and never clears it, so a value left by an
    // earlier call would otherwise look like a failure here.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < min || value > max)
        return std::nullopt;
    return value;
}

std::optional<float> parse_speed(const std::string &text) {
    if (text.empty())
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    const float value = std::strtof(text.c_str(), &end);
    // strtof also reads "inf" and "nan", which leave errno alone and end cleanly, hence the
    // separate finite test. Zero and negative numbers are refused as well.
    if (errno != 0 || *end != '\0' || !std::isfinite(value) || value <= 0.0f)
        return std::nullopt;
    return value;
}

// The demo voice: installed under <prefix>/share/brimlark/voices beside <prefix>/bin, or in
// the build tree the program was built in.
std::string demo_model() {
    char exe[PATH_MAX];
    // readlink does not write a terminating null, so one byte is held back for the one added
    // below. A result of 0 or less skips the installed location altogether.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        std::string dir(exe);
        // Cuts from the last slash on, leaving the program's directory: /usr/local/bin/brimlark
        // becomes /usr/local/bin, and the path built next climbs one level with "..".
        dir.erase(dir.find_last_of('/'));
        const std::string installed = dir + "/../" BRIMLARK_INSTALL_VOICE_DIR "/demo.onnx";
        if (file_readable(installed))
            return installed;
    }
    // Returned without a check; resolve_voice and command_voice test the files they need and
    // report a missing one.
    return BRIMLARK_BUILD_VOICE_DIR "/demo.onnx";
}

// Parses the options of one command. Throws UsageError, caught in main.
Options parse_options(std::string_view command, int argc, char **argv, bool *help) {
    // argc and argv start after the command name. Options and words may be mixed freely, and a
    // repeated option keeps its last value. Help does not stop the loop, so a bad option after
    // --help still throws.
    Options opt;
    *help = false;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value, moving i on through the reference capture
        // so that the loop does not read it again. The value may itself begin with a dash: "-o -q"
        // names a file "-q".
        auto value = [&](const char *name) -> std::string {
            if (i + 1 >= argc)
                throw UsageError{std::string("option ") + name + " needs a value"};
            return argv[++i];
        };
        // True for commands that take the voice options. It is false for "voice" itself, which
        // names a configuration file directly, so -m there ends up as an unknown option.
        const bool voice_command = command != "voice";
        if (arg == "-h" || arg == "--help") {
            *help = true;
        } else if (arg == "--") {
            // Everything after "--" is text, even with a leading dash. This is how "-5 degrees"
            // can be spoken, since "-5" alone would be refused as an option.
            for (++i; i < argc; ++i)
                opt.words.emplace_back(argv[i]);
        } else if (voice_command && (arg == "-m" || arg == "--model")) {
            opt.model = value("--model");
        } else if (voice_command && (arg == "-c" || arg == "--config")) {
            opt.config = value("--config");
        } else if (voice_command && arg == "--espeak-data") {
            opt.espeak_data = value("--espeak-data");
        } else if (command == "say" && (arg == "-o" || arg == "--output")) {
            opt.output = value("--output");
        } else if (command == "say" && (arg == "-s" || arg == "--speaker")) {
            const std::string text = value("--speaker");
            // The upper limit is INT_MAX because the number is narrowed to int below.
            const auto speaker = parse_int(text, 0, INT_MAX);
            if (!speaker)
                throw UsageError{"--speaker takes a whole number of 0 or more, not '" + text + "'"};
            opt.speaker = static_cast<int>(*speaker);
        } else if (command == "say" && arg == "--speed") {
            const std::string text = value("--speed");
            const auto speed = parse_speed(text);
            if (!speed)
                throw UsageError{"--speed takes a number above 0, not '" + text + "'"};
            opt.speed = *speed;
        } else if (command == "say" && arg == "--batch") {
            opt.batch = value("--batch");
        } else if (command == "say" && arg == "--output-dir") {
            opt.output_dir = value("--output-dir");
        } else if (command == "say" && (arg == "-q" || arg == "--quiet")) {
            opt.quiet = true;
        } else if (command == "serve" && (arg == "-p" || arg == "--port")) {
            const std::string text = value("--port");
            const auto port = parse_int(text, 1, 65535);
            if (!port)
                throw UsageError{"--port takes a number from 1 to 65535, not '" + text + "'"};
            opt.port = static_cast<int>(*port);
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            // Must come after all the known options. A lone "-" and an empty argument are too
            // short to match and are kept as words.
            throw UsageError{"unknown option '" + arg + "'"};
        } else {
            opt.words.push_back(arg);
        }
    }
    return opt;
}

// Fills in the demo voice and checks the voice files before the library sees them.
void resolve_voice(Options &opt) {
    // The order matters: the default configuration path is built from the model path, so the model
    // has to be settled first. With --model a.onnx and no --config, a.onnx.json is used.
    if (opt.model.empty())
        opt.model = demo_model();
    if (!file_readable(opt.model))
        throw UsageError{"model file '" + opt.model + "' does not exist or cannot be read"};
    if (opt.config.empty())
        opt.config = opt.model + ".json";
    if (!file_readable(opt.config))
        throw UsageError{"configuration file '" + opt.config + "' does not exist or cannot be read"};
    if (!opt.espeak_data.empty() && !is_directory(opt.espeak_data))
        throw UsageError{"eSpeak NG data directory '" + opt.espeak_data + "' does not exist"};
}

// Turns "not given" into the null pointer the library calls receive. Otherwise the pointer belongs
// to opt, so opt must outlive its use and stay unchanged.
const char *espeak_data(const Options &opt) {
    return opt.espeak_data.empty() ? nullptr : opt.espeak_data.c_str();
}

// Unloads the voice on every way out of a command.
struct LoadedVoice {
    // Result of tts_load_model, 0 on success. The constructor does not throw on failure, so
    // callers must test this before speaking.
    int status;
    explicit LoadedVoice(const Options &opt)
        : status(tts_load_model(opt.model.c_str(), opt.config.c_str(), espeak_data(opt))) {}
    // Runs after a failed load too, since the object itself was still constructed.
    ~LoadedVoice() { tts_cleanup(); }
    // A copy would call tts_cleanup a second time, perhaps while the other object is still in use.
    LoadedVoice(const LoadedVoice &) = delete;
    LoadedVoice &operator=(const LoadedVoice &) = delete;
};

// Points the library's standard error at /dev/null while it lives; ours goes to `err`.
struct QuietLibrary {
    // Duplicate of the original standard error, or -1 when nothing was redirected; the destructor
    // and fd() both go by it.
    int saved = -1;
    explicit QuietLibrary(bool quiet) {
        if (!quiet)
            return;
        // Text still buffered belongs to the old destination and has to leave before the
        // descriptor changes.
        std::fflush(stderr);
        saved = dup(STDERR_FILENO);
        FILE *null = std::fopen("/dev/null", "w");
        if (null != nullptr) {
            // Redirects the descriptor rather than the stdio stream, so output written straight to
            // descriptor 2 is silenced too. The descriptor behind null can be closed afterwards
            // because descriptor 2 keeps the file open.
            dup2(fileno(null), STDERR_FILENO);
            std::fclose(null);
        }
    }
    ~QuietLibrary() {
        if (saved < 0)
            return;
        // Flushes while descriptor 2 still points at /dev/null, so that leftover library output is
        // dropped instead of appearing after the restore.
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
    // Where our own lines go: the standard error the program was started with.
    int fd() const { return saved >= 0 ? saved : STDERR_FILENO; }
    // Writes straight to the descriptor, since stderr may be muted. Flushing first keeps our line
    // after library output already buffered when nothing is redirected.
    void say(const std::string &line) const {
        const std::string text = line + "\n";
        std::fflush(stderr);
        if (write(fd(), text.data(), text.size()) < 0) {
            // Nothing sensible left to report to.
        }
    }
};

// Puts one space between words. Empty words at the front add nothing, because the test looks at
// the text built so far.
std::string join(const std::vector<std::string> &words) {
    std::string text;
    for (const std::string &w : words) {
        if (!text.empty())
            text += ' ';
        text += w;
    }
    return text;
}

// Reads to the end of the stream, bytes unchanged. For an empty input the insertion sets the fail
// bit on the local stream only, and the result is an empty string.
std::string read_all(std::istream &in) {
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One utterance of a batch, from a plain text line or a JSON object line.
struct Utterance {
    std::string text;
    std::string output;
    int speaker;
    float speed;
};

// Returns the utterance, or nullopt with *error set to a reason the caller can print. Options from
// the command line serve as defaults that a JSON line may override one by one.
std::optional<Utterance> parse_batch_line(const std::string &line, const Options &opt, int line_no,
                                          std::string *error) {
    char name[32];
    std::snprintf(name, sizeof name, "%04d.wav", line_no);
    const std::string numbered =
        opt.output_dir.empty() ? std::string(name) : opt.output_dir + "/" + name;
    // Already complete for a plain text line, which is spoken whole, including any spaces around
    // it.
    Utterance u{line, numbered, opt.speaker, opt.speed};

    // Only the first visible character decides the format, so a plain text line that starts with
    // '{' is treated as JSON and fails if it does not parse.
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] != '{')
        return u;

    // The false argument turns parse exceptions off. A syntax error then yields a discarded value,
    // so one bad line is reported instead of ending the batch.
    const nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        *error = "not a valid JSON object";
        return std::nullopt;
    }
    const auto text = doc.find("text");
    if (text == doc.end() || !text->is_string() || text->get<std::string>().empty()) {
        *error = "\"text\" must be a non-empty string";
        return std::nullopt;
    }
    u.text = text->get<std::string>();
    if (const auto speaker = doc.find("speaker"); speaker != doc.end()) {
        // The type is tested before get, which would throw on a string. The range is checked as
        // long long, before the cast to int could lose digits: 2147483648 is refused, and so is
        // 1.0, which JSON holds as a float.
        if (!speaker->is_number_integer() || speaker->get<long long>() < 0 ||
            speaker->get<long long>() > INT_MAX) {
            *error = "\"speaker\" must be a whole number of 0 or more";
            return std::nullopt;
        }
        u.speaker = static_cast<int>(speaker->get<long long>());
    }
    if (const auto speed = doc.find("speed"); speed != doc.end()) {
        if (!speed->is_number() || !(speed->get<double>() > 0.0) ||
            !std::isfinite(speed->get<double>())) {
            *error = "\"speed\" must be a number above 0";
            return std::nullopt;
        }
        u.speed = static_cast<float>(speed->get<double>());
    }
    if (const auto output = doc.find("output"); output != doc.end()) {
        if (!output->is_string() || output->get<std::string>().empty()) {
            *error = "\"output\" must be a non-empty string";
            return std::nullopt;
        }
        // Used as written and not placed under --output-dir, which applies to the numbered names
        // only.
        u.output = output->get<std::string>();
    }
    return u;
}

// Rounds to whole seconds before splitting, so 59.6 gives "1:00" and not "0:60". Minutes are not
// carried into hours: 3700 seconds print as "61:40".
std::string clock_text(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// Speaks each line in turn with the voice command_say has already loaded. A failed line is
// reported and counted but does not stop the rest; the status is kExitFailed if there was at least
// one. A batch without usable lines succeeds.
int run_batch(const Options &opt, const QuietLibrary &quiet) {
    std::string input;
    if (opt.batch == "-") {
        input = read_all(std::cin);
    } else {
        std::ifstream file(opt.batch, std::ios::binary);
        if (!file) {
            quiet.say("brimlark say: cannot read batch file '" + opt.batch + "'");
            return kExitUsage;
        }
        input = read_all(file);
    }
    std::vector<std::pair<int, std::string>> lines;
    std::istringstream stream(input);
    std::string line;
    for (int line_no = 1; std::getline(stream, line); ++line_no) {
        // getline removes only the '\n', so files with Windows line ends would otherwise pass a
        // stray '\r' on as text.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t") != std::string::npos)
            lines.emplace_back(line_no, line);
    }

    // Asks about the original standard error, so progress still shows under --quiet on a terminal
    // and stays out of logs and pipes.
    const bool progress = isatty(quiet.fd());
    const auto start = std::chrono::steady_clock::now();
    int failed = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto &[line_no, text] = lines[i];
        std::string error;
        const std::optional<Utterance> u = parse_batch_line(text, opt, line_no, &error);
        if (!u) {
            quiet.say("brimlark say: line " + std::to_string(line_no) + ": " + error + "; skipped");
            ++failed;
        } else if (tts_to_file(u->text.c_str(), u->output.c_str(), u->speaker, u->speed) != 0) {
            quiet.say("brimlark say: line " + std::to_string(line_no) + ": synthesis failed");
            ++failed;
        }
        if (progress) {
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Average time per line so far, times the lines left. After 3 of 10 lines in 6 seconds
            // that is 6 / 3 * 7 = 14, shown as "0:14". Skipped and failed lines count as done.
            const double remaining = elapsed / static_cast<double>(i + 1) *
                                     static_cast<double>(lines.size() - i - 1);
            quiet.say("[" + std::to_string(i + 1) + "/" + std::to_string(lines.size()) +
                      "] elapsed " + clock_text(elapsed) + ", remaining " + clock_text(remaining));
        }
    }
    if (failed > 0) {
        quiet.say("brimlark say: " + std::to_string(failed) + " of " + std::to_string(lines.size()) +
                  " lines failed");
        return kExitFailed;
    }
    return kExitOk;
}

int command_say(Options &opt) {
    // The cheap checks come first, so a wrong command line is reported before standard input is
    // read or the voice is loaded.
    if (!opt.batch.empty() && !opt.words.empty())
        throw UsageError{"give either --batch or a text, not both"};
    if (!opt.output_dir.empty() && !is_directory(opt.output_dir))
        throw UsageError{"output directory '" + opt.output_dir + "' does not exist"};
    resolve_voice(opt);

    std::string text;
    if (opt.batch.empty()) {
        // With no words this waits for standard input to end, line breaks included in the text. In
        // batch mode it is skipped, leaving standard input for "--batch -".
        text = opt.words.empty() ? read_all(std::cin) : join(opt.words);
        if (text.find_first_not_of(" \t\r\n") == std::string::npos)
            throw UsageError{"nothing to say: give a text or pipe one in"};
    }

    // Declared before the voice on purpose: destructors run in reverse order, so tts_cleanup is
    // still muted when the voice unloads, and standard error comes back last.
    QuietLibrary quiet(opt.quiet);
    LoadedVoice voice(opt);
    if (voice.status != 0) {
        quiet.say("brimlark say: cannot load the voice " + opt.model);
        return kExitFailed;
    }
    if (!opt.batch.empty())
        return run_batch(opt, quiet);
    if (tts_to_file(text.c_str(), opt.output.c_str(), opt.speaker, opt.speed) != 0) {
        quiet.say("brimlark say: synthesis failed");
        return kExitFailed;
    }
    return kExitOk;
}

// Encodes one code point as one to four bytes: the lead byte carries the top bits and each
// following byte six more. For U+0259, 0x259 >> 6 is 9, giving 0xC9, and the low six bits are
// 0x19, giving 0x99.
std::string utf8(int32_t cp) {
    std::string s;
    // Unsigned, so that a negative value cannot pass the first test as ASCII and the shifts bring
    // in zeros.
    const auto c = static_cast<uint32_t>(cp);
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | ((c >> 18) & 0x07));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

// Follows the text through its stages without loading the model for synthesis: configuration,
// eSpeak NG phonemes, then ids. Once phonemize_init has succeeded, each way out calls
// phonemize_terminate.
int command_phonemes(Options &opt) {
    if (opt.words.empty())
        throw UsageError{"give a text"};
    resolve_voice(opt);
    // Static storage keeps the structure off the stack and starts it zeroed. It is shared between
    // calls, which is fine for a command that runs once per process.
    static voice_config cfg;
    if (parse_model_config(opt.config.c_str(), &cfg) != 0) {
        std::fprintf(stderr, "brimlark phonemes: cannot read %s\n", opt.config.c_str());
        return kExitFailed;
    }
    if (phonemize_init(espeak_data(opt)) != 0)
        return kExitFailed;
    const std::string text = join(opt.words);
    // Sized to the same constant that is passed as the capacity, so the two must change together.
    std::vector<int32_t> phonemes(MAX_SYNTH_PHONEMES);
    const int count = phonemize_text(cfg.voice, text.c_str(), phonemes.data(), MAX_SYNTH_PHONEMES);
    if (count < 0) {
        phonemize_terminate();
        return kExitFailed;
    }
    std::vector<int64_t> ids(MAX_SYNTH_IDS);
    const int id_count = phonemes_to_ids(phonemes.data(), count, &cfg, ids.data(), MAX_SYNTH_IDS);
    // eSpeak NG is finished with here; the lookups below need only cfg and the phonemes already
    // copied out.
    phonemize_terminate();

    std::string ipa, unmapped;
    for (int i = 0; i < count; ++i) {
        ipa += utf8(phonemes[static_cast<size_t>(i)]);
        int64_t scratch[MAX_IDS_PER_PHONEME];
        // A lookup that yields no ids marks a phoneme the voice does not know. The search keeps
        // each one listed once, and it cannot match in the middle of a character because UTF-8
        // lead and continuation bytes never overlap.
        if (lookup_phoneme_ids(&cfg, phonemes[static_cast<size_t>(i)], scratch, MAX_IDS_PER_PHONEME) == 0 &&
            unmapped.find(utf8(phonemes[static_cast<size_t>(i)])) == std::string::npos)
            unmapped += utf8(phonemes[static_cast<size_t>(i)]);
    }
    std::printf("voice: %s\n", cfg.voice);
    std::printf("phonemes (%d): %s\n", count, ipa.c_str());
    std::printf("ids (%d):", id_count);
    for (int i = 0; i < id_count; ++i)
        std::printf(" %lld", static_cast<long long>(ids[static_cast<size_t>(i)]));
    std::printf("\n");
    if (!unmapped.empty())
        std::printf("not in the voice's map (dropped): %s\n", unmapped.c_str());
    return kExitOk;
}

int command_voice(Options &opt) {
    if (opt.words.size() > 1)
        throw UsageError{"give one configuration file"};
    // Needs only the configuration, so resolve_voice is not called and no model has to exist
    // beside a file named by the user.
    std::string path = opt.words.empty() ? demo_model() + ".json" : opt.words.front();
    if (!file_readable(path))
        throw UsageError{"configuration file '" + path + "' does not exist or cannot be read"};
    static voice_config cfg;
    if (parse_model_config(path.c_str(), &cfg) != 0) {
        std::fprintf(stderr, "brimlark voice: %s is not a voice configuration\n", path.c_str());
        return kExitFailed;
    }
    std::printf("file: %s\n", path.c_str());
    std::printf("voice: %s\n", cfg.voice);
    std::printf("noise_scale: %.3f\n", static_cast<double>(cfg.noise_scale));
    std::printf("length_scale: %.3f\n", static_cast<double>(cfg.length_scale));
    std::printf("noise_w: %.3f\n", static_cast<double>(cfg.noise_w));
    std::printf("sample_rate: %d\n", cfg.sample_rate);
    std::printf("phonemes: %d\n", cfg.num_phonemes);
    std::string specials;
    // Reports which of these three symbols have no ids in the map, separated by spaces: with the
    // first and last missing it prints "^ $". Each key is a single ASCII character, so key[0] is
    // its whole code point.
    for (const char *key : {"^", "_", "$"}) {
        int64_t ids[MAX_IDS_PER_PHONEME];
        if (lookup_phoneme_ids(&cfg, key[0], ids, MAX_IDS_PER_PHONEME) == 0)
            specials += std::string(specials.empty() ? "" : " ") + key;
    }
    if (!specials.empty())
        std::printf("missing special phonemes: %s\n", specials.c_str());
    return kExitOk;
}

} // namespace

int main(int argc, char **argv) {
    // A missing command is an error, so the usage goes to standard error with status 2; when asked
    // for, the same text goes to standard output with status 0.
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (command == "--version") {
        std::printf("brimlark %s\n", BRIMLARK_VERSION);
        return kExitOk;
    }

    struct Command {
        const char *name;
        // Takes the options by non-const reference because resolve_voice fills in the defaults in
        // place.
        int (*run)(Options &);
        const char *usage;
        bool voice_options;
    };
    const Command commands[] = {
        {"say", command_say, kSayUsage, true},
        {"phonemes", command_phonemes, kPhonemesUsage, true},
        {"voice", command_voice, kVoiceUsage, false},
    };
    // Handled before the table because serve_main receives the raw arguments after the command
    // name and returns the exit status itself.
    if (command == "serve")
        return serve_main(argc - 2, argv + 2);
    for (const Command &c : commands) {
        if (command != c.name)
            continue;
        try {
            bool help = false;
            Options opt = parse_options(c.name, argc - 2, argv + 2, &help);
            // Help wins before the command runs, so it works without a voice installed or any text
            // given.
            if (help) {
                std::fputs(c.usage, stdout);
                if (c.voice_options)
                    std::fputs(kVoiceOptions, stdout);
                return kExitOk;
            }
            return c.run(opt);
        } catch (const UsageError &e) {
            // Reached from parse_options and from the command alike. By now the stack is unwound,
            // so a QuietLibrary has already restored standard error and the message is visible.
            return usage_error(c.name, e.message);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "brimlark %s: %s\n", c.name, e.what());
            return kExitFailed;
        }
    }
    return usage_error("", "unknown command '" + command + "'");
}
