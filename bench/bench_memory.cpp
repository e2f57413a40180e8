// SPDX-License-Identifier: GPL-3.0-or-later
// Peak and resident memory of the engine beside a bare session of the same model. A
// process's peak cannot be reset, so each configuration runs in a process of its own: this
// binary, started again with --memory-child=MODE.
#include "bench_texts.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>
#include <espeak-ng/speak_lib.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kTexts = 200;
constexpr int kMaxWords = 12;
constexpr unsigned kCorpusSeed = 1234;
constexpr int kRounds = 3; // child processes per configuration
// Drift: memory late in the run against early in it, each the median over a window of
// texts; the first window lets the allocators settle. Resident memory also moves with what
// the allocators keep for later (which varies with the runtime's thread timing); the heap
// in use (all arenas, mapped blocks included) is what a leak would make grow.
constexpr int kEarlyFrom = 20;
constexpr int kLateFrom = kTexts - 20;
constexpr int kWindow = 20;

struct corpus_entry {
    std::string text;
    std::vector<int64_t> ids;
};

struct memory_figures {
    long load_hwm = -1; // KiB: peak after loading
    long end_hwm = -1;  // KiB: peak after every text
    long early_rss = -1;
    long late_rss = -1;
    long early_heap = -1; // KiB in use
    long late_heap = -1;
};

long heap_in_use_kib() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

const char *const kModes[] = {"library", "session", "session+espeak"};

// Sentences of 1 to kMaxWords words, the same on every run.
std::vector<std::string> corpus_texts() {
    std::mt19937 rng(kCorpusSeed);
    const size_t word_count = sizeof kWords / sizeof kWords[0];
    std::vector<std::string> texts;
    for (int i = 0; i < kTexts; ++i) {
        const int words = 1 + static_cast<int>(rng() % kMaxWords);
        std::string text;
        for (int w = 0; w < words; ++w) {
            if (w > 0)
                text += ' ';
            text += kWords[rng() % word_count];
        }
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
        texts.push_back(text + ".");
    }
    return texts;
}

// One line per text: the text, a tab, its ids separated by spaces.
bool write_corpus(const std::string &path, const std::vector<corpus_entry> &corpus) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    for (const corpus_entry &e : corpus) {
        std::fprintf(f, "%s\t", e.text.c_str());
        for (size_t i = 0; i < e.ids.size(); ++i)
            std::fprintf(f, i == 0 ? "%lld" : " %lld", static_cast<long long>(e.ids[i]));
        std::fputc('\n', f);
    }
    return std::fclose(f) == 0;
}

std::vector<corpus_entry> read_corpus(const std::string &path) {
    std::vector<corpus_entry> corpus;
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return corpus;
    std::vector<char> line(1 << 16);
    while (std::fgets(line.data(), static_cast<int>(line.size()), f) != nullptr) {
        const char *tab = std::strchr(line.data(), '\t');
        if (tab == nullptr)
            continue;
        corpus_entry e;
        e.text.assign(static_cast<const char *>(line.data()), tab);
        std::istringstream ids(tab + 1);
        long long id = 0;
        while (ids >> id)
            e.ids.push_back(id);
        corpus.push_back(std::move(e));
    }
    std::fclose(f);
    return corpus;
}

long median_kib(const std::vector<long> &rss, int from) {
    std::vector<double> window(rss.begin() + from, rss.begin() + from + kWindow);
    return static_cast<long>(bench_median(window));
}

// Runs one configuration in a child and reads back its figures.
bool measure_child(const std::string &mode, const std::string &model, const std::string &corpus,
                   memory_figures *out, std::string *error) {
    char exe[4096];
    const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len <= 0) {
        *error = "cannot find this program's path";
        return false;
    }
    exe[len] = '\0';
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        *error = "pipe failed";
        return false;
    }
    const std::string wav = bench_temp_dir() + "/memory.wav";
    const pid_t pid = bench_spawn({exe, std::string(kMemoryChildFlag) + mode, model, corpus, wav},
                                  pipe_fds[1]);
    ::close(pipe_fds[1]);
    std::string text;
    char buf[256];
    ssize_t n = 0;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    const int status = pid > 0 ? bench_wait(pid) : -1;
    if (status != 0 ||
        std::sscanf(text.c_str(), "%ld %ld %ld %ld %ld %ld", &out->load_hwm, &out->end_hwm,
                    &out->early_rss, &out->late_rss, &out->early_heap, &out->late_heap) != 6) {
        *error = "the " + mode + " child failed (status " + std::to_string(status) +
                 "; see the library log)";
        return false;
    }
    return true;
}

void bm_memory(benchmark::State &state) {
    const std::string model = bench_voice("realistic");
    const std::string corpus_path = bench_temp_dir() + "/corpus.txt";
    voice_config cfg;
    const std::vector<std::string> texts = corpus_texts();
    std::vector<std::vector<int64_t>> ids;
    const std::string why = bench_texts_ids(model, texts, &cfg, &ids);
    if (!why.empty())
        return bench_skip(state, why);
    std::vector<corpus_entry> corpus;
    for (size_t i = 0; i < texts.size(); ++i)
        corpus.push_back({texts[i], ids[i]});
    if (!write_corpus(corpus_path, corpus))
        return bench_skip(state, "cannot write " + corpus_path);

    // Each child process is one sample; a configuration's figure is the median over rounds.
    // The peaks vary from process to process with the runtime's thread timing, and two
    // processes are not measured under shared conditions, so they are not paired.
    std::vector<double> load[3], peak[3], heap_growth[3], rss_drift[3];
    for (auto _ : state) {
        const double t0 = bench_now();
        for (int round = 0; round < kRounds; ++round) {
            for (int m = 0; m < 3; ++m) {
                memory_figures f;
                std::string error;
                if (!measure_child(kModes[m], model, corpus_path, &f, &error))
                    return bench_skip(state, error);
                load[m].push_back(static_cast<double>(f.load_hwm) / 1024.0);
                peak[m].push_back(static_cast<double>(f.end_hwm) / 1024.0);
                heap_growth[m].push_back(static_cast<double>(f.late_heap - f.early_heap));
                rss_drift[m].push_back(static_cast<double>(f.late_rss - f.early_rss) / 1024.0);
            }
        }
        state.SetIterationTime(bench_now() - t0);
    }
    enum { LIB, BARE, WITH_ESPEAK };
    const double lib_load = bench_median(load[LIB]);
    const double lib_peak = bench_median(peak[LIB]);
    state.counters["lib_load_MiB"] = lib_load;
    state.counters["bare_load_MiB"] = bench_median(load[BARE]);
    state.counters["lib_peak_MiB"] = lib_peak;
    state.counters["bare_peak_MiB"] = bench_median(peak[BARE]);
    figure_record("memory: peak after load / bare session", lib_load / bench_median(load[BARE]), "x",
                  target_kind::at_most, 1.05);
    figure_record("memory: peak after 200 texts / bare session", lib_peak / bench_median(peak[BARE]),
                  "x", target_kind::at_most, 1.05);
    figure_record("memory: peak after load / (session + eSpeak NG)",
                  lib_load / bench_median(load[WITH_ESPEAK]), "x");
    figure_record("memory: peak after 200 texts / (session + eSpeak NG)",
                  lib_peak / bench_median(peak[WITH_ESPEAK]), "x");
    figure_record("memory: peak after load, library", lib_load, "MiB");
    figure_record("memory: peak after load, bare session", bench_median(load[BARE]), "MiB");
    figure_record("memory: peak after 200 texts, library", lib_peak, "MiB");
    figure_record("memory: peak after 200 texts, bare session", bench_median(peak[BARE]), "MiB");
    figure_record("memory: heap in use, growth over the texts, library - bare session",
                  bench_median(heap_growth[LIB]) - bench_median(heap_growth[BARE]), "KiB",
                  target_kind::at_most, 16.0);
    figure_record("memory: heap in use, growth over the texts, bare session",
                  bench_median(heap_growth[BARE]), "KiB");
    figure_record("memory: resident drift over the texts, library", bench_median(rss_drift[LIB]), "MiB");
    figure_record("memory: resident drift over the texts, bare session", bench_median(rss_drift[BARE]),
                  "MiB");
}

} // namespace

// The child: loads one configuration, speaks (or runs) the corpus, and prints its peak
// after loading, its peak at the end, and its resident memory and heap in use early and
// late in the run.
int memory_child_main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s%s MODE MODEL CORPUS WAV\n", argv[0], kMemoryChildFlag);
        return 2;
    }
    const std::string mode = argv[1] + std::strlen(kMemoryChildFlag);
    const std::string model = argv[2];
    const std::string wav = argv[4];
    const std::vector<corpus_entry> corpus = read_corpus(argv[3]);
    if (static_cast<int>(corpus.size()) != kTexts) {
        std::fprintf(stderr, "memory child: %s holds %zu texts, expected %d\n", argv[3],
                     corpus.size(), kTexts);
        return 1;
    }

    voice_config cfg;
    bare_session bare;
    const bool library = mode == "library";
    const bool with_espeak = mode == "session+espeak";
    if (library) {
        if (tts_load_model(model.c_str(), nullptr, nullptr) != 0)
            return 1;
    } else if (mode == "session" || with_espeak) {
        if (!bench_read_config(model, &cfg) || bare.open(model, cfg) != 0) {
            std::fprintf(stderr, "memory child: no session: %s\n", bare.error().c_str());
            return 1;
        }
        if (with_espeak &&
            espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT) <= 0)
            return 1;
    } else {
        std::fprintf(stderr, "memory child: unknown mode %s\n", mode.c_str());
        return 2;
    }
    const long load_hwm = bench_status_kib("VmHWM");

    std::vector<long> rss;
    std::vector<long> heap;
    for (const corpus_entry &e : corpus) {
        bool ok = true;
        if (library) {
            ok = tts_to_file(e.text.c_str(), wav.c_str(), -1, 1.0f) == 0;
        } else {
            if (with_espeak) {
                ok = espeak_SetVoiceByName(cfg.voice) == EE_OK;
                const void *position = e.text.c_str();
                while (ok && position != nullptr && *static_cast<const char *>(position) != '\0')
                    espeak_TextToPhonemes(&position, espeakCHARS_AUTO, espeakPHONEMES_IPA);
            }
            ok = ok && bare.run(e.ids) == 0;
        }
        if (!ok) {
            std::fprintf(stderr, "memory child (%s): failed on \"%s\" %s\n", mode.c_str(),
                         e.text.c_str(), bare.error().c_str());
            return 1;
        }
        rss.push_back(bench_status_kib("VmRSS"));
        heap.push_back(heap_in_use_kib());
    }
    std::printf("%ld %ld %ld %ld %ld %ld\n", load_hwm, bench_status_kib("VmHWM"),
                median_kib(rss, kEarlyFrom), median_kib(rss, kLateFrom), median_kib(heap, kEarlyFrom),
                median_kib(heap, kLateFrom));
    if (library)
        tts_cleanup();
    if (with_espeak)
        espeak_Terminate();
    return 0;
}

BENCHMARK(bm_memory)
    ->Name("memory")
    ->Iterations(1)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
