// SPDX-License-Identifier: GPL-3.0-or-later
// Shared pieces of the benchmarks: clocks and medians, the figures they report, texts and
// voices, a bare ONNX Runtime session set up as the engine sets up its own, and process
// helpers.
#ifndef BRIMLARK_BENCH_UTIL_H
#define BRIMLARK_BENCH_UTIL_H

#include "brimlark.h"

#include <onnxruntime_c_api.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// --- Time ------------------------------------------------------------------------------

double bench_now(); // seconds on a monotonic clock
double bench_cpu_seconds(); // CPU time of the whole process, every thread, so far
double bench_thread_cpu_seconds(); // CPU time of the calling thread so far
double bench_median(std::vector<double> values);
// The median of a[i] / b[i]: each pair was measured back to back, under the same load.
double bench_median_ratio(const std::vector<double> &a, const std::vector<double> &b);

// Calls each side once per round, A B in even rounds and B A in odd ones, so that neither
// side always runs second (after the other's caches, allocations and thread pools).
// Returns false as soon as a side fails.
template <typename A, typename B>
bool bench_interleave(int round, A &&a, B &&b) {
    if (round % 2 == 0)
        return a() && b();
    return b() && a();
}

// The order in which to call `sides` measured sides in a round: a shuffle that is the same
// on every run, so that no side always follows the same other side.
std::vector<int> bench_order(int round, int sides);

// Calls every side `warmups` times, then, once per benchmark iteration, all `sides` sides
// in bench_order and `record()` after the round. Returns false as soon as a side fails.
template <typename State, typename Side, typename Record>
bool bench_rounds(State &state, int sides, int warmups, Side &&side, Record &&record) {
    bool ok = true;
    for (int i = 0; i < warmups && ok; ++i)
        for (int k = 0; k < sides && ok; ++k)
            ok = side(k);
    int round = 0;
    for (auto _ : state) {
        if (!ok)
            break;
        for (int which : bench_order(round, sides))
            ok = ok && side(which);
        ++round;
        record();
    }
    return ok;
}

// Appends each side's seconds of the round, now[k], to kept[k]; returns their sum, the
// round's time.
double bench_keep(const double *now, std::vector<double> *kept, int sides);

// --- Figures ---------------------------------------------------------------------------

// How a figure is judged against its target.
enum class target_kind {
    none,     // reported only
    at_most,  // met when value <= target
    at_least, // met when value >= target
};

// Records one repetition's value of a figure; the summary prints the median of them.
void figure_record(const std::string &name, double value, const char *unit,
                   target_kind kind = target_kind::none, double target = 0.0);

// Records the median of a[i] / b[i] (see bench_median_ratio) as a ratio.
void figure_ratio(const std::string &name, const std::vector<double> &a,
                  const std::vector<double> &b, target_kind kind = target_kind::none,
                  double target = 0.0);

// Prints every recorded figure in the order of first recording. Returns the number of
// figures that missed their target.
int figure_print_summary();

// --- Paths and texts ---------------------------------------------------------------------

// A fresh directory for the files the benchmarks write; removed by bench_temp_cleanup().
const std::string &bench_temp_dir();
void bench_temp_cleanup();

// The benchmark voices, written by tests/voices/make_test_voices.py --bench.
std::string bench_voice(const char *name);

// A directory (under bench_temp_dir(), named `dir`) holding only the benchmark voice `name`,
// for --voices; "" when it cannot be made.
std::string bench_voice_dir(const char *name, const char *dir);

// The configuration of a voice's model (model + ".json"), read as the engine reads it.
bool bench_read_config(const std::string &model, voice_config *cfg);

// The sentences of text, each with its end mark (. ? !), new lines turned into spaces.
std::vector<std::string> bench_sentences(const char *text);

// The model ids the engine makes of text with cfg: phonemes, then ids. Empty on failure.
// eSpeak NG must be started.
std::vector<int64_t> bench_text_ids(const voice_config &cfg, const char *text);

// Reads model's configuration into *cfg and makes the ids of every text, with eSpeak NG
// started for them and stopped after. "" when done, else why not.
std::string bench_texts_ids(const std::string &model, const std::vector<std::string> &texts,
                            voice_config *cfg, std::vector<std::vector<int64_t>> *ids);

// The size of the canonical header of the WAV files the engine writes.
constexpr size_t kWavHeaderBytes = 44;

long bench_file_size(const std::string &path); // -1 when it cannot be read

// Writes size bytes into path with one fwrite, as a plain program would store them.
bool bench_write_file(const std::string &path, const char *data, size_t size);

// --- Voices ----------------------------------------------------------------------------------

using bench_voice_ptr = std::unique_ptr<brimlark_voice, decltype(&brimlark_voice_free)>;

// A voice object of model with the default params; config_path null: model + ".json".
// Null on failure, with the reason in brimlark_last_error().
bench_voice_ptr bench_load_voice(const std::string &model, const char *config_path = nullptr);

// The classic default voice for the length of a scope.
struct bench_classic_voice {
    bool loaded;
    explicit bench_classic_voice(const std::string &model);
    ~bench_classic_voice();
    bench_classic_voice(const bench_classic_voice &) = delete;
    bench_classic_voice &operator=(const bench_classic_voice &) = delete;
};

// When the first chunk of a synthesis came, and what it held.
struct bench_first_chunk {
    double at = 0.0; // bench_now()
    long samples = -1;
    int index = -1;
};

// Seconds from calling brimlark_synthesize on text to its first chunk, where the callback
// stops the synthesis; -1 when the call did not end that way.
double bench_time_to_first_chunk(brimlark_voice *voice, const char *text,
                                 bench_first_chunk *first);

// --- A bare ONNX Runtime session ---------------------------------------------------------

// The model alone: environment, options, session and memory info created with the same
// settings as the engine's, and one Run per call. The classic engine's settings: warnings
// only, no graph optimisation, no CPU memory arena, no memory pattern, no profiling, ONNX
// Runtime's default threads. A voice object's: its inference threads, one inter-op thread,
// its graph optimisation and spinning, no profiling.
class bare_session {
  public:
    bare_session() = default;
    ~bare_session();
    bare_session(const bare_session &) = delete;
    bare_session &operator=(const bare_session &) = delete;

    // 0 on success; -1 with the reason in error(). voice: set up as brimlark_voice_load sets
    // up a voice with these params; null: as tts_load_model does.
    int open(const std::string &model_path, const voice_config &cfg,
             const brimlark_voice_params *voice = nullptr);
    // One inference of ids with the voice's scales and no speaker; the output is released
    // before it returns. 0 on success (*samples: the output's last dimension), -1 on failure.
    int run(const std::vector<int64_t> &ids, int64_t *samples = nullptr);
    void close();
    const std::string &error() const { return error_; }

  private:
    bool ok(OrtStatus *status);

    const OrtApi *api_ = nullptr;
    OrtEnv *env_ = nullptr;
    OrtSessionOptions *options_ = nullptr;
    OrtSession *session_ = nullptr;
    OrtMemoryInfo *memory_ = nullptr;
    float scales_[3] = {};
    std::string error_;
};

// The API table at the version the engine asks for.
const OrtApi *bench_ort();

// --- Processes and memory ------------------------------------------------------------------

// Starts argv[0] (looked up in PATH when it has no slash) with standard output sent to
// stdout_fd (-1: inherited) and standard error inherited. The child gets SIGTERM should
// this process die first. Returns the pid, or -1.
pid_t bench_spawn(const std::vector<std::string> &argv, int stdout_fd = -1);

// Waits for the child; returns its exit status, or -1 when it did not exit normally.
// *cpu_seconds: the child's user and system time.
int bench_wait(pid_t pid, double *cpu_seconds = nullptr);

// Runs argv to its end with standard output sent to /dev/null; bench_wait's result.
int bench_run(const std::vector<std::string> &argv, double *cpu_seconds = nullptr);

// Whether the child has exited (it is then reaped).
bool bench_exited(pid_t pid);

// Sends the child SIGTERM, and SIGKILL if it has not exited within grace_seconds; reaps
// it. Does nothing for pid <= 0.
void bench_stop_child(pid_t pid, double grace_seconds);

// Asks ready() every 20 ms until it says yes (true), or until gone() says yes or
// timeout_seconds have passed (false). gone() is asked first.
bool bench_wait_until(double timeout_seconds, const std::function<bool()> &ready,
                      const std::function<bool()> &gone);

// Calls io(p, n) until size bytes have gone through it; io returns what it moved, as
// read(2) and write(2) do. False at an error or at the end of the input.
template <typename Byte, typename Io> bool bench_move_all(Byte *p, size_t size, Io io) {
    while (size > 0) {
        const ssize_t n = io(p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
bool bench_write_all(int fd, const void *data, size_t size);
bool bench_read_all(int fd, void *data, size_t size);

// A "Vm..." field of /proc/PID/status in KiB (pid 0: this process), or -1.
long bench_status_kib(const char *field, pid_t pid = 0);

// Where the library's diagnostics go while the benchmarks run (its standard error).
const std::string &bench_library_log();

// --- Failures and child modes --------------------------------------------------------------

namespace benchmark {
class State;
}

// Marks the benchmark failed with a reason that the summary repeats; its figures are not
// recorded. The caller leaves the benchmark right after.
void bench_skip(benchmark::State &state, const std::string &why);

// The benchmark binary runs itself with this flag to measure memory in a fresh process.
constexpr const char kMemoryChildFlag[] = "--memory-child=";
int memory_child_main(int argc, char **argv);

// eSpeak NG alone: its clause loop over a copy of the text with the voice, output
// discarded (the caller holds eSpeak NG). False when the voice cannot be set.
bool espeak_clause_loop(const char *voice, const std::string &text);

#endif
