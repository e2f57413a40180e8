// SPDX-License-Identifier: GPL-3.0-or-later
// The phonemizer's throughput on a long English text, beside the espeak-ng command on the
// same text (the whole process: start, data loading, conversion) and beside eSpeak NG's
// own conversion loop in this process.
#include "bench_texts.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>
#include <espeak-ng/speak_lib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kPhonemeCapacity = 16384; // the whole text's phonemes, not the engine's 4096

size_t utf8_characters(const char *s) {
    size_t n = 0;
    for (; *s != '\0'; ++s)
        n += (static_cast<unsigned char>(*s) & 0xC0) != 0x80;
    return n;
}

// eSpeak NG alone: the same clause loop over a copy of the text, output discarded.
bool espeak_alone(const char *voice, const std::string &text) {
    if (espeak_SetVoiceByName(voice) != EE_OK)
        return false;
    std::vector<char> work(text.begin(), text.end());
    work.push_back('\0');
    const void *position = work.data();
    while (position != nullptr && *static_cast<const char *>(position) != '\0')
        espeak_TextToPhonemes(&position, espeakCHARS_AUTO, espeakPHONEMES_IPA);
    return true;
}

void bm_phonemizer(benchmark::State &state) {
    const std::string model = bench_voice("realistic");
    const std::string text_path = bench_temp_dir() + "/long_text.txt";
    voice_config cfg;
    if (parse_model_config((model + ".json").c_str(), &cfg) != 0 || phonemize_init(nullptr) != 0)
        return bench_skip(state, "cannot read " + model + ".json or start eSpeak NG");
    const std::string text = kLongText;
    FILE *f = std::fopen(text_path.c_str(), "w");
    const bool written = f != nullptr && std::fputs(text.c_str(), f) >= 0;
    if (f != nullptr)
        std::fclose(f);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (!written || null_fd < 0) {
        phonemize_terminate();
        return bench_skip(state, "cannot write " + text_path + " or open /dev/null");
    }

    std::vector<int32_t> phonemes(kPhonemeCapacity);
    int phoneme_count = 0;
    double t[3] = {};
    std::string error;
    auto side = [&](int which) {
        const double t0 = bench_now();
        bool ok = false;
        if (which == 0) {
            phoneme_count = phonemize_text(cfg.voice, text.c_str(), phonemes.data(), kPhonemeCapacity);
            ok = phoneme_count > 0;
        } else if (which == 1) {
            const pid_t pid = bench_spawn({"espeak-ng", "-q", "--ipa", "-v", cfg.voice, "-f", text_path},
                                          null_fd);
            ok = pid > 0 && bench_wait(pid) == 0;
        } else {
            ok = espeak_alone(cfg.voice, text);
        }
        t[which] = bench_now() - t0;
        if (!ok)
            error = which == 0 ? "phonemize_text failed (see the library log)"
                               : which == 1 ? "the espeak-ng command failed" : "eSpeak NG failed";
        return ok;
    };

    bool ok = side(0) && side(1) && side(2);
    std::vector<double> times[3];
    int round = 0;
    for (auto _ : state) {
        if (!ok)
            break;
        for (int which : bench_order(round, 3))
            ok = ok && side(which);
        ++round;
        for (int k = 0; k < 3; ++k)
            times[k].push_back(t[k]);
        state.SetIterationTime(t[0] + t[1] + t[2]);
    }
    ::close(null_fd);
    phonemize_terminate();
    if (!ok)
        return bench_skip(state, error);

    const double chars = static_cast<double>(utf8_characters(text.c_str()));
    const double ours_cps = chars / bench_median(times[0]);
    const double command_cps = chars / bench_median(times[1]);
    state.counters["chars"] = chars;
    state.counters["phonemes"] = phoneme_count;
    state.counters["ours_cps"] = ours_cps;
    state.counters["command_cps"] = command_cps;
    state.counters["ratio"] = bench_median_ratio(times[1], times[0]);
    // Throughput ratios: the other side's time over ours, pair by pair.
    figure_record("phonemizer: phonemize_text chars/s / espeak-ng -q --ipa",
                  bench_median_ratio(times[1], times[0]), "x");
    figure_record("phonemizer: phonemize_text chars/s / eSpeak NG loop alone",
                  bench_median_ratio(times[2], times[0]), "x");
    figure_record("phonemizer: phonemize_text", ours_cps, "chars/s");
    figure_record("phonemizer: espeak-ng -q --ipa (whole process)", command_cps, "chars/s");
    figure_record("phonemizer: eSpeak NG loop alone", chars / bench_median(times[2]), "chars/s");
}

} // namespace

BENCHMARK(bm_phonemizer)
    ->Name("phonemizer")
    ->Iterations(10)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
