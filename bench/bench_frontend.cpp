// SPDX-License-Identifier: GPL-3.0-or-later
// The text front end's cost beside eSpeak NG's phonemisation of the same text, in this
// process: brimlark_normalize_text over the text, and eSpeak NG's clause loop over the
// text it gives. Two texts: ordinary prose, and one dense with numbers, money, dates,
// units and abbreviations (where the normaliser has the most to do).
#include "bench_texts.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>
#include <espeak-ng/speak_lib.h>

#include <string>
#include <vector>

namespace {

constexpr const char *kDenseSentence =
    "On 12/25/2024 at 3:30 pm, Dr. Smith paid $1,234.56 for 5 km of cable (about 3.1 mi), "
    "i.e. 20% more than in the 1990s; call 555-123-4567 or mail jane.doe@example.com. ";

void run_front_end(benchmark::State &state, const std::string &text, const char *label) {
    if (phonemize_init(nullptr) != 0)
        return bench_skip(state, "cannot start eSpeak NG");
    char *normalized_raw = nullptr;
    if (brimlark_normalize_text(text.c_str(), "en-us", &normalized_raw) != BRIMLARK_OK) {
        phonemize_terminate();
        return bench_skip(state, "brimlark_normalize_text failed");
    }
    const std::string normalized = normalized_raw;
    brimlark_free(normalized_raw);

    enum { FRONT_END, ESPEAK, SIDES };
    double t[SIDES] = {};
    bool failed = false;
    auto side = [&](int which) {
        const double t0 = bench_now();
        if (which == FRONT_END) {
            char *out = nullptr;
            failed = brimlark_normalize_text(text.c_str(), "en-us", &out) != BRIMLARK_OK || failed;
            brimlark_free(out);
        } else {
            failed = !espeak_clause_loop("en-us", normalized) || failed;
        }
        t[which] = bench_now() - t0;
        return !failed;
    };
    std::vector<double> times[SIDES];
    const bool ok = bench_rounds(state, SIDES, 1, side,
                                 [&] { state.SetIterationTime(bench_keep(t, times, SIDES)); });
    phonemize_terminate();
    if (!ok)
        return bench_skip(state, "a side failed");
    state.counters["bytes"] = static_cast<double>(text.size());
    state.counters["ratio"] = bench_median_ratio(times[FRONT_END], times[ESPEAK]);
    figure_ratio(std::string("front end, ") + label + ": normalisation / eSpeak NG phonemisation",
                 times[FRONT_END], times[ESPEAK]);
    figure_record(std::string("front end, ") + label + ": normalisation",
                  static_cast<double>(text.size()) / bench_median(times[FRONT_END]) / 1e6, "MB/s");
}

void bm_front_end_prose(benchmark::State &state) { run_front_end(state, kLongText, "prose"); }

void bm_front_end_dense(benchmark::State &state) {
    std::string text;
    while (text.size() < 20000)
        text += kDenseSentence;
    run_front_end(state, text, "numbers and abbreviations");
}

} // namespace

BENCHMARK(bm_front_end_prose)
    ->Name("front_end/prose")
    ->Iterations(10)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(bm_front_end_dense)
    ->Name("front_end/dense")
    ->Iterations(10)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
