// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench_util.h"

#include <espeak-ng/speak_lib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <memory>
#include <numeric>
#include <random>

#ifndef BRIMLARK_BENCH_VOICE_DIR
#error "BRIMLARK_BENCH_VOICE_DIR must name the directory of the benchmark voices"
#endif

namespace {

// Gives the benchmarks their common tools: clocks and medians, a table of named figures, temporary
// files, voice loading, a direct ONNX Runtime session and child processes. bench_keep gathers
// times in one vector per side, bench_median_ratio compares two of them by index, and
// figure_record collects results until figure_print_summary prints them and counts missed targets.
// A child from bench_spawn has to be collected through bench_wait, bench_exited or
// bench_stop_child. The figure table and the temporary directory are created on first use and
// shared by the whole process.
constexpr uint32_t kOrtApiVersion = 18;
constexpr const char *kLogId = "brimlark-bench";
constexpr size_t kStatusPathSize = 64; // "/proc/PID/status"

struct figure {
    std::string name;
    std::string unit;
    target_kind kind;
    double target;
    std::vector<double> values;
};

std::vector<figure> &figures() {
    // Built on the first call. There is no lock, so figures must not be recorded from several
    // threads at once.
    static std::vector<figure> all;
    return all;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return ::remove(path);
}

double clock_seconds(clockid_t clock) {
    struct timespec ts;
    if (::clock_gettime(clock, &ts) != 0)
        return 0.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int first_chunk_stops(const brimlark_chunk *chunk, void *user) {
    bench_first_chunk *first = static_cast<bench_first_chunk *>(user);
    first->at = bench_now();
    first->samples = static_cast<long>(chunk->sample_count);
    first->index = chunk->index;
    // Non-zero asks the synthesis to stop, which bench_time_to_first_chunk expects to see as
    // BRIMLARK_CANCELLED.
    return 1;
}

} // namespace

// --- Time ------------------------------------------------------------------------------

double bench_now() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

double bench_cpu_seconds() { return clock_seconds(CLOCK_PROCESS_CPUTIME_ID); }

double bench_thread_cpu_seconds() { return clock_seconds(CLOCK_THREAD_CPUTIME_ID); }

double bench_median(std::vector<double> values) {
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    // An even count takes the mean of the two middle values: 1, 2, 3, 10 gives 2.5.
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

double bench_median_ratio(const std::vector<double> &a, const std::vector<double> &b) {
    std::vector<double> ratios;
    // Each pair is divided before the median is taken, so a slow spell that hits both sides of a
    // pair largely cancels out. With a = 2, 9, 4 and b = 1, 3, 8 the ratios 2, 3, 0.5 give 2,
    // while the medians alone would give 4 / 3. Values without a partner are ignored, and b must
    // hold no zero.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        ratios.push_back(a[i] / b[i]);
    return bench_median(ratios);
}

std::vector<int> bench_order(int round, int sides) {
    std::vector<int> order(static_cast<size_t>(sides));
    std::iota(order.begin(), order.end(), 0);
    // The seed depends on the round alone, so a repeated run gets the same orders. The product
    // wraps in unsigned arithmetic: round 0 gives seed 1, round 2 gives 1013904227.
    std::mt19937 rng(static_cast<unsigned>(round) * 2654435761u + 1u);
    std::shuffle(order.begin(), order.end(), rng);
    return order;
}

double bench_keep(const double *now, std::vector<double> *kept, int sides) {
    double sum = 0.0;
    for (int k = 0; k < sides; ++k) {
        // One call adds one value to each side, which keeps equal indexes together for
        // bench_median_ratio.
        kept[k].push_back(now[k]);
        sum += now[k];
    }
    return sum;
}

// --- Figures ---------------------------------------------------------------------------

void figure_record(const std::string &name, double value, const char *unit, target_kind kind,
                   double target) {
    for (figure &f : figures()) {
        // A known name only gains a value; the unit, kind and target of its first call stay in
        // force.
        if (f.name == name) {
            f.values.push_back(value);
            return;
        }
    }
    figures().push_back(figure{name, unit, kind, target, {value}});
}

void figure_ratio(const std::string &name, const std::vector<double> &a,
                  const std::vector<double> &b, target_kind kind, double target) {
    figure_record(name, bench_median_ratio(a, b), "x", kind, target);
}

int figure_print_summary() {
    int missed = 0;
    for (const figure &f : figures()) {
        const double value = bench_median(f.values);
        char target[64] = "";
        const char *verdict = "";
        if (f.kind == target_kind::at_most || f.kind == target_kind::at_least) {
            // A value equal to the target counts as met. 1.05 with at_most 1.1 is met; 0.9 with
            // at_least 1.0 is missed and raises the return value.
            const bool met = f.kind == target_kind::at_most ? value <= f.target : value >= f.target;
            std::snprintf(target, sizeof target, "target %s %g", f.kind == target_kind::at_most ? "<=" : ">=",
                          f.target);
            verdict = met ? "met" : "MISSED";
            missed += met ? 0 : 1;
        }
        std::printf("  %-52s %12.4g %-8s %-16s %-6s (median of %zu)\n", f.name.c_str(), value,
                    f.unit.c_str(), target, verdict, f.values.size());
    }
    return missed;
}

// --- Paths and texts ---------------------------------------------------------------------

const std::string &bench_temp_dir() {
    // Runs once. Later calls return the same path even after bench_temp_cleanup has removed the
    // directory, so the cleanup has to come last.
    static const std::string dir = [] {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                              "/brimlark-bench-XXXXXX";
        // mkdtemp writes the final name over the XXXXXX, so it needs a writable, zero-terminated
        // buffer.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        return std::string(buf.data());
    }();
    return dir;
}

void bench_temp_cleanup() {
    ::nftw(bench_temp_dir().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string bench_voice(const char *name) {
    return std::string(BRIMLARK_BENCH_VOICE_DIR) + "/" + name + ".onnx";
}

bool bench_read_config(const std::string &model, voice_config *cfg) {
    return parse_model_config((model + ".json").c_str(), cfg) == 0;
}

// Cuts after each '.', '?' or '!', also inside a number such as 3.5, and drops pieces of a single
// character. "Hi. Why?\nGo..." gives "Hi.", "Why?" and "Go."; the two dots left over are dropped.
// A tail without an end mark is kept.
std::vector<std::string> bench_sentences(const char *text) {
    std::vector<std::string> sentences;
    const std::string all = text;
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find_first_of(".?!", at);
        end = end == std::string::npos ? all.size() : end + 1;
        std::string s = all.substr(at, end - at);
        std::replace(s.begin(), s.end(), '\n', ' ');
        s.erase(0, s.find_first_not_of(' '));
        if (s.size() > 1)
            sentences.push_back(s);
        at = end;
    }
    return sentences;
}

// phonemize_init must have succeeded before, as in bench_texts_ids. Text that gives no phonemes or
// no ids yields an empty vector.
std::vector<int64_t> bench_text_ids(const voice_config &cfg, const char *text) {
    std::vector<int32_t> phonemes(MAX_SYNTH_PHONEMES);
    const int count = phonemize_text(cfg.voice, text, phonemes.data(), MAX_SYNTH_PHONEMES);
    if (count <= 0)
        return {};
    std::vector<int64_t> ids(MAX_SYNTH_IDS);
    const int n = phonemes_to_ids(phonemes.data(), count, &cfg, ids.data(), MAX_SYNTH_IDS);
    ids.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return ids;
}

std::string bench_texts_ids(const std::string &model, const std::vector<std::string> &texts,
                            voice_config *cfg, std::vector<std::vector<int64_t>> *ids) {
    // The config is read first: when that fails, eSpeak NG is not started and needs no shutdown.
    // An empty return string means success.
    if (!bench_read_config(model, cfg) || phonemize_init(nullptr) != 0)
        return "cannot read " + model + ".json or start eSpeak NG";
    ids->clear();
    for (const std::string &text : texts)
        ids->push_back(bench_text_ids(*cfg, text.c_str()));
    phonemize_terminate();
    return "";
}

long bench_file_size(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

bool bench_write_file(const std::string &path, const char *data, size_t size) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    // fclose stands first so that the file is closed after a short write too. Its result counts
    // because buffered data may fail to reach the file only then.
    return std::fclose(f) == 0 && ok;
}

// --- Voices ----------------------------------------------------------------------------------

bench_voice_ptr bench_load_voice(const std::string &model, const char *config_path) {
    brimlark_voice_params params = brimlark_voice_default_params();
    params.config_path = config_path;
    return bench_voice_ptr(brimlark_voice_load(model.c_str(), &params), brimlark_voice_free);
}

bench_classic_voice::bench_classic_voice(const std::string &model)
    : loaded(tts_load_model(model.c_str(), nullptr, nullptr) == 0) {}

bench_classic_voice::~bench_classic_voice() {
    // Only a load that worked is undone. tts_cleanup takes no handle, so it cannot tell one load
    // from another.
    if (loaded)
        tts_cleanup();
}

double bench_time_to_first_chunk(brimlark_voice *voice, const char *text,
                                 bench_first_chunk *first) {
    *first = bench_first_chunk{};
    const double t0 = bench_now();
    const int status = brimlark_synthesize(voice, text, nullptr, first_chunk_stops, first);
    // Cancelled is the good outcome here, since the callback asks for the stop. Any other status,
    // or a chunk other than the first, gives -1.
    if (status != BRIMLARK_CANCELLED || first->index != 0)
        return -1.0;
    return first->at - t0;
}

// --- A bare ONNX Runtime session ---------------------------------------------------------

const OrtApi *bench_ort() {
    // GetApi returns null when the runtime does not support this API version; open() turns that
    // into an error.
    static const OrtApi *api = OrtGetApiBase()->GetApi(kOrtApiVersion);
    return api;
}

bare_session::~bare_session() { close(); }

bool bare_session::ok(OrtStatus *status) {
    if (status == nullptr)
        return true;
    // The message lives inside the status, so it is copied into error_ before the status is
    // released.
    error_ = api_->GetErrorMessage(status);
    api_->ReleaseStatus(status);
    return false;
}

int bare_session::open(const std::string &model_path, const voice_config &cfg,
                       const brimlark_voice_params *voice) {
    // Allows an open session to be opened again. When a step below fails, the handles made so far
    // stay in the members until close() releases them.
    close();
    api_ = bench_ort();
    if (api_ == nullptr) {
        error_ = "no ONNX Runtime API table";
        return -1;
    }
    // run() passes these three as the "scales" input, so their order must match what the model
    // expects.
    scales_[0] = cfg.noise_scale;
    scales_[1] = cfg.length_scale;
    scales_[2] = cfg.noise_w;
    if (!ok(api_->CreateEnv(ORT_LOGGING_LEVEL_WARNING, kLogId, &env_)) ||
        !ok(api_->CreateSessionOptions(&options_)))
        return -1;
    // A null voice gives a session with graph optimisation, memory arena and memory pattern off;
    // otherwise the threads, spinning and optimisation follow the parameters.
    if (voice == nullptr) {
        // Their results are ignored by the engine too.
        api_->ReleaseStatus(api_->SetSessionGraphOptimizationLevel(options_, ORT_DISABLE_ALL));
        // An ignored status still belongs to the caller and has to be released; on success it is
        // null, which ReleaseStatus accepts.
        api_->ReleaseStatus(api_->DisableCpuMemArena(options_));
        api_->ReleaseStatus(api_->DisableMemPattern(options_));
        api_->ReleaseStatus(api_->DisableProfiling(options_));
    } else {
        const char *spin = voice->spin_threads != 0 ? "1" : "0";
        if (!ok(api_->SetIntraOpNumThreads(options_, voice->inference_threads)) ||
            !ok(api_->SetInterOpNumThreads(options_, 1)) ||
            !ok(api_->SetSessionGraphOptimizationLevel(
                options_, voice->optimize_graph != 0 ? ORT_ENABLE_ALL : ORT_DISABLE_ALL)) ||
            !ok(api_->AddSessionConfigEntry(options_, "session.intra_op.allow_spinning", spin)) ||
            !ok(api_->AddSessionConfigEntry(options_, "session.inter_op.allow_spinning", spin)))
            return -1;
        api_->ReleaseStatus(api_->DisableProfiling(options_));
    }
    if (!ok(api_->CreateSession(env_, model_path.c_str(), options_, &session_)) ||
        !ok(api_->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory_)))
        return -1;
    return 0;
}

int bare_session::run(const std::vector<int64_t> &ids, int64_t *samples) {
    if (session_ == nullptr) {
        error_ = "session not open";
        return -1;
    }
    struct value_deleter {
        const OrtApi *api;
        void operator()(OrtValue *v) const { api->ReleaseValue(v); }
    };
    using value_ptr = std::unique_ptr<OrtValue, value_deleter>;
    const value_deleter del{api_};

    // The runtime only reads its inputs; the engine's tensors wrap its buffers the same way.
    int64_t *input = const_cast<int64_t *>(ids.data());
    int64_t length = static_cast<int64_t>(ids.size());
    const int64_t input_shape[] = {1, length};
    const int64_t one[] = {1};
    const int64_t three[] = {3};
    OrtValue *raw[3] = {};
    // The input tensors wrap the memory of ids, length and scales_ without copying it, so all
    // three must stay in place until Run returns.
    if (!ok(api_->CreateTensorWithDataAsOrtValue(memory_, input, ids.size() * sizeof(int64_t),
                                                 input_shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64,
                                                 &raw[0])))
        return -1;
    // Owned at once, so that a failure in a later step releases the tensors made so far.
    value_ptr in(raw[0], del);
    if (!ok(api_->CreateTensorWithDataAsOrtValue(memory_, &length, sizeof length, one, 1,
                                                 ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &raw[1])))
        return -1;
    value_ptr lengths(raw[1], del);
    if (!ok(api_->CreateTensorWithDataAsOrtValue(memory_, scales_, sizeof scales_, three, 1,
                                                 ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw[2])))
        return -1;
    value_ptr scales(raw[2], del);

    const char *input_names[] = {"input", "input_lengths", "scales"};
    const OrtValue *inputs[] = {in.get(), lengths.get(), scales.get()};
    const char *output_names[] = {"output"};
    OrtValue *raw_output = nullptr;
    if (!ok(api_->Run(session_, nullptr, input_names, inputs, 3, output_names, 1, &raw_output)))
        return -1;
    value_ptr output(raw_output, del);

    if (samples != nullptr) {
        OrtTensorTypeAndShapeInfo *info = nullptr;
        if (!ok(api_->GetTensorTypeAndShape(output.get(), &info)))
            return -1;
        size_t rank = 0;
        int64_t dims[8] = {};
        // The chain stops before GetDimensions when the rank is 0 or above 8, the room in dims.
        // Its result is kept so that info is released either way. The last dimension becomes the
        // sample count: a shape of 1, 1, 1, 22050 gives 22050.
        const bool shaped = ok(api_->GetDimensionsCount(info, &rank)) && rank > 0 && rank <= 8 &&
                            ok(api_->GetDimensions(info, dims, rank));
        api_->ReleaseTensorTypeAndShapeInfo(info);
        if (!shaped) {
            if (error_.empty())
                error_ = "output shape unreadable";
            return -1;
        }
        *samples = dims[rank - 1];
    }
    return 0;
}

void bare_session::close() {
    if (api_ == nullptr)
        return;
    // The session goes first and the environment last, since the session was created in it.
    if (session_ != nullptr)
        api_->ReleaseSession(session_);
    if (options_ != nullptr)
        api_->ReleaseSessionOptions(options_);
    if (memory_ != nullptr)
        api_->ReleaseMemoryInfo(memory_);
    if (env_ != nullptr)
        api_->ReleaseEnv(env_);
    // With the handles null, a second close() releases nothing and run() refuses to work.
    session_ = nullptr;
    options_ = nullptr;
    memory_ = nullptr;
    env_ = nullptr;
}

// --- Processes and memory ------------------------------------------------------------------

pid_t bench_spawn(const std::vector<std::string> &argv, int stdout_fd) {
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid; // -1 on failure
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork and prctl, the death signal will not come, so the child
    // leaves by itself. That signal is tied to the thread that forked: spawn from one that lives
    // as long as the child should.
    if (::getppid() != parent)
        ::_exit(127);
    if (stdout_fd >= 0 && ::dup2(stdout_fd, STDOUT_FILENO) < 0)
        ::_exit(127);
    ::execvp(args[0], args.data());
    std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
}

int bench_wait(pid_t pid, double *cpu_seconds) {
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // User and system time are added: 1.25 s and 0.75 s give 1 + 1000000 / 1e6 = 2.0. The value is
    // left untouched when the wait fails.
    if (cpu_seconds != nullptr)
        *cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // A child ended by a signal has no exit code and gives -1, like a failed wait.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int bench_run(const std::vector<std::string> &argv, double *cpu_seconds) {
    // dup2 in the child makes a stdout without the close-on-exec flag, so only this descriptor
    // vanishes at exec. If the open fails, the child keeps the parent's stdout.
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = bench_spawn(argv, null_fd);
    if (null_fd >= 0)
        ::close(null_fd);
    return pid < 0 ? -1 : bench_wait(pid, cpu_seconds);
}

bool bench_exited(pid_t pid) {
    int status = 0;
    // WNOHANG gives 0 while the child runs. An ended child is reaped here, so only one call
    // reports true for it, and its exit status is dropped.
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

void bench_stop_child(pid_t pid, double grace_seconds) {
    // kill with 0 or -1 would signal the caller's process group or every process it may reach.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    const double deadline = bench_now() + grace_seconds;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (bench_now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        ::usleep(10000);
    }
}

bool bench_wait_until(double timeout_seconds, const std::function<bool()> &ready,
                      const std::function<bool()> &gone) {
    const double deadline = bench_now() + timeout_seconds;
    while (bench_now() < deadline) {
        // gone comes first, so a dead server is not probed again. The deadline is only looked at
        // between tries, so a slow ready() can overrun it.
        if (gone())
            return false;
        if (ready())
            return true;
        ::usleep(20000);
    }
    return false;
}

bool bench_write_all(int fd, const void *data, size_t size) {
    return bench_move_all(static_cast<const char *>(data), size,
                          [fd](const char *p, size_t n) { return ::write(fd, p, n); });
}

bool bench_read_all(int fd, void *data, size_t size) {
    return bench_move_all(static_cast<char *>(data), size,
                          [fd](char *p, size_t n) { return ::read(fd, p, n); });
}

long bench_status_kib(const char *field, pid_t pid) {
    char path[kStatusPathSize];
    if (pid == 0)
        std::snprintf(path, sizeof path, "/proc/self/status");
    else
        std::snprintf(path, sizeof path, "/proc/%ld/status", static_cast<long>(pid));
    FILE *f = std::fopen(path, "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long value = -1;
    const size_t len = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // The colon makes the name match in full: "Vm" does not match "VmRSS:". strtol skips the
        // blanks and stops at the unit, so "VmRSS:  5120 kB" gives 5120.
        if (std::strncmp(line, field, len) == 0 && line[len] == ':') {
            value = std::strtol(line + len + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return value;
}

bool espeak_clause_loop(const char *voice, const std::string &text) {
    if (espeak_SetVoiceByName(voice) != EE_OK)
        return false;
    std::vector<char> work(text.begin(), text.end());
    work.push_back('\0');
    const void *position = work.data();
    while (position != nullptr && *static_cast<const char *>(position) != '\0')
        espeak_TextToPhonemes(&position, espeakCHARS_AUTO, espeakPHONEMES_IPA);
    return true;
}

std::string bench_voice_dir(const char *name, const char *dir) {
    const std::string path = bench_temp_dir() + "/" + dir;
    ::mkdir(path.c_str(), 0755);
    const std::string model = bench_voice(name); // .../NAME.onnx
    for (const char *ext : {"", ".json"}) {
        const std::string link = path + "/" + name + ".onnx" + ext;
        ::unlink(link.c_str());
        if (::symlink((model + ext).c_str(), link.c_str()) != 0)
            return {};
    }
    return path;
}
