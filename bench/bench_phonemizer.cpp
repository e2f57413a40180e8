// SPDX-License-Identifier: GPL-3.0-or-later
// The phonemizer's throughput on a long English text, beside the espeak-ng command on the
// same text (the whole process: start, data loading, conversion) and beside eSpeak NG's
// own conversion loop in this process.
#include "bench_texts.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>
#include <espeak-ng/speak_lib.h>

#include <string>
#include <vector>

namespace {

// Turns one long English text into phonemes by three routes and compares their speed. A single
// lambda runs whichever side it is asked for and leaves the seconds in a shared array, which a
// callback hands to bench_keep after a round. The per-side vectors filled that way are reduced to
// medians and ratios for the counters and figures. phonemize_init has to come before the rounds,
// because the bare eSpeak NG loop starts no engine of its own, and phonemize_terminate may only
// follow the last round.
constexpr int kPhonemeCapacity = 16384; // the whole text's phonemes, not the engine's 4096

size_t utf8_characters(const char *s) {
    size_t n = 0;
    // Continuation bytes have the form 10xxxxxx and are not counted, so the result is code points,
    // not bytes: for 0xC3 0xA9 the first byte masks to 0xC0 and counts, the second to 0x80 and
    // does not.
    for (; *s != '\0'; ++s)
        n += (static_cast<unsigned char>(*s) & 0xC0) != 0x80;
    return n;
}

void bm_phonemizer(benchmark::State &state) {
    const std::string model = bench_voice("realistic");
    const std::string text_path = bench_temp_dir() + "/long_text.txt";
    const std::string text = kLongText;
    if (!bench_write_file(text_path, text.data(), text.size()))
        return bench_skip(state, "cannot write " + text_path);
    voice_config cfg;
    if (!bench_read_config(model, &cfg) || phonemize_init(nullptr) != 0)
        return bench_skip(state, "cannot read " + model + ".json or start eSpeak NG");

    enum { OURS, COMMAND, LOOP, SIDES };
    std::vector<int32_t> phonemes(kPhonemeCapacity);
    int phoneme_count = 0;
    double t[SIDES] = {};
    std::string error;
    auto side = [&](int which) {
        const double t0 = bench_now();
        bool ok = false;
        if (which == OURS) {
            phoneme_count = phonemize_text(cfg.voice, text.c_str(), phonemes.data(), kPhonemeCapacity);
            ok = phoneme_count > 0;
        } else if (which == COMMAND) {
            ok = bench_run({"espeak-ng", "-q", "--ipa", "-v", cfg.voice, "-f", text_path}) == 0;
        } else {
            ok = espeak_clause_loop(cfg.voice, text);
        }
        t[which] = bench_now() - t0;
        if (!ok)
            error = which == OURS      ? "phonemize_text failed (see the library log)"
                    : which == COMMAND ? "the espeak-ng command failed"
                                       : "eSpeak NG failed";
        return ok;
    };

    std::vector<double> times[SIDES];
    const bool ok = bench_rounds(state, SIDES, 1, side,
                                 [&] { state.SetIterationTime(bench_keep(t, times, SIDES)); });
    phonemize_terminate();
    if (!ok)
        return bench_skip(state, error);

    const double chars = static_cast<double>(utf8_characters(text.c_str()));
    const double ours_cps = chars / bench_median(times[OURS]);
    const double command_cps = chars / bench_median(times[COMMAND]);
    state.counters["chars"] = chars;
    state.counters["phonemes"] = phoneme_count;
    state.counters["ours_cps"] = ours_cps;
    state.counters["command_cps"] = command_cps;
    state.counters["ratio"] = bench_median_ratio(times[COMMAND], times[OURS]);
    // Throughput ratios: the other side's time over ours, pair by pair.
    figure_ratio("phonemizer: phonemize_text chars/s / espeak-ng -q --ipa", times[COMMAND],
                 times[OURS]);
    figure_ratio("phonemizer: phonemize_text chars/s / eSpeak NG loop alone", times[LOOP],
                 times[OURS]);
    figure_record("phonemizer: phonemize_text", ours_cps, "chars/s");
    figure_record("phonemizer: espeak-ng -q --ipa (whole process)", command_cps, "chars/s");
    figure_record("phonemizer: eSpeak NG loop alone", chars / bench_median(times[LOOP]), "chars/s");
}

} // namespace

// UseManualTime makes the library report what SetIterationTime was given. Each repetition enters
// the function anew, with its own setup and empty vectors.
BENCHMARK(bm_phonemizer)
    ->Name("phonemizer")
    ->Iterations(10)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
