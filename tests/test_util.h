// SPDX-License-Identifier: GPL-3.0-or-later
// Small helpers shared by the test programs.
#ifndef BRIMLARK_TEST_UTIL_H
#define BRIMLARK_TEST_UTIL_H

#include "brimlark.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <memory>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace test_util {

inline std::string voice_path(std::string_view name) {
    return std::string(BRIMLARK_VOICE_DIR) + "/" + std::string(name);
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The names in a directory (dot files too, not "." and ".."), in byte order; none when it
// cannot be read.
inline std::vector<std::string> dir_names(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (const dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Everything left to read from `fd`, up to its end or its first error; the caller closes it.
inline std::string read_fd(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

// How a child process ended: its exit status, or 128 + the signal that ended it, and what
// it printed on standard error.
struct child_result {
    int status;
    std::string err;
};

// Runs fn in a forked child whose standard error is captured; fn's result is its exit status.
// The child has 30 s: one that blocks fails the test instead of hanging it.
inline child_result in_child(const std::function<int()> &fn) {
    int fds[2];
    if (pipe(fds) != 0)
        return {-1, "pipe failed"};
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        close(fds[1]);
        alarm(30);
        _exit(fn());
    }
    close(fds[1]);
    const std::string err = read_fd(fds[0]);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), err};
}

// Little-endian fields of `b` at byte `at`.
inline uint16_t le16(const std::string &b, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                                 static_cast<unsigned char>(b[at + 1]) << 8);
}

inline uint32_t le32(const std::string &b, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// --- WAV bytes, written independently of the library's writer ---------------------------

// `v` as two or four little-endian bytes.
inline std::string u16(uint32_t v) {
    return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
}

inline std::string u32(uint32_t v) { return u16(v & 0xffff) + u16(v >> 16); }

// 16-bit little-endian PCM of `values`, each taken as its low 16 bits.
template <typename Int> std::string pcm16(const std::vector<Int> &values) {
    std::string out;
    for (Int v : values)
        out += u16(static_cast<uint16_t>(v));
    return out;
}

inline std::string pcm16(std::initializer_list<int> values) { return pcm16(std::vector<int>(values)); }

// Fields of a canonical 44-byte header; the defaults make a valid mono 16-bit one.
struct header_fields {
    std::string riff = "RIFF";
    std::string wave = "WAVE";
    uint32_t format = 1;
    uint32_t channels = 1;
    uint32_t sample_rate = 22050;
    uint32_t bits = 16;
    uint32_t data_size = 0;
    uint32_t riff_size = 0; // 0: 36 + data_size, as a complete file has
};

inline std::string wav_bytes(const header_fields &h, std::string_view payload) {
    const uint32_t block = h.channels * (h.bits / 8);
    return h.riff + u32(h.riff_size != 0 ? h.riff_size : 36 + h.data_size) + h.wave + "fmt " +
           u32(16) + u16(h.format) + u16(h.channels) + u32(h.sample_rate) +
           u32(h.sample_rate * block) + u16(block) + u16(h.bits) + "data" + u32(h.data_size) +
           std::string(payload);
}

// A complete mono 16-bit file of `samples` at `rate`.
inline std::string wav_bytes(const std::vector<int16_t> &samples, uint32_t rate = 22050) {
    header_fields h;
    h.sample_rate = rate;
    h.data_size = static_cast<uint32_t>(2 * samples.size());
    return wav_bytes(h, pcm16(samples));
}

// A file that a reader would take as a whole WAV file: the header and every sample it claims.
inline bool complete_wav(const std::string &path) {
    const std::string b = read_file(path);
    return b.size() >= 44 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WAVE") == 0 &&
           b.size() == 44 + static_cast<size_t>(le32(b, 40));
}

// A fresh directory under $TMPDIR, removed with everything in it at the end of the scope.
class TempDir {
  public:
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/brimlark-test-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp failed for " << pattern;
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
        if (error)
            std::fprintf(stderr, "could not remove %s: %s\n", path_.c_str(), error.message().c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  private:
    std::string path_;
};

// A voice of a directory of voices: NAME.onnx and NAME.onnx.json in `dir`, linked to the
// build's voice `build_voice`.
inline testing::AssertionResult link_voice(const TempDir &dir, const std::string &name,
                                           const std::string &build_voice) {
    for (const char *suffix : {".onnx", ".onnx.json"}) {
        const std::string to = dir.file(name + suffix);
        if (symlink(voice_path(build_voice + suffix).c_str(), to.c_str()) != 0)
            return testing::AssertionFailure() << "cannot link " << to;
    }
    return testing::AssertionSuccess();
}

// Runs a shell command and returns what it printed on standard output.
inline std::string run_output(const std::string &cmd, int *status = nullptr) {
    std::string out;
    FILE *pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    int rc = pclose(pipe);
    if (status != nullptr)
        *status = rc;
    return out;
}

// Whether the shell finds `program` (sox, espeak-ng, ...), for the tests that compare with it.
inline bool have_program(const std::string &program) {
    int status = -1;
    run_output("command -v " + program + " >/dev/null 2>&1", &status);
    return status == 0;
}

// A path or word as one shell argument, whatever it holds.
inline std::string shell_quoted(const std::string &s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// One field of what soxi makes of an audio file ("-r" the rate, "-s" the samples, ...),
// or soxi's complaint, without the trailing newline.
inline std::string soxi_field(const std::string &flag, const std::string &path) {
    std::string out = run_output("soxi " + flag + " " + shell_quoted(path) + " 2>&1");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// Bytes as they can be read in a failure message: printable ASCII as it is, anything else
// (and the backslash and double quote) as \xHH; longer than limit, cut with the full size.
inline std::string printable(std::string_view bytes, size_t limit = 80) {
    std::string out;
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        }
    }
    if (bytes.size() > limit)
        out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

// A canonical 44-byte-header WAV file as the engine writes it (16-bit mono PCM), read
// independently of the library's own reader.
struct wav_file {
    bool ok = false;
    std::string error; // why it is not one, when !ok
    int sample_rate = 0;
    int channels = 0;
    int bits = 0;
    std::vector<int16_t> samples;
};

inline wav_file read_wav(const std::string &path) {
    wav_file wav;
    const std::string b = read_file(path);
    if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 8, "WAVEfmt ") != 0 ||
        b.compare(36, 4, "data") != 0) {
        wav.error = "not a canonical WAV file: " + path + " (" + std::to_string(b.size()) + " bytes)";
        return wav;
    }
    wav.channels = le16(b, 22);
    wav.sample_rate = static_cast<int>(le32(b, 24));
    wav.bits = le16(b, 34);
    if (le16(b, 20) != 1 || wav.channels != 1 || wav.bits != 16) {
        wav.error = "not 16-bit mono PCM: " + path;
        return wav;
    }
    const uint32_t data_size = le32(b, 40);
    if (data_size != b.size() - 44 || le32(b, 4) != b.size() - 8) {
        wav.error = "sizes in the header do not match the file: " + path;
        return wav;
    }
    wav.samples.resize(data_size / 2);
    for (size_t i = 0; i < wav.samples.size(); ++i)
        wav.samples[i] = static_cast<int16_t>(le16(b, 44 + 2 * i));
    wav.ok = true;
    return wav;
}

// What the engine writes for a raw waveform, worked out independently of it: peak-normalised
// in single precision, the peak at least 0.01, to full scale (the classic functions) or to
// a level in dBFS (the object interface: -1 by default).
inline std::vector<int16_t> normalised(const std::vector<float> &values, float level_dbfs = 0.0f) {
    float peak = 0.01f;
    for (float v : values)
        peak = std::fabs(v) > peak ? std::fabs(v) : peak;
    const float gain = 32767.0f / peak * std::pow(10.0f, level_dbfs / 20.0f);
    std::vector<int16_t> out;
    for (float v : values)
        out.push_back(static_cast<int16_t>(v * gain));
    return out;
}

// What the engine feeds the model for a text, worked out by the library's own phonemizer
// and phoneme map.
struct engine_feed {
    int phonemes = -1;         // phonemize_text's result
    std::vector<int64_t> ids;  // start, pads and end included; none when the map refused
};

inline engine_feed engine_ids(const voice_config &cfg, const char *text) {
    engine_feed feed;
    std::vector<int32_t> phonemes(MAX_SYNTH_PHONEMES);
    feed.phonemes = phonemize_text(cfg.voice, text, phonemes.data(), MAX_SYNTH_PHONEMES);
    feed.ids.resize(MAX_SYNTH_IDS);
    const int count = phonemes_to_ids(phonemes.data(), std::max(feed.phonemes, 0), &cfg,
                                      feed.ids.data(), MAX_SYNTH_IDS);
    feed.ids.resize(static_cast<size_t>(count > 0 ? count : 0));
    return feed;
}

// A loaded voice of the object interface, freed at the end of its scope.
struct voice_deleter {
    void operator()(brimlark_voice *v) const { brimlark_voice_free(v); }
};
using voice_ptr = std::unique_ptr<brimlark_voice, voice_deleter>;

// The ids the object interface feeds a voice for a text, sentence after sentence.
inline std::vector<int64_t> voice_ids(brimlark_voice *voice, const std::string &text) {
    int64_t *ids = nullptr;
    size_t count = 0;
    EXPECT_EQ(brimlark_voice_text_to_ids(voice, text.c_str(), &ids, &count), BRIMLARK_OK)
        << brimlark_last_error();
    std::vector<int64_t> v(ids, ids + count);
    brimlark_free(ids);
    return v;
}

// What the code under test prints on standard error while `fn` runs.
template <typename Fn> std::string capture_stderr(Fn &&fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// Loads the build's voice `name` into the classic engine, quietly; a failure carries the log.
inline testing::AssertionResult load_test_voice(const std::string &name) {
    const std::string model = voice_path(name + ".onnx");
    int rc = -1;
    const std::string log = capture_stderr([&] { rc = tts_load_model(model.c_str(), nullptr, nullptr); });
    if (rc == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "tts_load_model(" << model << ") gave " << rc << ":\n" << log;
}

} // namespace test_util

#endif
