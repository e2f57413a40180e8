// SPDX-License-Identifier: GPL-3.0-or-later
// Clocks on the dependencies' entry points. This program defines OrtGetApiBase,
// espeak_SetVoiceByName and espeak_TextToPhonemes itself; the dynamic linker binds the
// library's calls (and the benchmarks' own) to these, which time the real functions found
// next in the search order. So one tts_to_file call tells how long it spent inside eSpeak
// NG and inside ONNX Runtime's Run, and the rest is the library's own work: a split that
// the load of other processes on the machine cannot blur, unlike two calls side by side.
#include "bench_probe.h"

#include <espeak-ng/speak_lib.h>
#include <onnxruntime_c_api.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

probe_totals g_totals;

using get_api_base_fn = const OrtApiBase *(*)();
using set_voice_fn = espeak_ERROR (*)(const char *);
using text_to_phonemes_fn = const char *(*)(const void **, int, int);

template <typename Fn> Fn next_definition(const char *name) {
    void *found = ::dlsym(RTLD_NEXT, name);
    if (found == nullptr) {
        std::fprintf(stderr, "bench probe: no %s after this program: %s\n", name, ::dlerror());
        std::abort();
    }
    return reinterpret_cast<Fn>(found);
}

decltype(OrtApi::Run) g_real_run = nullptr;

OrtStatus *ORT_API_CALL timed_run(OrtSession *session, const OrtRunOptions *run_options,
                                  const char *const *input_names, const OrtValue *const *inputs,
                                  size_t input_len, const char *const *output_names,
                                  size_t output_names_len, OrtValue **outputs) NO_EXCEPTION {
    const double t0 = bench_now();
    OrtStatus *status = g_real_run(session, run_options, input_names, inputs, input_len,
                                   output_names, output_names_len, outputs);
    g_totals.ort_run += bench_now() - t0;
    ++g_totals.runs;
    return status;
}

// The table at the version this program was built with, with Run timed. An older runtime
// (whose table may be shorter) is handed on untouched.
const OrtApi *ORT_API_CALL timed_get_api(uint32_t version) NO_EXCEPTION {
    static const OrtApiBase *real = next_definition<get_api_base_fn>("OrtGetApiBase")();
    const OrtApi *api = real->GetApi(version);
    if (api == nullptr || version > ORT_API_VERSION || real->GetApi(ORT_API_VERSION) == nullptr)
        return api;
    static OrtApi tables[ORT_API_VERSION + 1];
    static bool made[ORT_API_VERSION + 1];
    if (!made[version]) {
        tables[version] = *real->GetApi(ORT_API_VERSION);
        g_real_run = tables[version].Run;
        tables[version].Run = timed_run;
        made[version] = true;
    }
    return &tables[version];
}

const char *ORT_API_CALL timed_version_string() NO_EXCEPTION {
    static const OrtApiBase *real = next_definition<get_api_base_fn>("OrtGetApiBase")();
    return real->GetVersionString();
}

} // namespace

extern "C" {

const OrtApiBase *ORT_API_CALL OrtGetApiBase(void) NO_EXCEPTION {
    static const OrtApiBase timed = {timed_get_api, timed_version_string};
    return &timed;
}

espeak_ERROR espeak_SetVoiceByName(const char *name) {
    static const set_voice_fn real = next_definition<set_voice_fn>("espeak_SetVoiceByName");
    const double t0 = bench_now();
    const espeak_ERROR result = real(name);
    g_totals.espeak += bench_now() - t0;
    return result;
}

const char *espeak_TextToPhonemes(const void **textptr, int textmode, int phonememode) {
    static const text_to_phonemes_fn real =
        next_definition<text_to_phonemes_fn>("espeak_TextToPhonemes");
    const double t0 = bench_now();
    const char *result = real(textptr, textmode, phonememode);
    g_totals.espeak += bench_now() - t0;
    return result;
}

} // extern "C"

void probe_reset() { g_totals = probe_totals{}; }

probe_totals probe_read() { return g_totals; }
