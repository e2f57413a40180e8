// SPDX-License-Identifier: GPL-3.0-or-later
// brimlark_bench_wav: the WAV writer beside a plain program's one fwrite of as many bytes,
// measured side by side in one run. The writer is internal to the library, so this program
// links the library's objects directly instead of the shared library.
//
//     brimlark_bench_wav [Google Benchmark flags]     (scripts/bench.sh runs it first)
//
// Streaming 10 million float samples into a WAV file (the peak search, then write_scaled,
// which converts and writes in small pieces, then finish, which renames the file into
// place) is compared with one fwrite of the 44 + 20,000,000 bytes it makes. Beside it: the
// same in CPU time (a loaded machine's wall time also holds its waits), the stream against
// wav_write of samples already converted (both replace their file the same way, so this
// is what converting costs), and the classic layout (every sample converted into a 20 MB
// int16 copy, then wav_write).
#include "audio.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kSamples = 10000000;
constexpr int kRate = 22050;
constexpr int kWarmups = 2;

// What the engine does with a model's output when it streams it: find the gain, then
// convert and write in pieces.
bool stream_wav(const std::string &path, const std::vector<float> &audio) {
    const float gain = pcm_peak_gain(audio.data(), audio.size());
    auto w = wav_writer::open(path.c_str(), kRate, WAV_UNKNOWN_COUNT);
    return w && w->write_scaled(audio.data(), audio.size(), gain) == 0 && w->finish() == 0;
}

// The classic layout: the whole output converted into a copy, then written in one piece.
bool copy_then_write(const std::string &path, const std::vector<float> &audio) {
    std::unique_ptr<int16_t[]> pcm(new int16_t[audio.size()]);
    pcm_to_int16(audio.data(), audio.size(), pcm_peak_gain(audio.data(), audio.size()),
                 pcm.get());
    return wav_write(path.c_str(), pcm.get(), audio.size(), kRate) == 0;
}

void bm_wav_stream(benchmark::State &state) {
    const std::string dir = bench_temp_dir();
    const std::string streamed = dir + "/streamed.wav";
    const std::string copied = dir + "/copied.wav";
    const std::string whole = dir + "/whole.wav";
    const std::string plain = dir + "/plain.bin";
    enum { STREAM, FWRITE, COPY_THEN_WRITE, WAV_WRITE, SIDES };

    // Speech-like: a tone under a slow swell, its peak somewhere in the middle.
    std::vector<float> audio(kSamples);
    for (size_t i = 0; i < kSamples; ++i)
        audio[i] = 0.8f * std::sin(static_cast<float>(i) * 0.031f) *
                   std::sin(static_cast<float>(i) * 3e-7f);
    std::vector<int16_t> pcm(kSamples);
    pcm_to_int16(audio.data(), kSamples, pcm_peak_gain(audio.data(), kSamples), pcm.data());
    const std::vector<char> bytes(kWavHeaderBytes + 2 * kSamples, 'x');

    double t[SIDES] = {};
    double cpu[SIDES] = {};
    auto side = [&](int which) {
        const double t0 = bench_now();
        const double c0 = bench_thread_cpu_seconds();
        bool ok = false;
        switch (which) {
        case STREAM: ok = stream_wav(streamed, audio); break;
        case FWRITE: ok = bench_write_file(plain, bytes.data(), bytes.size()); break;
        case COPY_THEN_WRITE: ok = copy_then_write(copied, audio); break;
        default: ok = wav_write(whole.c_str(), pcm.data(), kSamples, kRate) == 0; break;
        }
        t[which] = bench_now() - t0;
        cpu[which] = bench_thread_cpu_seconds() - c0;
        return ok;
    };
    std::vector<double> times[SIDES];
    std::vector<double> cpu_times[SIDES];
    const bool ok = bench_rounds(state, SIDES, kWarmups, side, [&] {
        bench_keep(cpu, cpu_times, SIDES);
        state.SetIterationTime(bench_keep(t, times, SIDES));
    });
    if (!ok) {
        state.SkipWithError("a write failed (see the lines above)");
        return;
    }
    // The three WAV files must be the same bytes, or the sides did not do the same work.
    const long size = bench_file_size(streamed);
    if (size != static_cast<long>(bytes.size()) || bench_file_size(copied) != size ||
        bench_file_size(whole) != size) {
        state.SkipWithError("the WAV files differ in size from what was asked");
        return;
    }

    const auto ms = [&](int k) { return bench_median(times[k]) * 1000.0; };
    state.counters["stream_ms"] = ms(STREAM);
    state.counters["fwrite_ms"] = ms(FWRITE);
    figure_ratio("stream 10M samples: peak + write_scaled / fwrite", times[STREAM],
                 times[FWRITE], target_kind::at_most, 1.2);
    figure_ratio("stream 10M samples: CPU time / fwrite's", cpu_times[STREAM], cpu_times[FWRITE]);
    figure_ratio("stream 10M samples / wav_write of int16 samples", times[STREAM],
                 times[WAV_WRITE]);
    figure_ratio("normalise into a copy + wav_write / fwrite", times[COPY_THEN_WRITE],
                 times[FWRITE]);
    figure_ratio("wav_write of int16 samples / fwrite", times[WAV_WRITE], times[FWRITE]);
    figure_record("stream 10M samples: peak + write_scaled", ms(STREAM), "ms");
    figure_record("normalise into a copy + wav_write", ms(COPY_THEN_WRITE), "ms");
    figure_record("wav_write of int16 samples", ms(WAV_WRITE), "ms");
    figure_record("one fwrite of as many bytes", ms(FWRITE), "ms");
}

} // namespace

BENCHMARK(bm_wav_stream)
    ->Name("wav_stream")
    ->Iterations(8)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    // brimlark_bench's own flag, which scripts/bench.sh passes to both programs: this one
    // writes no library log.
    int kept = 1;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--library-log=", 14) != 0)
            argv[kept++] = argv[i];
    argc = kept;
    argv[argc] = nullptr;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench_temp_cleanup();
    std::printf("\nFigures: medians over the repetitions; within a repetition, a ratio is the\n"
                "median of the ratios of sides measured back to back in one round\n");
    const int missed = figure_print_summary();
    std::printf("targets missed: %d\n", missed);
    return 0;
}
