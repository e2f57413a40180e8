// SPDX-License-Identifier: GPL-3.0-or-later
// One loaded voice: its configuration, its ONNX Runtime session and its settings, and the
// inference of one id sequence. A voice is read-only once loaded, so any number of threads
// may run inferences on it at once (ONNX Runtime's Run is safe for concurrent calls).
#ifndef BRIMLARK_VOICE_H
#define BRIMLARK_VOICE_H

#include "brimlark.h"
#include "voice_config.h"
#include "text/lexicon.h"

#include <onnxruntime_c_api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// How voice_load sets a voice up.
struct voice_load_options {
    const char *config_path = nullptr;      // null: model path + ".json"
    const char *espeak_data_path = nullptr; // null: eSpeak NG's default
    bool classic = false;     // the classic engine's progress lines and session settings
    int threads = 1;          // intra-op threads (0: ONNX Runtime's default); not for classic
    bool optimize = true;     // graph optimisations; not for classic
    bool spin = false;        // spinning idle threads; not for classic
    const char *lexicon_path = nullptr; // a host's lexicon, after the voice's and the user's
};

struct brimlark_voice {
    brimlark_voice() = default;
    ~brimlark_voice();
    brimlark_voice(const brimlark_voice &) = delete;
    brimlark_voice &operator=(const brimlark_voice &) = delete;

    const OrtApi *ort = nullptr;
    OrtEnv *env = nullptr;
    OrtSessionOptions *session_options = nullptr;
    OrtSession *session = nullptr;
    // A cache entry whose weights the session uses in place: released after the session.
    std::unique_ptr<unsigned char[]> model_bytes;
    OrtMemoryInfo *memory_info = nullptr;
    bool holds_espeak = false; // has taken eSpeak NG through phonemize_acquire

    voice_config config{};
    voice_metadata metadata;
    std::vector<std::string> speaker_names; // by speaker number; "" where none is named
    int32_t num_speakers = 1;
    bool has_sid = false; // the model declares the "sid" input
    bool has_durations = false; // ...and the "durations" output (frames per id)
    std::string language;
    bool punctuation_ids = false; // trained with the clauses' punctuation among its ids
    text_lexicon lexicon;         // the voice's own entries, then the user's
};

// Loads a voice completely, or returns null (after the failure's lines are logged) with
// *status set to a brimlark_status. Nothing it started stays behind on failure.
std::unique_ptr<brimlark_voice> voice_load(const char *model_path, const voice_load_options &opt,
                                           int *status);

// The audio of one inference: the samples live as long as the value.
struct voice_output {
    struct value_releaser {
        const OrtApi *ort;
        void operator()(OrtValue *value) const { ort->ReleaseValue(value); }
    };
    std::unique_ptr<OrtValue, value_releaser> value{nullptr, value_releaser{nullptr}};
    const float *samples = nullptr;
    size_t count = 0;
    std::vector<double> durations; // frames per id, from a voice that gives them; else empty
};

// Runs the model on ids with the scales (noise, length, noise width) and, when sid >= 0,
// the speaker input. 0, or a brimlark_status after the reason is logged. progress: the
// classic engine's "Running ONNX inference..." line before the run.
int voice_infer(const brimlark_voice &voice, const int64_t *ids, size_t id_count,
                const float scales[3], int64_t sid, bool progress, voice_output *out);

// Where voices take ONNX Runtime's function table from: by default the runtime's own
// (OrtGetApiBase()->GetApi). The fault tests hand in a copy of that table with one
// function replaced, to make exactly that call fail; null restores the default. For
// tests only: not part of the exported interface.
using voice_api_source = const OrtApi *(*)(uint32_t version);
void voice_set_api_source(voice_api_source source);

#endif
