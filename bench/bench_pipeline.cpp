// SPDX-License-Identifier: GPL-3.0-or-later
// The engine beside its dependencies: synthesis, voice loading, and the normalise-and-write
// step on a huge output.
#include "bench_probe.h"
#include "bench_texts.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>
#include <espeak-ng/speak_lib.h>

#include <string>
#include <vector>

namespace {

// Measures what the engine costs on top of the libraries it calls, in four benchmarks: the bare
// model, a whole tts_to_file call, loading a voice, and the work after the model has run. They
// share one shape: setup outside the clock, an early bench_skip when something cannot start,
// rounds that time the sides close together, then medians and ratios recorded as figures, some
// with a target. Ratios are taken between vectors filled in the same rounds, so entry i of one
// must belong with entry i of the other. In the comparisons, kWarmups rounds come before the
// recorded ones.
constexpr int kWarmups = 2;

// The bare model's speed: its run time per second of the audio it makes.
void bm_realistic_voice(benchmark::State &state) {
    const std::string model = bench_voice("realistic");
    voice_config cfg;
    std::vector<std::vector<int64_t>> texts_ids;
    // An empty string means success; otherwise it holds the reason. One text goes in, so front()
    // below is its id list.
    const std::string why = bench_texts_ids(model, {kLongSentence}, &cfg, &texts_ids);
    if (!why.empty())
        return bench_skip(state, why);
    const std::vector<int64_t> &ids = texts_ids.front();
    bare_session bare;
    int64_t samples = 0;
    // The order matters: the session must be open before it runs, and this untimed first run
    // supplies the sample count that the audio length is computed from.
    if (ids.empty() || bare.open(model, cfg) != 0 || bare.run(ids, &samples) != 0 || samples <= 0)
        return bench_skip(state, "the realistic voice does not run: " + bare.error());

    std::vector<double> times;
    for (auto _ : state) {
        const double t0 = bench_now();
        if (bare.run(ids) != 0)
            return bench_skip(state, bare.error());
        times.push_back(bench_now() - t0);
        state.SetIterationTime(times.back());
    }
    // 66,150 samples at 22,050 Hz are 3 s of audio; a median run of 0.06 s then gives 20 ms per
    // second of audio. The count comes from the first run and is taken to hold for the timed ones.
    const double audio_seconds = static_cast<double>(samples) / cfg.sample_rate;
    const double ms_per_audio_second = bench_median(times) * 1000.0 / audio_seconds;
    const double megabytes = static_cast<double>(bench_file_size(model)) / 1e6;
    state.counters["ids"] = static_cast<double>(ids.size());
    state.counters["audio_s"] = audio_seconds;
    state.counters["ms_per_audio_s"] = ms_per_audio_second;
    figure_record("realistic voice: model size", megabytes, "MB");
    figure_record("realistic voice: run time per second of audio", ms_per_audio_second, "ms");
}

// tts_to_file beside what it cannot avoid: the phonemizer on the same text and one run of
// the model on the same ids, with a session set up like the engine's. A third side does the
// same on a second bare session: how far it strays from the first is the noise floor of
// the figure on this machine. The probes also split each tts_to_file call into the time
// inside eSpeak NG and ONNX Runtime and the rest, which is the library's own.
void bm_pipeline_overhead(benchmark::State &state, const char *text, const char *figure) {
    const std::string model = bench_voice("realistic");
    const std::string wav = bench_temp_dir() + "/pipeline.wav";
    // CONTROL must directly follow DEPS, because which - DEPS picks the bare session: 0 for DEPS,
    // 1 for CONTROL.
    enum { TTS, DEPS, CONTROL, SIDES };
    voice_config cfg;
    if (!bench_read_config(model, &cfg))
        return bench_skip(state, "cannot load " + model + " (see the library log)");
    // tts_to_file takes no voice argument, so the voice has to be loaded before any round.
    const bench_classic_voice classic(model);
    if (!classic.loaded)
        return bench_skip(state, "cannot load " + model + " (see the library log)");
    const std::vector<int64_t> ids = bench_text_ids(cfg, text);
    bare_session bare[2];
    if (ids.empty() || bare[0].open(model, cfg) != 0 || bare[1].open(model, cfg) != 0)
        return bench_skip(state, "no ids or no bare session: " + bare[0].error() + bare[1].error());

    std::vector<int32_t> phonemes(MAX_SYNTH_PHONEMES);
    double t[SIDES] = {};
    double inside = 0.0; // of the last tts_to_file call: in eSpeak NG and ONNX Runtime
    auto side = [&](int which) {
        // Clears the totals before the clock starts, so that the reading below covers this side
        // alone.
        probe_reset();
        const double t0 = bench_now();
        // The bare sides discard the phonemes they produce and run on ids made beforehand. Turning
        // phonemes into ids is therefore missing from their time and counts as the engine's
        // overhead.
        const bool ok = which == TTS ? tts_to_file(text, wav.c_str(), -1, 1.0f) == 0
                                     : phonemize_text(cfg.voice, text, phonemes.data(),
                                                      MAX_SYNTH_PHONEMES) > 0 &&
                                           bare[which - DEPS].run(ids) == 0;
        t[which] = bench_now() - t0;
        const probe_totals probe = probe_read();
        // Kept only for the TTS side, so the value survives the bare sides whichever order they
        // run in.
        if (which == TTS)
            inside = probe.ort_run + probe.espeak;
        // Exactly one Run is required. Zero would mean that the probe did not see the call, and
        // several would make the comparison with a single bare run uneven.
        return ok && probe.runs == 1;
    };

    std::vector<double> times[SIDES];
    std::vector<double> inside_times;
    const bool ok = bench_rounds(state, SIDES, kWarmups, side, [&] {
        // Pushed in the same callback as the side times, which keeps both vectors aligned by index
        // for the ratio and the subtraction below.
        inside_times.push_back(inside);
        state.SetIterationTime(bench_keep(t, times, SIDES));
    });
    if (!ok)
        return bench_skip(state, "a synthesis or a run failed: " + bare[0].error() + bare[1].error() +
                                     " (see the library log)");

    const double ratio = bench_median_ratio(times[TTS], times[DEPS]);
    const double control = bench_median_ratio(times[CONTROL], times[DEPS]);
    // The whole call over the part spent in the dependencies: 101 ms with 100 ms inside gives
    // 1.01, and 1 ms of own work in the loop below.
    const double within = bench_median_ratio(times[TTS], inside_times);
    std::vector<double> own;
    for (size_t i = 0; i < inside_times.size(); ++i)
        own.push_back(times[TTS][i] - inside_times[i]);
    state.counters["ids"] = static_cast<double>(ids.size());
    state.counters["tts_ms"] = bench_median(times[TTS]) * 1000.0;
    state.counters["deps_ms"] = bench_median(times[DEPS]) * 1000.0;
    state.counters["ratio"] = ratio;
    state.counters["control"] = control;
    state.counters["within"] = within;
    state.counters["own_ms"] = bench_median(own) * 1000.0;
    figure_record(std::string(figure), ratio, "x", target_kind::at_most, 1.02);
    figure_record(std::string(figure) + ", noise floor (bare / bare)", control, "x");
    figure_record(std::string(figure) + ", within the call", within, "x", target_kind::at_most, 1.02);
    figure_record(std::string(figure) + ", own work per call", bench_median(own) * 1000.0, "ms");
}

// tts_load_model beside creating the same session and starting eSpeak NG. Releasing is not
// timed on either side.
void bm_voice_load(benchmark::State &state) {
    const std::string model = bench_voice("realistic");
    voice_config cfg;
    if (!bench_read_config(model, &cfg))
        return bench_skip(state, "cannot read " + model + ".json");
    // Drops whatever an earlier benchmark in this process left loaded, so the first load starts
    // from nothing.
    tts_cleanup();

    std::string error;
    auto ours = [&](double *seconds) {
        const double t0 = bench_now();
        const bool ok = tts_load_model(model.c_str(), nullptr, nullptr) == 0;
        *seconds = bench_now() - t0;
        // Comes after the clock has been read, and also on failure, so the next load again starts
        // from an empty engine.
        tts_cleanup();
        if (!ok)
            error = "tts_load_model failed (see the library log)";
        return ok;
    };
    auto deps = [&](double *seconds) {
        const double t0 = bench_now();
        bare_session bare;
        bool ok = bare.open(model, cfg) == 0;
        // The call stands before && ok so that eSpeak NG is started even when the session failed
        // to open. It returns a sample rate on success, hence the test for a positive value, and
        // the DONT_EXIT option keeps missing data from ending the process.
        ok = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT) > 0 && ok;
        *seconds = bench_now() - t0;
        // The message is put together before close(), while the session still holds its error.
        if (!ok)
            error = "bare session or eSpeak NG start failed: " + bare.error();
        bare.close();
        espeak_Terminate();
        return ok;
    };

    double a = 0.0;
    double b = 0.0;
    bool ok = true;
    // Stops at the first failure; the times written to a and b here are overwritten by the
    // measured rounds.
    for (int i = 0; i < kWarmups && ok; ++i)
        ok = ours(&a) && deps(&b);
    std::vector<double> ours_times;
    std::vector<double> deps_times;
    int round = 0;
    for (auto _ : state) {
        // Reached after a failed warm-up or round. The times of a failed round are already in the
        // vectors, but the check after the loop returns before they are used.
        if (!ok)
            break;
        ok = bench_interleave(round++, [&] { return ours(&a); }, [&] { return deps(&b); });
        ours_times.push_back(a);
        deps_times.push_back(b);
        // The benchmark's own time column therefore shows both sides together; the load time alone
        // is in the load_ms counter.
        state.SetIterationTime(a + b);
    }
    if (!ok)
        return bench_skip(state, error);

    const double ratio = bench_median_ratio(ours_times, deps_times);
    state.counters["load_ms"] = bench_median(ours_times) * 1000.0;
    state.counters["deps_ms"] = bench_median(deps_times) * 1000.0;
    state.counters["ratio"] = ratio;
    figure_record("voice load: tts_load_model / (session + eSpeak NG)", ratio, "x",
                  target_kind::at_most, 1.05);
}

// What the engine adds after the run on an output of 10 million samples (normalising to
// 16 bits and writing the WAV file), beside one fwrite of as many bytes. The run itself is
// measured on a bare session of the same model and subtracted. wav_write alone, on samples
// already converted, shows how the rest splits between normalising and writing.
void bm_normalise_and_write(benchmark::State &state) {
    const std::string model = bench_voice("ten_million");
    const std::string wav = bench_temp_dir() + "/ten_million.wav";
    const std::string plain = bench_temp_dir() + "/ten_million.bin";
    const std::string direct = bench_temp_dir() + "/ten_million_direct.wav";
    const char *text = "Hi.";
    enum { TTS, RUN, FWRITE, WAV_WRITE, SIDES };
    voice_config cfg;
    if (!bench_read_config(model, &cfg))
        return bench_skip(state, "cannot load " + model + " (see the library log)");
    const bench_classic_voice classic(model);
    if (!classic.loaded)
        return bench_skip(state, "cannot load " + model + " (see the library log)");
    const std::vector<int64_t> ids = bench_text_ids(cfg, text);
    bare_session bare;
    int64_t samples = 0;
    if (ids.empty() || bare.open(model, cfg) != 0 || bare.run(ids, &samples) != 0 || samples <= 0)
        return bench_skip(state, "no ids or no bare session: " + bare.error());
    // The cast is sound because a count of zero or less has already returned above.
    const size_t n = static_cast<size_t>(samples);
    // Two bytes per 16-bit sample plus the header, the size of the WAV file: 10,000,000 samples
    // make 20,000,000 bytes and the header. Both buffers are filled here, outside the clock.
    const std::vector<char> bytes(kWavHeaderBytes + 2 * n, 'x');
    const std::vector<int16_t> pcm(n, 1234);

    double t[SIDES] = {};
    std::string error;
    auto side = [&](int which) {
        const double t0 = bench_now();
        bool ok = false;
        switch (which) {
        case TTS: ok = tts_to_file(text, wav.c_str(), -1, 1.0f) == 0; break;
        case RUN: ok = bare.run(ids) == 0; break;
        case FWRITE: ok = bench_write_file(plain, bytes.data(), bytes.size()); break;
        // Stands for WAV_WRITE. A side added to the enum without its own case would also land here
        // and be timed as wav_write.
        default: ok = wav_write(direct.c_str(), pcm.data(), n, cfg.sample_rate) == 0; break;
        }
        t[which] = bench_now() - t0;
        if (!ok)
            error = which == RUN ? "bare run failed: " + bare.error()
                                 : "writing failed (see the library log)";
        return ok;
    };

    std::vector<double> times[SIDES];
    std::vector<double> ours;
    const bool ok = bench_rounds(state, SIDES, kWarmups, side, [&] {
        // Subtracts the bare run of the same round, leaving what tts_to_file does besides the
        // model. It includes phonemizing the short text, and noise between the two runs can push
        // it up or down.
        ours.push_back(t[TTS] - t[RUN]);
        state.SetIterationTime(bench_keep(t, times, SIDES));
    });
    if (!ok)
        return bench_skip(state, error);

    // With 130 ms for tts_to_file, 100 ms for the run and 20 ms for fwrite, a round gives 30 / 20
    // = 1.5, just at the limit recorded below.
    const double ratio = bench_median_ratio(ours, times[FWRITE]);
    const double wav_ratio = bench_median_ratio(times[WAV_WRITE], times[FWRITE]);
    state.counters["samples"] = static_cast<double>(samples);
    state.counters["tts_ms"] = bench_median(times[TTS]) * 1000.0;
    state.counters["run_ms"] = bench_median(times[RUN]) * 1000.0;
    state.counters["fwrite_ms"] = bench_median(times[FWRITE]) * 1000.0;
    state.counters["wav_write_ms"] = bench_median(times[WAV_WRITE]) * 1000.0;
    state.counters["ratio"] = ratio;
    figure_record("normalise and write: (tts_to_file - run) / fwrite", ratio, "x",
                  target_kind::at_most, 1.5);
    figure_record("normalise and write: wav_write alone / fwrite", wav_ratio, "x");
    figure_record("normalise and write: tts_to_file - run", bench_median(ours) * 1000.0, "ms");
    figure_record("normalise and write: wav_write alone", bench_median(times[WAV_WRITE]) * 1000.0, "ms");
    figure_record("normalise and write: one fwrite of as many bytes",
                  bench_median(times[FWRITE]) * 1000.0, "ms");
}

} // namespace

// No warm-up rounds here: the untimed run in the setup takes their place in each repetition.
BENCHMARK(bm_realistic_voice)
    ->Name("realistic_voice")
    ->Iterations(8)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The capture passes the text and the figure's name as extra arguments. That name prefixes four
// records, so each capture needs a different one.
BENCHMARK_CAPTURE(bm_pipeline_overhead, short_sentence, kShortSentence,
                  "pipeline overhead: short sentence")
    ->Iterations(24)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(bm_pipeline_overhead, long_sentence, kLongSentence,
                  "pipeline overhead: long sentence")
    ->Iterations(10)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Each repetition repeats the initial tts_cleanup and the warm-ups before its ten measured rounds.
BENCHMARK(bm_voice_load)
    ->Name("voice_load")
    ->Iterations(10)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Each repetition opens the model and fills the large buffers again before its rounds begin.
BENCHMARK(bm_normalise_and_write)
    ->Name("normalise_and_write")
    ->Iterations(8)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
