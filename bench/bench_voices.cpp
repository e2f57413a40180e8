// SPDX-License-Identifier: GPL-3.0-or-later
// Voice objects beside what they are made of and beside the classic functions: the time to
// the first sentence's audio, four threads on one voice against four processes, the voice
// objects' session defaults against the classic settings, and two voices whose eSpeak NG
// voices alternate.
#include "bench_probe.h"
#include "bench_texts.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWarmups = 1;

// Ten sentences, about fifteen seconds of speech; short enough for one classic inference.
constexpr const char kParagraph[] =
    "The old ferry left the harbour at seven every morning. "
    "It carried farmers, teachers and a few sleepy tourists across the bay. "
    "On calm days the crossing took forty minutes. "
    "When the wind rose from the west, it could take twice as long. "
    "The captain had made the trip for thirty years and never missed a day. "
    "Children waved from the pier as the boat pulled away. "
    "Gulls followed it, hoping for bread from the passengers. "
    "Halfway across, the engine always slowed for a moment, and nobody knew why. "
    "By the time the far shore came into view, most people had finished their coffee. "
    "Then the ramp came down, and the day began.";

// The paragraph's sentences, each with its full stop.
std::vector<std::string> paragraph_sentences() { return bench_sentences(kParagraph); }

// The samples of a WAV file the engine wrote, from its size; -1 when it cannot be read.
long wav_samples(const std::string &path) {
    const long size = bench_file_size(path);
    return size < static_cast<long>(kWavHeaderBytes) ? -1
                                                     : (size - static_cast<long>(kWavHeaderBytes)) / 2;
}

// Counts what the model made: the chunk's samples after its sentence silence.
int count_samples(const brimlark_chunk *chunk, void *user) {
    *static_cast<long *>(user) += static_cast<long>(chunk->sample_count - chunk->silence_count);
    return 0;
}

// ONNX Runtime's idle threads spin on after a call with the classic settings, for a tenth
// of a second and more on a loaded machine. Waits until the process has been idle for
// kIdleWindows windows in a row (at most kSettleMax) and returns the CPU seconds it used
// meanwhile, which belong to the call before; the next call then runs undisturbed.
constexpr auto kIdleWindow = std::chrono::milliseconds(10);
constexpr double kIdleCpu = 0.0005; // seconds of CPU in a window that count as idle
constexpr int kIdleWindows = 3;
constexpr double kSettleMax = 2.0; // seconds

double settle() {
    const double t0 = bench_now();
    const double cpu0 = bench_cpu_seconds();
    int idle = 0;
    while (idle < kIdleWindows && bench_now() - t0 < kSettleMax) {
        const double before = bench_cpu_seconds();
        std::this_thread::sleep_for(kIdleWindow);
        idle = bench_cpu_seconds() - before < kIdleCpu ? idle + 1 : 0;
    }
    return bench_cpu_seconds() - cpu0;
}

// --- Time to first audio -------------------------------------------------------------------

// Seconds from the call to the first chunk of the paragraph, or -1 with the reason in *error.
// *run: of that time, the seconds inside Run.
double time_to_first_audio(brimlark_voice *voice, bench_first_chunk *first, double *run,
                           std::string *error) {
    probe_reset();
    const double seconds = bench_time_to_first_chunk(voice, kParagraph, first);
    *run = probe_read().ort_run;
    if (seconds < 0.0)
        *error = std::string("brimlark_synthesize: ") + brimlark_last_error();
    return seconds;
}

// A voice object of the realistic voice, and the paragraph's first sentence and its ids.
struct first_audio_setup {
    const std::string model = bench_voice("realistic");
    const std::string sentence = paragraph_sentences().front();
    voice_config cfg{};
    bench_voice_ptr voice{nullptr, brimlark_voice_free};
    std::vector<int64_t> ids;

    // "" when ready, else why not.
    std::string open() {
        if (!bench_read_config(model, &cfg))
            return "cannot read " + model + ".json";
        voice = bench_load_voice(model);
        if (!voice)
            return std::string("brimlark_voice_load: ") + brimlark_last_error();
        ids = bench_text_ids(cfg, sentence.c_str()); // eSpeak NG runs for the voice
        return ids.empty() ? "no ids for the first sentence" : "";
    }
};

// brimlark_synthesize on a ten-sentence paragraph, timed to its first chunk, beside what
// that chunk cannot do without: phonemize_text on the first sentence alone and one Run of
// its ids on a bare session set up as the voice's (one thread, graph optimisation, no
// spinning). A second bare session gives the noise floor. Within the call, the time to the
// first chunk is also divided by the time it spent inside Run plus the phonemizer's time on
// the sentence alone: a split that the machine's load does not blur.
void bm_first_audio(benchmark::State &state) {
    first_audio_setup setup;
    const std::string why = setup.open();
    if (!why.empty())
        return bench_skip(state, why);
    const brimlark_voice_params settings = brimlark_voice_default_params();
    bare_session bare[2];
    int64_t bare_samples = 0;
    if (bare[0].open(setup.model, setup.cfg, &settings) != 0 ||
        bare[1].open(setup.model, setup.cfg, &settings) != 0 ||
        bare[0].run(setup.ids, &bare_samples) != 0)
        return bench_skip(state, "no bare session: " + bare[0].error() + bare[1].error());

    enum { FIRST, DEPS, CONTROL, SIDES };
    std::vector<int32_t> phonemes(MAX_SYNTH_PHONEMES);
    double t[SIDES] = {};
    double first_run = 0.0;  // inside Run, of the time to the first chunk
    double phonemize = 0.0;  // phonemize_text alone, on the deps side
    bench_first_chunk first;
    std::string error;
    auto side = [&](int which) {
        if (which == FIRST) {
            t[FIRST] = time_to_first_audio(setup.voice.get(), &first, &first_run, &error);
            return t[FIRST] >= 0.0;
        }
        const double t0 = bench_now();
        const bool ok = phonemize_text(setup.cfg.voice, setup.sentence.c_str(), phonemes.data(),
                                       MAX_SYNTH_PHONEMES) > 0;
        const double t1 = bench_now();
        const bool ran = ok && bare[which - DEPS].run(setup.ids) == 0;
        t[which] = bench_now() - t0;
        if (which == DEPS)
            phonemize = t1 - t0;
        if (!ran)
            error = "phonemize_text or a bare run failed: " + bare[which - DEPS].error();
        return ran;
    };

    std::vector<double> times[SIDES];
    std::vector<double> within;
    const bool ok = bench_rounds(state, SIDES, kWarmups, side, [&] {
        within.push_back(t[FIRST] / (first_run + phonemize));
        state.SetIterationTime(bench_keep(t, times, SIDES));
    });
    if (!ok)
        return bench_skip(state, error);
    // The same audio on both sides, or the ratio compares different work.
    if (first.samples != static_cast<long>(bare_samples))
        return bench_skip(state, "the first chunk has " + std::to_string(first.samples) +
                                     " samples, the first sentence alone " +
                                     std::to_string(bare_samples));

    const double ratio = bench_median_ratio(times[FIRST], times[DEPS]);
    const double control = bench_median_ratio(times[CONTROL], times[DEPS]);
    state.counters["ids"] = static_cast<double>(setup.ids.size());
    state.counters["first_ms"] = bench_median(times[FIRST]) * 1000.0;
    state.counters["deps_ms"] = bench_median(times[DEPS]) * 1000.0;
    state.counters["ratio"] = ratio;
    state.counters["control"] = control;
    state.counters["within"] = bench_median(within);
    figure_record("first audio: first chunk / (phonemize + Run of it)", ratio, "x",
                  target_kind::at_most, 1.05);
    figure_record("first audio: noise floor (bare / bare)", control, "x");
    figure_record("first audio: the same, within the call",
                  bench_median(within), "x", target_kind::at_most, 1.05);
    figure_record("first audio: first chunk", bench_median(times[FIRST]) * 1000.0, "ms");
}

// The same time to the first chunk beside the whole paragraph through tts_to_file, the
// classic functions' only way to get audio. Each tts_to_file call is followed by a pause
// until its spinning threads are idle, so that they do not slow the next side.
void bm_first_audio_whole(benchmark::State &state) {
    first_audio_setup setup;
    const std::string why = setup.open();
    if (!why.empty())
        return bench_skip(state, why);
    const bench_classic_voice classic(setup.model);
    if (!classic.loaded)
        return bench_skip(state, "cannot load " + setup.model + " (see the library log)");
    const std::string wav = bench_temp_dir() + "/paragraph.wav";

    enum { FIRST, WHOLE, SIDES };
    double t[SIDES] = {};
    bench_first_chunk first;
    std::string error;
    auto side = [&](int which) {
        if (which == FIRST) {
            double run = 0.0;
            t[FIRST] = time_to_first_audio(setup.voice.get(), &first, &run, &error);
            return t[FIRST] >= 0.0;
        }
        const double t0 = bench_now();
        const bool ok = tts_to_file(kParagraph, wav.c_str(), -1, 1.0f) == 0;
        t[WHOLE] = bench_now() - t0;
        settle();
        if (!ok)
            error = "tts_to_file failed (see the library log)";
        return ok;
    };

    std::vector<double> times[SIDES];
    const bool ok = bench_rounds(state, SIDES, kWarmups, side, [&] {
        state.SetIterationTime(bench_keep(t, times, SIDES));
    });
    if (!ok)
        return bench_skip(state, error);

    const double ratio = bench_median_ratio(times[FIRST], times[WHOLE]);
    state.counters["first_ms"] = bench_median(times[FIRST]) * 1000.0;
    state.counters["whole_ms"] = bench_median(times[WHOLE]) * 1000.0;
    state.counters["ratio"] = ratio;
    figure_record("first audio: first chunk / paragraph by tts_to_file", ratio, "x",
                  target_kind::at_most, 0.15);
    figure_record("first audio: whole paragraph (tts_to_file)", bench_median(times[WHOLE]) * 1000.0,
                  "ms");
}

// --- Threads on one voice against processes with a voice each ---------------------------------

constexpr int kWorkers = 4;
// ONNX Runtime's memory arena grows over the first few rounds, then holds.
constexpr int kBareRounds = 4;

// What a worker speaks with: a voice object (the paragraph through brimlark_synthesize), or
// a bare session set up as the voice's (one Run per sentence of the paragraph).
struct worker_job {
    std::string model;
    std::string text = kParagraph; // what a voice object speaks
    const std::vector<std::vector<int64_t>> *bare_ids = nullptr; // null: a voice object
    voice_config cfg{};                                          // for the bare session
};

// What a worker process sends back after each round.
struct worker_report {
    int ok = 0;
    long samples = 0;
    long start_kib = 0;  // resident right after the fork, before the voice
    long loaded_kib = 0; // resident with the voice (or session) loaded, before speaking
    long peak_kib = 0;   // VmHWM after the round
};

// This process's ends of every worker's pipes: a worker closes them all after the fork, so
// that each pipe reaches end-of-file when the worker at its other end goes.
std::vector<int> &worker_pipe_ends() {
    static std::vector<int> fds;
    return fds;
}

// A worker process: loads its voice, says 'R' (or 'E'), then for each byte on go_fd speaks
// its share once on each of `threads` threads and sends a report, until go_fd closes.
[[noreturn]] void worker_main(const worker_job &job, int threads, int go_fd, int report_fd) {
    worker_report report;
    report.start_kib = bench_status_kib("VmRSS");
    bench_voice_ptr voice{nullptr, brimlark_voice_free};
    bare_session bare;
    bool loaded = false;
    if (job.bare_ids == nullptr) {
        voice = bench_load_voice(job.model);
        loaded = voice != nullptr;
    } else {
        const brimlark_voice_params settings = brimlark_voice_default_params();
        loaded = bare.open(job.model, job.cfg, &settings) == 0;
    }
    report.loaded_kib = bench_status_kib("VmRSS");
    char byte = loaded ? 'R' : 'E';
    if (!bench_write_all(report_fd, &byte, 1) || !loaded)
        ::_exit(1);

    auto speak = [&](long *samples) {
        if (job.bare_ids == nullptr)
            return brimlark_synthesize(voice.get(), job.text.c_str(), nullptr, count_samples, samples) ==
                   BRIMLARK_OK;
        for (const std::vector<int64_t> &ids : *job.bare_ids) {
            int64_t n = 0;
            if (bare.run(ids, &n) != 0)
                return false;
            *samples += static_cast<long>(n);
        }
        return true;
    };
    while (bench_read_all(go_fd, &byte, 1)) {
        std::atomic<long> samples{0};
        std::atomic<int> failures{0};
        auto share = [&] {
            long n = 0;
            if (!speak(&n))
                failures.fetch_add(1);
            samples.fetch_add(n);
        };
        if (threads == 1) {
            share();
        } else {
            std::vector<std::thread> pool;
            for (int i = 0; i < threads; ++i)
                pool.emplace_back(share);
            for (std::thread &th : pool)
                th.join();
        }
        report.ok = failures.load() == 0 ? 1 : 0;
        report.samples = samples.load();
        report.peak_kib = bench_status_kib("VmHWM");
        if (!bench_write_all(report_fd, &report, sizeof report))
            ::_exit(1);
    }
    voice.reset();
    bare.close();
    ::_exit(0);
}

// Worker processes forked from this one, each loaded once and then run round after round.
class worker_group {
  public:
    worker_group() = default;
    ~worker_group() { stop(); }
    worker_group(const worker_group &) = delete;
    worker_group &operator=(const worker_group &) = delete;

    // Forks `processes` workers of `threads` threads each and waits until all are loaded.
    bool start(const worker_job &job, int processes, int threads, std::string *error) {
        std::fflush(stdout);
        std::fflush(stderr);
        // A worker begins with this process's resident pages; what earlier benchmarks freed
        // is given back first, so that it starts about as small as a new process.
        ::malloc_trim(0);
        // A worker that died must show as a failed write, not end this program.
        ::signal(SIGPIPE, SIG_IGN);
        const pid_t parent = ::getpid();
        for (int i = 0; i < processes; ++i) {
            int go[2];
            int report[2];
            if (::pipe(go) != 0)
                return fail(error, "cannot make a pipe");
            if (::pipe(report) != 0) {
                ::close(go[0]);
                ::close(go[1]);
                return fail(error, "cannot make a pipe");
            }
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGTERM);
                if (::getppid() != parent)
                    ::_exit(1);
                for (int fd : worker_pipe_ends())
                    ::close(fd);
                ::close(go[1]);
                ::close(report[0]);
                worker_main(job, threads, go[0], report[1]);
            }
            ::close(go[0]);
            ::close(report[1]);
            children_.push_back(child{pid, go[1], report[0]});
            worker_pipe_ends().push_back(go[1]);
            worker_pipe_ends().push_back(report[0]);
            if (pid < 0)
                return fail(error, "cannot fork a worker");
        }
        for (const child &c : children_) {
            char byte = 0;
            if (!bench_read_all(c.report, &byte, 1) || byte != 'R')
                return fail(error, "a worker could not load " + job.model + " (see the library log)");
        }
        return true;
    }

    // Every worker speaks its share once; *seconds: from the go to the last report.
    bool round(double *seconds, std::string *error) {
        reports_.assign(children_.size(), worker_report{});
        const double t0 = bench_now();
        for (const child &c : children_) {
            const char go = 'G';
            if (!bench_write_all(c.go, &go, 1))
                return fail(error, "a worker is gone");
        }
        for (size_t i = 0; i < children_.size(); ++i) {
            if (!bench_read_all(children_[i].report, &reports_[i], sizeof(worker_report)) ||
                !reports_[i].ok)
                return fail(error, "a worker failed to speak (see the library log)");
        }
        *seconds = bench_now() - t0;
        return true;
    }

    long total(long worker_report::*field) const {
        long sum = 0;
        for (const worker_report &r : reports_)
            sum += r.*field;
        return sum;
    }
    const worker_report &first() const { return reports_.front(); }

    // Closing a worker's go pipe ends it.
    void stop() {
        for (const child &c : children_) {
            close_end(c.go);
            close_end(c.report);
            if (c.pid > 0)
                bench_wait(c.pid);
        }
        children_.clear();
    }

  private:
    struct child {
        pid_t pid;
        int go;
        int report;
    };

    static bool fail(std::string *error, const std::string &why) {
        *error = why;
        return false;
    }

    static void close_end(int fd) {
        std::vector<int> &ends = worker_pipe_ends();
        ends.erase(std::remove(ends.begin(), ends.end(), fd), ends.end());
        ::close(fd);
    }

    std::vector<child> children_;
    std::vector<worker_report> reports_;
};

// kWorkers syntheses of the paragraph per round, by one process with one voice and kWorkers
// threads, and by kWorkers processes with a voice and one thread each: throughput and peak
// resident memory. All are forked from this process while it holds no voice, so they start
// from the same memory. Then the memory of the same with bare sessions, one Run per sentence
// for kBareRounds rounds: what ONNX Runtime alone needs for concurrent runs, the figure's floor.
void threads_vs_processes(benchmark::State &state, const std::string &model, const std::string &label) {
    worker_job job;
    job.model = model;
    enum { THREADS, PROCESSES, SIDES };
    worker_group groups[SIDES];
    std::string error;
    if (!groups[THREADS].start(job, 1, kWorkers, &error) ||
        !groups[PROCESSES].start(job, kWorkers, 1, &error))
        return bench_skip(state, error);

    double t[SIDES] = {};
    auto side = [&](int which) { return groups[which].round(&t[which], &error); };
    std::vector<double> throughput[SIDES];
    std::vector<double> times[SIDES];
    const bool ok = bench_rounds(state, SIDES, kWarmups, side, [&] {
        for (int k = 0; k < SIDES; ++k)
            throughput[k].push_back(static_cast<double>(groups[k].total(&worker_report::samples)) / t[k]);
        state.SetIterationTime(bench_keep(t, times, SIDES));
    });
    if (!ok)
        return bench_skip(state, error);
    const long samples = groups[THREADS].total(&worker_report::samples);
    if (samples != groups[PROCESSES].total(&worker_report::samples))
        return bench_skip(state, "the threads and the processes made different amounts of audio");
    double peak[SIDES];
    for (int k = 0; k < SIDES; ++k)
        peak[k] = static_cast<double>(groups[k].total(&worker_report::peak_kib));
    const worker_report one = groups[THREADS].first();
    for (worker_group &g : groups)
        g.stop();

    // The floor: the same sentences on bare sessions.
    std::vector<std::vector<int64_t>> ids;
    const std::string why = bench_texts_ids(job.model, paragraph_sentences(), &job.cfg, &ids);
    if (!why.empty())
        return bench_skip(state, why);
    job.bare_ids = &ids;
    double bare_peak[SIDES];
    long bare_samples = 0;
    for (int k = 0; k < SIDES; ++k) {
        double seconds = 0.0;
        if (!groups[k].start(job, k == THREADS ? 1 : kWorkers, k == THREADS ? kWorkers : 1, &error) ||
            !groups[k].round(&seconds, &error))
            return bench_skip(state, "bare sessions: " + error);
        for (int i = 0; i < kBareRounds; ++i)
            if (!groups[k].round(&seconds, &error))
                return bench_skip(state, "bare sessions: " + error);
        bare_peak[k] = static_cast<double>(groups[k].total(&worker_report::peak_kib));
        bare_samples = groups[k].total(&worker_report::samples);
        groups[k].stop();
    }

    const double speed = bench_median_ratio(throughput[THREADS], throughput[PROCESSES]);
    const double memory = peak[THREADS] / peak[PROCESSES];
    state.counters["threads_ms"] = bench_median(times[THREADS]) * 1000.0;
    state.counters["processes_ms"] = bench_median(times[PROCESSES]) * 1000.0;
    state.counters["speed"] = speed;
    state.counters["memory"] = memory;
    state.counters["bare_memory"] = bare_peak[THREADS] / bare_peak[PROCESSES];
    state.counters["bare_same_audio"] = bare_samples == samples ? 1 : 0;
    state.counters["share_audio_s"] = static_cast<double>(samples) / kWorkers / job.cfg.sample_rate;
    figure_record(std::string("4 threads, one voice / 4 processes: throughput") + label, speed, "x",
                  target_kind::at_least, 0.9);
    figure_record(std::string("4 threads, one voice / 4 processes: peak memory") + label, memory, "x",
                  target_kind::at_most, 0.4);
    figure_record(std::string("4 threads / 4 processes: peak memory, bare sessions") + label,
                  bare_peak[THREADS] / bare_peak[PROCESSES], "x");
    figure_record(std::string("4 threads, one voice: peak memory") + label, peak[THREADS] / 1024.0, "MiB");
    figure_record(std::string("4 processes: peak memory, total") + label, peak[PROCESSES] / 1024.0, "MiB");
    figure_record(std::string("one process: resident at the fork") + label, static_cast<double>(one.start_kib) / 1024.0,
                  "MiB");
    figure_record(std::string("one process: resident with the voice loaded") + label,
                  static_cast<double>(one.loaded_kib) / 1024.0, "MiB");
}

void bm_threads_vs_processes(benchmark::State &state) {
    threads_vs_processes(state, bench_voice("realistic"), "");
}

// The English voice that ships: its synthesis, not only a network like it.
void bm_threads_vs_processes_shipped(benchmark::State &state) {
    threads_vs_processes(state, BRIMLARK_SHIPPED_VOICE, ", shipped voice");
}

// --- One stream's working memory against the length of its text ----------------------------

// Sentence lengths in words: from a short reply to a paragraph with no full stop.
constexpr int kStreamWords[] = {4, 8, 16, 32, 64, 128, 256};

// One sentence of `words` words and no punctuation inside, so that nothing but the piece
// bound cuts it.
std::string one_sentence(int words) {
    const size_t count = sizeof kWords / sizeof kWords[0];
    std::string text;
    for (int w = 0; w < words; ++w) {
        if (w > 0)
            text += ' ';
        text += kWords[(static_cast<size_t>(w) * 7) % count];
    }
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text + ".";
}

// The peak memory of one synthesis above its loaded voice, for one sentence of each length:
// each in a worker process of its own (a process's peak cannot be reset), speaking it twice.
// Two workers measure each length; the largest gap between two of one length is the noise.
void stream_memory(benchmark::State &state, const std::string &model, const char *label) {
    worker_job job;
    job.model = model;
    std::vector<std::string> texts;
    for (int words : kStreamWords)
        texts.push_back(one_sentence(words));
    std::vector<std::vector<int64_t>> ids;
    const std::string why = bench_texts_ids(job.model, texts, &job.cfg, &ids);
    if (!why.empty())
        return bench_skip(state, why);
    std::string error;
    for (auto _ : state) {
        const double t0 = bench_now();
        double noise = 0.0;
        for (size_t i = 0; i < texts.size(); ++i) {
            job.text = texts[i];
            double mib[2] = {};
            long samples = 0;
            for (double &m : mib) {
                worker_group group;
                double seconds = 0.0;
                if (!group.start(job, 1, 1, &error) || !group.round(&seconds, &error) ||
                    !group.round(&seconds, &error))
                    return bench_skip(state, error);
                const worker_report &r = group.first();
                m = static_cast<double>(r.peak_kib - r.loaded_kib) / 1024.0;
                samples = r.samples;
            }
            noise = std::max(noise, std::abs(mib[0] - mib[1]));
            char name[128];
            std::snprintf(name, sizeof name, "one stream%s, %d words (%zu ids, %.1f s): peak above load",
                          label, kStreamWords[i], ids[i].size(),
                          static_cast<double>(samples) / job.cfg.sample_rate);
            figure_record(name, (mib[0] + mib[1]) / 2.0, "MiB");
        }
        figure_record(std::string("one stream") + label +
                          ": noise floor (largest gap of two workers, one length)", noise, "MiB");
        state.SetIterationTime(bench_now() - t0);
    }
}

void bm_stream_memory(benchmark::State &state) { stream_memory(state, bench_voice("realistic"), ""); }

void bm_stream_memory_shipped(benchmark::State &state) {
    stream_memory(state, BRIMLARK_SHIPPED_VOICE, ", shipped voice");
}

// --- New defaults against the classic settings ---------------------------------------------

// The same single-sentence texts spoken into WAV files by a voice object with the default
// params and by tts_to_file, whose session has the classic settings (no graph
// optimisation, ONNX Runtime's default threads, spinning). Each side's CPU time runs on
// until its threads are idle, so that threads still spinning are charged to it.
void bm_settings(benchmark::State &state) {
    const std::string model = bench_voice("realistic");
    const std::string wav[] = {bench_temp_dir() + "/settings_new.wav",
                               bench_temp_dir() + "/settings_classic.wav"};
    const char *const texts[] = {kShortSentence, kLongSentence,
                                 "It carried farmers, teachers and a few sleepy tourists across the bay.",
                                 "Then the ramp came down, and the day began."};
    enum { NEW, CLASSIC, SIDES };
    voice_config cfg;
    if (!bench_read_config(model, &cfg))
        return bench_skip(state, "cannot read " + model + ".json");
    const bench_voice_ptr voice = bench_load_voice(model);
    if (!voice)
        return bench_skip(state, std::string("brimlark_voice_load: ") + brimlark_last_error());
    const bench_classic_voice classic(model);
    if (!classic.loaded)
        return bench_skip(state, "cannot load " + model + " (see the library log)");

    double wall[SIDES] = {};
    double cpu[SIDES] = {};
    double tail[SIDES] = {};
    double audio[SIDES] = {};
    std::string error;
    auto side = [&](int which) {
        long samples = 0;
        bool ok = true;
        const double cpu0 = bench_cpu_seconds();
        const double t0 = bench_now();
        for (const char *text : texts) {
            ok = which == NEW ? brimlark_synthesize_to_wav(voice.get(), text, wav[NEW].c_str(),
                                                           nullptr) == BRIMLARK_OK
                              : tts_to_file(text, wav[CLASSIC].c_str(), -1, 1.0f) == 0;
            const long n = wav_samples(wav[which]);
            if (!ok || n < 0) {
                error = which == NEW ? std::string("brimlark_synthesize_to_wav: ") + brimlark_last_error()
                                     : "tts_to_file failed (see the library log)";
                return false;
            }
            samples += n;
        }
        wall[which] = bench_now() - t0;
        tail[which] = settle();
        cpu[which] = bench_cpu_seconds() - cpu0;
        audio[which] = static_cast<double>(samples) / cfg.sample_rate;
        return true;
    };

    std::vector<double> cpu_per_audio[SIDES];
    std::vector<double> walls[SIDES];
    std::vector<double> tails[SIDES];
    const bool ok = bench_rounds(state, SIDES, kWarmups, side, [&] {
        for (int k = 0; k < SIDES; ++k) {
            cpu_per_audio[k].push_back(cpu[k] / audio[k]);
            walls[k].push_back(wall[k] / audio[k]);
            tails[k].push_back(tail[k]);
        }
        state.SetIterationTime(wall[NEW] + wall[CLASSIC]);
    });
    if (!ok)
        return bench_skip(state, error);
    if (audio[NEW] != audio[CLASSIC])
        return bench_skip(state, "the two sides made different amounts of audio");

    const double cpu_ratio = bench_median_ratio(cpu_per_audio[NEW], cpu_per_audio[CLASSIC]);
    const double wall_ratio = bench_median_ratio(walls[NEW], walls[CLASSIC]);
    state.counters["audio_s"] = audio[NEW];
    state.counters["cpu_ratio"] = cpu_ratio;
    state.counters["wall_ratio"] = wall_ratio;
    state.counters["classic_tail_ms"] = bench_median(tails[CLASSIC]) * 1000.0;
    figure_record("settings: CPU per audio second, defaults / classic", cpu_ratio, "x",
                  target_kind::at_most, 0.1);
    figure_record("settings: wall time, defaults / classic", wall_ratio, "x",
                  target_kind::at_most, 0.6);
    figure_record("settings: CPU s per audio s, voice defaults",
                  bench_median(cpu_per_audio[NEW]), "s");
    figure_record("settings: CPU s per audio s, classic settings",
                  bench_median(cpu_per_audio[CLASSIC]), "s");
    figure_record("settings: real-time factor, voice defaults", bench_median(walls[NEW]), "x");
    figure_record("settings: real-time factor, classic settings", bench_median(walls[CLASSIC]), "x");
}

// --- Voices that alternate -------------------------------------------------------------------

constexpr int kCallsPerRound = 10000;

// Two voices of one model, phonemized with eSpeak NG's English and German voices, take turns
// (each call switches eSpeak NG's voice) for kCallsPerRound calls per round: 100,000 calls over
// the ten rounds. Beside them the same calls grouped, half with one voice, then half with the
// other. Resident memory is read after the warm-up and after the last round.
void bm_alternating(benchmark::State &state) {
    const std::string model = bench_voice("realistic");
    const std::string german = std::string(BRIMLARK_BENCH_VOICE_DIR) + "/realistic_de.json";
    const char *text = "Good morning.";
    enum { ALTERNATING, GROUPED, SIDES };
    const bench_voice_ptr english = bench_load_voice(model);
    const bench_voice_ptr deutsch = bench_load_voice(model, german.c_str());
    if (!english || !deutsch)
        return bench_skip(state, std::string("brimlark_voice_load: ") + brimlark_last_error());

    std::string error;
    std::string last; // the phonemes of the last call
    auto phonemize = [&](brimlark_voice *voice) {
        char *ipa = nullptr;
        const int status = brimlark_voice_phonemize(voice, text, &ipa);
        if (status == BRIMLARK_OK)
            last = ipa;
        else
            error = std::string("brimlark_voice_phonemize: ") + brimlark_last_error();
        brimlark_free(ipa);
        return status == BRIMLARK_OK;
    };
    // Voices that phonemize alike would not show that eSpeak NG switched.
    if (!phonemize(english.get()))
        return bench_skip(state, error);
    const std::string in_english = last;
    if (!phonemize(deutsch.get()))
        return bench_skip(state, error);
    if (last == in_english)
        return bench_skip(state, "the English and German voices give the same phonemes: " + last);
    double t[SIDES] = {};
    auto side = [&](int which) {
        const double t0 = bench_now();
        for (int i = 0; i < kCallsPerRound; ++i) {
            const bool second = which == ALTERNATING ? i % 2 == 1 : i >= kCallsPerRound / 2;
            if (!phonemize(second ? deutsch.get() : english.get()))
                return false;
        }
        t[which] = (bench_now() - t0) / kCallsPerRound;
        return true;
    };

    bool ok = true;
    for (int k = 0; k < SIDES && ok; ++k)
        ok = side(k);
    const long rss_before = bench_status_kib("VmRSS");
    std::vector<double> times[SIDES];
    int round = 0;
    for (auto _ : state) {
        if (!ok)
            break;
        ok = bench_interleave(round++, [&] { return side(ALTERNATING); }, [&] { return side(GROUPED); });
        for (int k = 0; k < SIDES; ++k)
            times[k].push_back(t[k]);
        state.SetIterationTime((t[ALTERNATING] + t[GROUPED]) * kCallsPerRound);
    }
    const long rss_after = bench_status_kib("VmRSS");
    if (!ok)
        return bench_skip(state, error);

    const double ratio = bench_median_ratio(times[ALTERNATING], times[GROUPED]);
    const double growth = static_cast<double>(rss_after - rss_before);
    const double switch_us = (bench_median(times[ALTERNATING]) - bench_median(times[GROUPED])) * 1e6;
    state.counters["alternating_us"] = bench_median(times[ALTERNATING]) * 1e6;
    state.counters["grouped_us"] = bench_median(times[GROUPED]) * 1e6;
    state.counters["rss_growth_kib"] = growth;
    figure_record("voices in turn: resident growth over the calls", growth, "KiB",
                  target_kind::at_most, 256);
    figure_record("voices in turn: time per call / grouped by voice", ratio, "x");
    figure_record("voices in turn: voice switch and empty synthesis", switch_us, "us");
    figure_record("voices in turn: calls", static_cast<double>(round) * kCallsPerRound, "");
}

} // namespace

BENCHMARK(bm_first_audio)
    ->Name("voices_first_audio")
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(bm_first_audio_whole)
    ->Name("voices_first_audio_whole")
    ->Iterations(3)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(bm_threads_vs_processes)
    ->Name("voices_threads_vs_processes")
    ->Iterations(6)
    ->Repetitions(2)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(bm_stream_memory)
    ->Name("voices_stream_memory")
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(bm_threads_vs_processes_shipped)
    ->Name("voices_threads_vs_processes_shipped")
    ->Iterations(6)
    ->Repetitions(2)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(bm_stream_memory_shipped)
    ->Name("voices_stream_memory_shipped")
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(bm_settings)
    ->Name("voices_settings")
    ->Iterations(3)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(bm_alternating)
    ->Name("voices_alternating")
    ->Iterations(10)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
