// SPDX-License-Identifier: GPL-3.0-or-later
// SSML's cost beside the same text as plain text, with the realistic benchmark voice: the
// whole paragraph's synthesis (markup read, marks placed, words timed) and its first chunk.
// The markup is what a screen reader's speech service sends: each sentence in <s> with a
// mark after it, the whole in <speak><p>.
#include "bench_texts.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

std::string escaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

std::string as_ssml(const char *text) {
    std::string out = "<speak version=\"1.1\" xml:lang=\"en-US\"><p>";
    int n = 0;
    for (const std::string &sentence : bench_sentences(text))
        out += "<s>" + escaped(sentence) + "</s><mark name=\"s" + std::to_string(n++) + "\"/>";
    return out + "</p></speak>";
}

struct run_state {
    bool first_only;
    double first_at = -1.0;
    size_t samples = 0;
};

int on_chunk(const brimlark_chunk *chunk, void *user) {
    auto *s = static_cast<run_state *>(user);
    if (s->first_at < 0.0)
        s->first_at = bench_now();
    s->samples += chunk->sample_count;
    return s->first_only ? 1 : 0;
}

// Seconds to the first chunk (first_only) or to the end; -1 on failure.
double timed_run(brimlark_voice *voice, const std::string &text, bool ssml, bool first_only) {
    brimlark_synth_params params = brimlark_synth_default_params();
    params.text_format = ssml ? BRIMLARK_TEXT_SSML : BRIMLARK_TEXT_PLAIN;
    run_state s{first_only};
    const double t0 = bench_now();
    const int status = brimlark_synthesize(voice, text.c_str(), &params, on_chunk, &s);
    const double t1 = bench_now();
    if (status != (first_only ? BRIMLARK_CANCELLED : BRIMLARK_OK) || s.samples == 0)
        return -1.0;
    return first_only ? s.first_at - t0 : t1 - t0;
}

void run_ssml(benchmark::State &state, bool first_only) {
    bench_voice_ptr voice = bench_load_voice(bench_voice("realistic"));
    if (!voice)
        return bench_skip(state, "cannot load the realistic voice");
    const std::string plain = kLongText;
    const std::string ssml = as_ssml(kLongText);
    enum { SSML, PLAIN, SIDES };
    double t[SIDES] = {};
    auto side = [&](int which) {
        t[which] = timed_run(voice.get(), which == SSML ? ssml : plain, which == SSML, first_only);
        return t[which] > 0.0;
    };
    std::vector<double> times[SIDES];
    if (!bench_rounds(state, SIDES, 2, side, [&] { state.SetIterationTime(bench_keep(t, times, SIDES)); }))
        return bench_skip(state, "a side failed");
    state.counters["ratio"] = bench_median_ratio(times[SSML], times[PLAIN]);
    if (first_only)
        figure_ratio("ssml: first chunk of a marked-up paragraph / of the plain paragraph", times[SSML],
                     times[PLAIN], target_kind::at_most, 1.05);
    else
        figure_ratio("ssml: synthesis of a marked-up paragraph / of the plain paragraph", times[SSML],
                     times[PLAIN], target_kind::at_most, 1.02);
}

void bm_ssml_paragraph(benchmark::State &state) { run_ssml(state, false); }
void bm_ssml_first_chunk(benchmark::State &state) { run_ssml(state, true); }

} // namespace

BENCHMARK(bm_ssml_paragraph)
    ->Name("ssml/paragraph")
    ->Iterations(6)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(bm_ssml_first_chunk)
    ->Name("ssml/first_chunk")
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
