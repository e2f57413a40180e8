// SPDX-License-Identifier: GPL-3.0-or-later
// What SSML and word timings add to a synthesis, measured on their own: reading the
// marked-up paragraph's markup, and aligning every clause's written words with its
// phoneme words, beside the synthesis of the same paragraph with the realistic voice.
#include "bench_texts.h"
#include "bench_util.h"

#include "brimlark.h"
#include "text/reader.h"
#include "text/ssml.h"
#include "text/words.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

std::string marked_up(const char *text) {
    std::string out = "<speak version=\"1.1\" xml:lang=\"en-US\"><p>";
    int n = 0;
    for (const std::string &sentence : bench_sentences(text))
        out += "<s>" + sentence + "</s><mark name=\"s" + std::to_string(n++) + "\"/>";
    return out + "</p></speak>";
}

int discard(const brimlark_chunk *, void *) { return 0; }

void bm_timing_cost(benchmark::State &state) {
    bench_voice_ptr voice = bench_load_voice(bench_voice("realistic"));
    if (!voice)
        return state.SkipWithError("cannot load the realistic voice");
    const std::string text = kLongText;
    const std::string ssml = marked_up(kLongText);
    // The clauses as the synthesis reads them, once: the alignment's input.
    std::vector<text_clause> clauses;
    {
        text_reader_options opt;
        opt.language = "en-us";
        text_reader reader("en-us", text.data(), text.size(), opt);
        text_clause c;
        while (reader.next(c) == 1)
            clauses.push_back(c);
    }
    enum { MARKUP_AND_WORDS, SYNTHESIS, SIDES };
    double t[SIDES] = {};
    size_t words = 0;
    auto side = [&](int which) {
        const double t0 = bench_now();
        if (which == MARKUP_AND_WORDS) {
            ssml_document doc;
            std::string error;
            if (!ssml_parse(ssml.data(), ssml.size(), "en-us", nullptr, &doc, &error))
                return false;
            words = 0;
            for (const text_clause &c : clauses)
                words += text_clause_words(text.c_str(), c.begin, c.end, c.phonemes).size();
        } else if (brimlark_synthesize(voice.get(), text.c_str(), nullptr, discard, nullptr) != BRIMLARK_OK) {
            return false;
        }
        t[which] = bench_now() - t0;
        return true;
    };
    std::vector<double> times[SIDES];
    if (!bench_rounds(state, SIDES, 1, side, [&] { state.SetIterationTime(bench_keep(t, times, SIDES)); }))
        return state.SkipWithError("a side failed");
    state.counters["words"] = static_cast<double>(words);
    figure_ratio("ssml: reading the markup + timing the words / the synthesis", times[MARKUP_AND_WORDS],
                 times[SYNTHESIS], target_kind::at_most, 0.02);
}

} // namespace

BENCHMARK(bm_timing_cost)
    ->Name("ssml/markup_and_word_timing")
    ->Iterations(6)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
