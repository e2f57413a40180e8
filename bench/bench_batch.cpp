// SPDX-License-Identifier: GPL-3.0-or-later
// The brimlark command beside the espeak-ng command and beside bare ONNX Runtime sessions:
// a 200-line batch with one worker and with N (the parallel speed-up), its CPU time over
// the same ids run through a bare session, its wall time over `espeak-ng -f` (with the
// realistic voice, the tone voice and a plain sine voice); and `say` of a sentence and of
// a paragraph over `espeak-ng -w`. Each round runs every side once,
// in a shuffled order, so that the figures are ratios of times measured under one load.
#include "bench_texts.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kBatchLines = 200;
constexpr int kMaxWorkers = 8; // the speed-up figure's N: the cores, at most this many

// Wall and CPU seconds of one side.
struct cost {
    double wall = 0;
    double cpu = 0;
};

// Runs argv to its end with standard output to /dev/null; the child's CPU time from wait4.
bool run_child(const std::vector<std::string> &argv, cost *c) {
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const double t0 = bench_now();
    const pid_t pid = bench_spawn(argv, null_fd);
    if (null_fd >= 0)
        ::close(null_fd);
    if (pid < 0)
        return false;
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR)
            return false;
    }
    c->wall = bench_now() - t0;
    c->cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One ONNX Runtime session as the command's workers have it: one thread, no spinning,
// graph optimisations on.
class optimised_session {
  public:
    ~optimised_session() {
        if (api_ == nullptr)
            return;
        if (session_)
            api_->ReleaseSession(session_);
        if (options_)
            api_->ReleaseSessionOptions(options_);
        if (memory_)
            api_->ReleaseMemoryInfo(memory_);
        if (env_)
            api_->ReleaseEnv(env_);
    }
    bool open(const std::string &model, const voice_config &cfg) {
        api_ = bench_ort();
        scales_[0] = cfg.noise_scale;
        scales_[1] = cfg.length_scale;
        scales_[2] = cfg.noise_w;
        return api_ != nullptr && ok(api_->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "bench", &env_)) &&
               ok(api_->CreateSessionOptions(&options_)) &&
               ok(api_->SetIntraOpNumThreads(options_, 1)) &&
               ok(api_->SetInterOpNumThreads(options_, 1)) &&
               ok(api_->AddSessionConfigEntry(options_, "session.intra_op.allow_spinning", "0")) &&
               ok(api_->SetSessionGraphOptimizationLevel(options_, ORT_ENABLE_ALL)) &&
               ok(api_->CreateSession(env_, model.c_str(), options_, &session_)) &&
               ok(api_->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory_));
    }
    bool run(std::vector<int64_t> &ids) {
        int64_t length = static_cast<int64_t>(ids.size());
        const int64_t shape[] = {1, length}, one[] = {1}, three[] = {3};
        OrtValue *in[3] = {};
        OrtValue *out = nullptr;
        bool good =
            ok(api_->CreateTensorWithDataAsOrtValue(memory_, ids.data(), ids.size() * sizeof(int64_t),
                                                    shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64,
                                                    &in[0])) &&
            ok(api_->CreateTensorWithDataAsOrtValue(memory_, &length, sizeof length, one, 1,
                                                    ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &in[1])) &&
            ok(api_->CreateTensorWithDataAsOrtValue(memory_, scales_, sizeof scales_, three, 1,
                                                    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in[2]));
        const char *names[] = {"input", "input_lengths", "scales"};
        const char *output_names[] = {"output"};
        if (good)
            good = ok(api_->Run(session_, nullptr, names, in, 3, output_names, 1, &out));
        for (OrtValue *v : in)
            if (v)
                api_->ReleaseValue(v);
        if (out)
            api_->ReleaseValue(out);
        return good;
    }

  private:
    bool ok(OrtStatus *status) {
        if (status == nullptr)
            return true;
        std::fprintf(stderr, "bench_batch: %s\n", api_->GetErrorMessage(status));
        api_->ReleaseStatus(status);
        return false;
    }
    const OrtApi *api_ = nullptr;
    OrtEnv *env_ = nullptr;
    OrtSessionOptions *options_ = nullptr;
    OrtSession *session_ = nullptr;
    OrtMemoryInfo *memory_ = nullptr;
    float scales_[3] = {};
};

// The sentences of the long text, one per line, repeated up to n lines.
std::vector<std::string> batch_lines(int n) {
    std::vector<std::string> sentences;
    const std::string text = kLongText;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of(".?!", at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string s = text.substr(at, end - at);
        std::replace(s.begin(), s.end(), '\n', ' ');
        s.erase(0, s.find_first_not_of(' '));
        if (s.size() > 1)
            sentences.push_back(s);
        at = end;
    }
    std::vector<std::string> lines;
    for (int i = 0; i < n && !sentences.empty(); ++i)
        lines.push_back(sentences[static_cast<size_t>(i) % sentences.size()]);
    return lines;
}

bool write_text(const std::string &path, const std::string &text) {
    FILE *f = std::fopen(path.c_str(), "w");
    const bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return f != nullptr && std::fclose(f) == 0 && ok;
}

int speedup_workers() {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::min(cores, kMaxWorkers);
}

void bm_batch(benchmark::State &state) {
    const std::string model = bench_voice("realistic");
    const std::string demo = BRIMLARK_VOICE_DIR "/demo/demo.onnx";
    // A plain sine per id: next to no inference, so the command's own cost shows.
    const std::string sine = BRIMLARK_VOICE_DIR "/single.onnx";
    const std::string dir = bench_temp_dir();
    const std::vector<std::string> lines = batch_lines(kBatchLines);
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    const std::string input = dir + "/batch.txt";
    auto cfg = std::make_unique<voice_config>();
    if (!write_text(input, text) || parse_model_config((model + ".json").c_str(), cfg.get()) != 0 ||
        phonemize_init(nullptr) != 0)
        return bench_skip(state, "cannot write " + input + ", read " + model + ".json or start eSpeak NG");
    std::vector<std::vector<int64_t>> ids;
    for (const std::string &line : lines)
        ids.push_back(bench_text_ids(*cfg, line.c_str()));
    phonemize_terminate();
    optimised_session session;
    if (!session.open(model, *cfg))
        return bench_skip(state, "cannot open a session of " + model);

    const int n = speedup_workers();
    const std::string cli = BRIMLARK_CLI_PATH;
    auto batch = [&](const std::string &voice, const std::string &jobs) {
        std::vector<std::string> argv = {cli, "say", "-q", "-m", voice, "--batch", input,
                                         "--output-dir", dir + "/out"};
        if (!jobs.empty()) {
            argv.push_back("-j");
            argv.push_back(jobs);
        }
        return argv;
    };
    enum { SERIAL, PARALLEL, ESPEAK, BARE, TONE, SINE, SIDES };
    cost c[SIDES];
    std::vector<double> wall[SIDES], cpu[SIDES];
    std::string failed;
    auto side = [&](int which) {
        bool ok = true;
        switch (which) {
        case SERIAL:
            ok = run_child(batch(model, "1"), &c[which]);
            break;
        case PARALLEL:
            ok = run_child(batch(model, std::to_string(n)), &c[which]);
            break;
        case TONE:
            ok = run_child(batch(demo, ""), &c[which]);
            break;
        case SINE:
            ok = run_child(batch(sine, ""), &c[which]);
            break;
        case ESPEAK:
            ok = run_child({"espeak-ng", "-v", cfg->voice, "-f", input, "--stdout"}, &c[which]);
            break;
        case BARE: {
            const double t0 = bench_now(), cpu0 = process_cpu_seconds();
            for (auto &line_ids : ids)
                ok = ok && session.run(line_ids);
            c[which] = {bench_now() - t0, process_cpu_seconds() - cpu0};
            break;
        }
        }
        if (!ok && failed.empty())
            failed = which == ESPEAK ? "the espeak-ng command failed"
                                     : which == BARE ? "a bare session run failed"
                                                     : "the brimlark command failed";
        return ok;
    };
    auto record = [&]() {
        double total = 0;
        for (int k = 0; k < SIDES; ++k) {
            wall[k].push_back(c[k].wall);
            cpu[k].push_back(c[k].cpu);
            total += c[k].wall;
        }
        state.SetIterationTime(total);
    };
    if (!bench_rounds(state, SIDES, 1, side, record))
        return bench_skip(state, failed);

    const std::string jn = "-j " + std::to_string(n);
    figure_record("batch of 200 lines: speed-up, wall -j 1 / wall " + jn,
                  bench_median_ratio(wall[SERIAL], wall[PARALLEL]), "x", target_kind::at_least, 0.8 * n);
    figure_record("batch of 200 lines: CPU -j 1 / bare one-thread session on the same ids",
                  bench_median_ratio(cpu[SERIAL], cpu[BARE]), "x", target_kind::at_most, 1.1);
    figure_record("batch of 200 lines: CPU " + jn + " / bare one-thread session on the same ids",
                  bench_median_ratio(cpu[PARALLEL], cpu[BARE]), "x", target_kind::at_most, 1.1);
    figure_record("batch of 200 lines: wall " + jn + " / espeak-ng -f",
                  bench_median_ratio(wall[PARALLEL], wall[ESPEAK]), "x");
    figure_record("batch of 200 lines: CPU " + jn + " / espeak-ng -f",
                  bench_median_ratio(cpu[PARALLEL], cpu[ESPEAK]), "x");
    figure_record("batch of 200 lines, tone voice, default -j: wall / espeak-ng -f",
                  bench_median_ratio(wall[TONE], wall[ESPEAK]), "x", target_kind::at_most, 1.0);
    figure_record("batch of 200 lines, tone voice, default -j: CPU / espeak-ng -f",
                  bench_median_ratio(cpu[TONE], cpu[ESPEAK]), "x");
    figure_record("batch of 200 lines, sine voice, default -j: wall / espeak-ng -f",
                  bench_median_ratio(wall[SINE], wall[ESPEAK]), "x", target_kind::at_most, 1.0);
    figure_record("batch of 200 lines: wall -j 1", bench_median(wall[SERIAL]), "s");
    figure_record("batch of 200 lines: wall " + jn, bench_median(wall[PARALLEL]), "s");
    figure_record("batch of 200 lines: espeak-ng -f", bench_median(wall[ESPEAK]), "s");
}

void bm_say(benchmark::State &state) {
    const std::string model = bench_voice("realistic");
    const std::string demo = BRIMLARK_VOICE_DIR "/demo/demo.onnx";
    const std::string out = bench_temp_dir() + "/say.wav";
    const std::string cli = BRIMLARK_CLI_PATH;
    std::string paragraph = kLongText;
    paragraph.resize(paragraph.find('\n'));
    const std::string sentence = kShortSentence;

    enum { SAY, SAY_TONE, ESPEAK, SAY_PARAGRAPH, ESPEAK_PARAGRAPH, SIDES };
    cost c[SIDES];
    std::vector<double> wall[SIDES], cpu[SIDES];
    auto side = [&](int which) {
        switch (which) {
        case SAY:
            return run_child({cli, "say", "-q", "-m", model, "-o", out, sentence}, &c[which]);
        case SAY_TONE:
            return run_child({cli, "say", "-q", "-m", demo, "-o", out, sentence}, &c[which]);
        case ESPEAK:
            return run_child({"espeak-ng", "-w", out, sentence}, &c[which]);
        case SAY_PARAGRAPH:
            return run_child({cli, "say", "-q", "-m", model, "-o", out, paragraph}, &c[which]);
        default:
            return run_child({"espeak-ng", "-w", out, paragraph}, &c[which]);
        }
    };
    auto record = [&]() {
        double total = 0;
        for (int k = 0; k < SIDES; ++k) {
            wall[k].push_back(c[k].wall);
            cpu[k].push_back(c[k].cpu);
            total += c[k].wall;
        }
        state.SetIterationTime(total);
    };
    if (!bench_rounds(state, SIDES, 1, side, record))
        return bench_skip(state, "the brimlark or the espeak-ng command failed");

    figure_record("say one sentence: wall / espeak-ng -w", bench_median_ratio(wall[SAY], wall[ESPEAK]), "x");
    figure_record("say one sentence: CPU / espeak-ng -w", bench_median_ratio(cpu[SAY], cpu[ESPEAK]), "x");
    figure_record("say one sentence, tone voice: wall / espeak-ng -w",
                  bench_median_ratio(wall[SAY_TONE], wall[ESPEAK]), "x");
    figure_record("say one paragraph: wall / espeak-ng -w",
                  bench_median_ratio(wall[SAY_PARAGRAPH], wall[ESPEAK_PARAGRAPH]), "x");
    figure_record("say one paragraph: CPU / espeak-ng -w",
                  bench_median_ratio(cpu[SAY_PARAGRAPH], cpu[ESPEAK_PARAGRAPH]), "x");
    figure_record("say one sentence: wall", bench_median(wall[SAY]) * 1000.0, "ms");
    figure_record("say one sentence: espeak-ng -w", bench_median(wall[ESPEAK]) * 1000.0, "ms");
}

} // namespace

BENCHMARK(bm_batch)
    ->Name("command_batch")
    ->Iterations(3)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

BENCHMARK(bm_say)
    ->Name("command_say")
    ->Iterations(10)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
