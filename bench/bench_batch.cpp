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

#include <cstdlib>
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kBatchLines = 200;
constexpr int kMaxWorkers = 8; // the speed-up figure's N: the cores, at most this many

// The wall and CPU seconds of each side: this round's, and those of every round kept.
struct side_costs {
    explicit side_costs(int sides) : wall_now(sides), cpu_now(sides), wall(sides), cpu(sides) {}

    // Side k: argv run to its end with standard output to /dev/null; the CPU time is the
    // child's.
    bool run(int k, const std::vector<std::string> &argv) {
        const double t0 = bench_now();
        const int status = bench_run(argv, &cpu_now[k]);
        wall_now[k] = bench_now() - t0;
        return status == 0;
    }
    // Side k: fn() in this process; the CPU time is the whole process's.
    template <typename Fn> bool run_here(int k, Fn fn) {
        const double t0 = bench_now(), cpu0 = bench_cpu_seconds();
        const bool ok = fn();
        wall_now[k] = bench_now() - t0;
        cpu_now[k] = bench_cpu_seconds() - cpu0;
        return ok;
    }
    // Keeps the round's costs; the round's time is the sum of its sides' wall times.
    void keep(benchmark::State &state) {
        const int sides = static_cast<int>(wall.size());
        bench_keep(cpu_now.data(), cpu.data(), sides);
        state.SetIterationTime(bench_keep(wall_now.data(), wall.data(), sides));
    }

    std::vector<double> wall_now, cpu_now;
    std::vector<std::vector<double>> wall, cpu;
};

// The sentences of the long text, one per line, repeated up to n lines.
std::vector<std::string> batch_lines(int n) {
    const std::vector<std::string> sentences = bench_sentences(kLongText);
    std::vector<std::string> lines;
    for (int i = 0; i < n && !sentences.empty(); ++i)
        lines.push_back(sentences[static_cast<size_t>(i) % sentences.size()]);
    return lines;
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
    if (!bench_write_file(input, text.data(), text.size()))
        return bench_skip(state, "cannot write " + input);
    auto cfg = std::make_unique<voice_config>();
    std::vector<std::vector<int64_t>> ids;
    const std::string why = bench_texts_ids(model, lines, cfg.get(), &ids);
    if (!why.empty())
        return bench_skip(state, why);
    // A session as the command's workers have theirs: one thread, no spinning, graph
    // optimisations on (a voice's defaults).
    const brimlark_voice_params settings = brimlark_voice_default_params();
    bare_session session;
    if (session.open(model, *cfg, &settings) != 0)
        return bench_skip(state, "cannot open a session of " + model + ": " + session.error());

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
    side_costs costs(SIDES);
    std::string failed;
    auto side = [&](int which) {
        bool ok = true;
        switch (which) {
        case SERIAL:
            ok = costs.run(which, batch(model, "1"));
            break;
        case PARALLEL:
            ok = costs.run(which, batch(model, std::to_string(n)));
            break;
        case TONE:
            ok = costs.run(which, batch(demo, ""));
            break;
        case SINE:
            ok = costs.run(which, batch(sine, ""));
            break;
        case ESPEAK:
            ok = costs.run(which, {"espeak-ng", "-v", cfg->voice, "-f", input, "--stdout"});
            break;
        case BARE:
            ok = costs.run_here(which, [&] {
                bool all = true;
                for (const std::vector<int64_t> &line_ids : ids)
                    all = all && session.run(line_ids) == 0;
                return all;
            });
            break;
        }
        if (!ok && failed.empty())
            failed = which == ESPEAK ? "the espeak-ng command failed"
                     : which == BARE ? "a bare session run failed: " + session.error()
                                     : "the brimlark command failed";
        return ok;
    };
    if (!bench_rounds(state, SIDES, 1, side, [&] { costs.keep(state); }))
        return bench_skip(state, failed);
    const std::vector<double> *wall = costs.wall.data(), *cpu = costs.cpu.data();

    const std::string jn = "-j " + std::to_string(n);
    figure_ratio("batch of 200 lines: speed-up, wall -j 1 / wall " + jn, wall[SERIAL],
                 wall[PARALLEL], target_kind::at_least, 0.8 * n);
    figure_ratio("batch of 200 lines: CPU -j 1 / bare one-thread session on the same ids",
                 cpu[SERIAL], cpu[BARE], target_kind::at_most, 1.1);
    figure_ratio("batch of 200 lines: CPU " + jn + " / bare one-thread session on the same ids",
                 cpu[PARALLEL], cpu[BARE], target_kind::at_most, 1.1);
    figure_ratio("batch of 200 lines: wall " + jn + " / espeak-ng -f", wall[PARALLEL], wall[ESPEAK]);
    figure_ratio("batch of 200 lines: CPU " + jn + " / espeak-ng -f", cpu[PARALLEL], cpu[ESPEAK]);
    figure_ratio("batch of 200 lines, tone voice, default -j: wall / espeak-ng -f", wall[TONE],
                 wall[ESPEAK], target_kind::at_most, 1.0);
    figure_ratio("batch of 200 lines, tone voice, default -j: CPU / espeak-ng -f", cpu[TONE],
                 cpu[ESPEAK]);
    figure_ratio("batch of 200 lines, sine voice, default -j: wall / espeak-ng -f", wall[SINE],
                 wall[ESPEAK], target_kind::at_most, 1.0);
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

    // The optimised models go to a cache of the benchmark's own, filled by the warm-up;
    // SAY_UNCACHED loads the model as if there were none.
    const std::string cache = bench_temp_dir() + "/model-cache";
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    const std::string shipped = BRIMLARK_SHIPPED_VOICE; // what say speaks with by default
    enum { SAY, SAY_TONE, ESPEAK, SAY_PARAGRAPH, ESPEAK_PARAGRAPH, SAY_UNCACHED, SAY_SHIPPED,
           SAY_SHIPPED_UNCACHED, SIDES };
    side_costs costs(SIDES);
    auto side = [&](int which) {
        switch (which) {
        case SAY:
            return costs.run(which, {cli, "say", "-q", "-m", model, "-o", out, sentence});
        case SAY_SHIPPED:
            return costs.run(which, {cli, "say", "-q", "-m", shipped, "-o", out, sentence});
        case SAY_UNCACHED:
        case SAY_SHIPPED_UNCACHED: {
            ::setenv("BRIMLARK_MODEL_CACHE", "0", 1);
            const std::string &m = which == SAY_UNCACHED ? model : shipped;
            const bool ok = costs.run(which, {cli, "say", "-q", "-m", m, "-o", out, sentence});
            ::unsetenv("BRIMLARK_MODEL_CACHE");
            return ok;
        }
        case SAY_TONE:
            return costs.run(which, {cli, "say", "-q", "-m", demo, "-o", out, sentence});
        case ESPEAK:
            return costs.run(which, {"espeak-ng", "-w", out, sentence});
        case SAY_PARAGRAPH:
            return costs.run(which, {cli, "say", "-q", "-m", model, "-o", out, paragraph});
        default:
            return costs.run(which, {"espeak-ng", "-w", out, paragraph});
        }
    };
    const bool ok = bench_rounds(state, SIDES, 1, side, [&] { costs.keep(state); });
    ::unsetenv("XDG_CACHE_HOME");
    if (!ok)
        return bench_skip(state, "the brimlark or the espeak-ng command failed");
    const std::vector<double> *wall = costs.wall.data(), *cpu = costs.cpu.data();

    figure_ratio("say one sentence: wall / espeak-ng -w", wall[SAY], wall[ESPEAK]);
    figure_ratio("say one sentence: CPU / espeak-ng -w", cpu[SAY], cpu[ESPEAK]);
    figure_ratio("say one sentence: wall with the model cache / without", wall[SAY],
                 wall[SAY_UNCACHED]);
    figure_ratio("say one sentence, no model cache: wall / espeak-ng -w", wall[SAY_UNCACHED],
                 wall[ESPEAK]);
    figure_ratio("say one sentence, shipped voice: wall / espeak-ng -w", wall[SAY_SHIPPED],
                 wall[ESPEAK], target_kind::at_most, 3.0);
    figure_ratio("say one sentence, shipped voice: wall with the model cache / without",
                 wall[SAY_SHIPPED], wall[SAY_SHIPPED_UNCACHED]);
    figure_ratio("say one sentence, tone voice: wall / espeak-ng -w", wall[SAY_TONE], wall[ESPEAK]);
    figure_ratio("say one paragraph: wall / espeak-ng -w", wall[SAY_PARAGRAPH],
                 wall[ESPEAK_PARAGRAPH]);
    figure_ratio("say one paragraph: CPU / espeak-ng -w", cpu[SAY_PARAGRAPH],
                 cpu[ESPEAK_PARAGRAPH]);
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
