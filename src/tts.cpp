#include "tts.h"

#include "audio.h"
#include "json_parse.h"
#include "phoneme_ids.h"
#include "phonemize.h"

#include <onnxruntime_c_api.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <new>

namespace {

constexpr uint32_t kOrtApiVersion = 18;
constexpr const char *kLogId = "brimlark-tts";
constexpr size_t kConfigPathSize = 1024;

const OrtApi *g_ort = nullptr;
OrtEnv *g_env = nullptr;
OrtSessionOptions *g_session_options = nullptr;
OrtSession *g_session = nullptr;
OrtMemoryInfo *g_memory_info = nullptr;
int g_loaded = 0;
voice_config g_config;

const OrtApi *runtime_api(uint32_t version) { return OrtGetApiBase()->GetApi(version); }
tts_api_source g_api_source = runtime_api;

// Prints and releases a failed status. Returns -1 for a failure, 0 for success (null).
int check_ort_status(OrtStatus *status) {
    if (status == nullptr)
        return 0;
    std::fprintf(stderr, "ONNX Runtime error: %s\n", g_ort->GetErrorMessage(status));
    g_ort->ReleaseStatus(status);
    return -1;
}

// For the calls whose outcome does not matter: the status still has to be released.
void ignore_ort_status(OrtStatus *status) {
    if (status != nullptr)
        g_ort->ReleaseStatus(status);
}

void release_ort_objects() {
    if (g_session != nullptr) {
        g_ort->ReleaseSession(g_session);
        g_session = nullptr;
    }
    if (g_session_options != nullptr) {
        g_ort->ReleaseSessionOptions(g_session_options);
        g_session_options = nullptr;
    }
    if (g_memory_info != nullptr) {
        g_ort->ReleaseMemoryInfo(g_memory_info);
        g_memory_info = nullptr;
    }
    if (g_env != nullptr) {
        g_ort->ReleaseEnv(g_env);
        g_env = nullptr;
    }
}

struct ValueDeleter {
    void operator()(OrtValue *value) const { g_ort->ReleaseValue(value); }
};
struct ShapeInfoDeleter {
    void operator()(OrtTensorTypeAndShapeInfo *info) const {
        g_ort->ReleaseTensorTypeAndShapeInfo(info);
    }
};
using value_ptr = std::unique_ptr<OrtValue, ValueDeleter>;
using shape_info_ptr = std::unique_ptr<OrtTensorTypeAndShapeInfo, ShapeInfoDeleter>;

// A tensor over caller-owned memory; null (after the error line) on failure.
template <typename T>
value_ptr make_tensor(T *data, size_t count, const int64_t *shape, size_t rank,
                      ONNXTensorElementDataType type) {
    OrtValue *value = nullptr;
    if (check_ort_status(g_ort->CreateTensorWithDataAsOrtValue(
            g_memory_info, data, count * sizeof(T), shape, rank, type, &value)) != 0)
        return nullptr;
    return value_ptr(value);
}

// Scales to 16 bits so that the loudest sample reaches full scale. The 0.01 floor on the
// peak keeps near-silence from being blown up into noise; a NaN sample leaves the peak
// alone and becomes 0, an infinite one makes the gain 0 and so the whole output silent.
void normalize_to_int16(const float *audio, size_t n, int16_t *samples) {
    // Eight running peaks, so that the search is not one long chain of dependent compares;
    // each keeps the rule that a NaN (which compares false) leaves the peak as it is.
    constexpr size_t kLanes = 8;
    float lanes[kLanes];
    for (float &lane : lanes)
        lane = 0.01f;
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (size_t k = 0; k < kLanes; ++k) {
            const float magnitude = std::fabs(audio[i + k]);
            if (magnitude > lanes[k])
                lanes[k] = magnitude;
        }
    }
    for (; i < n; ++i) {
        const float magnitude = std::fabs(audio[i]);
        if (magnitude > lanes[0])
            lanes[0] = magnitude;
    }
    float peak = lanes[0];
    for (float lane : lanes)
        peak = lane > peak ? lane : peak;
    const float gain = 32767.0f / peak;
    for (i = 0; i < n; ++i) {
        const float v = audio[i] * gain;
        if (v > 32767.0f)
            samples[i] = 32767;
        else if (v < -32768.0f)
            samples[i] = -32768;
        else if (std::isnan(v))
            samples[i] = 0;
        else
            samples[i] = static_cast<int16_t>(v);
    }
}

// The sample count of the model's output: its last dimension, after checking that the
// tensor is float32 and really holds that many values.
int output_sample_count(const OrtValue *output, int64_t *count) {
    OrtTensorTypeAndShapeInfo *raw_info = nullptr;
    if (check_ort_status(g_ort->GetTensorTypeAndShape(output, &raw_info)) != 0)
        return -1;
    shape_info_ptr info(raw_info);

    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    if (check_ort_status(g_ort->GetTensorElementType(info.get(), &type)) != 0)
        return -1;
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        std::fprintf(stderr, "Model output has element type %d, expected float32 (%d)\n",
                     static_cast<int>(type), static_cast<int>(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
        return -1;
    }

    size_t rank = 0;
    if (check_ort_status(g_ort->GetDimensionsCount(info.get(), &rank)) != 0)
        return -1;
    if (rank == 0) {
        std::fputs("Model output has no dimensions\n", stderr);
        return -1;
    }
    std::unique_ptr<int64_t[]> dims(new (std::nothrow) int64_t[rank]);
    if (!dims) {
        std::fputs("Out of memory for the model output's shape\n", stderr);
        return -1;
    }
    if (check_ort_status(g_ort->GetDimensions(info.get(), dims.get(), rank)) != 0)
        return -1;

    size_t elements = 0;
    if (check_ort_status(g_ort->GetTensorShapeElementCount(info.get(), &elements)) != 0)
        return -1;
    const int64_t last = dims[rank - 1];
    if (last < 0 || static_cast<uint64_t>(last) > elements) {
        std::fprintf(stderr, "Model output's last dimension %lld exceeds the %zu values it holds\n",
                     static_cast<long long>(last), elements);
        return -1;
    }
    *count = last;
    return 0;
}

} // namespace

void tts_set_api_source(tts_api_source source) {
    g_api_source = source != nullptr ? source : runtime_api;
}

int tts_load_model(const char *model_path, const char *config_path,
                   const char *espeak_data_path) {
    if (g_loaded) {
        std::fputs("Model already loaded. Call tts_cleanup() first.\n", stderr);
        return -1;
    }
    if (model_path == nullptr) {
        std::fputs("tts_load_model: no model path given\n", stderr);
        return -1;
    }
    // A failed load keeps what it created; a new attempt starts from nothing.
    if (g_ort != nullptr)
        release_ort_objects();

    char default_config[kConfigPathSize];
    if (config_path == nullptr) {
        std::snprintf(default_config, sizeof default_config, "%s.json", model_path);
        config_path = default_config;
    }
    if (parse_model_config(config_path, &g_config) != 0) {
        std::fprintf(stderr, "Failed to parse model config: %s\n", config_path);
        return -1;
    }
    std::fprintf(stderr, "Loaded config: voice=%s, sample_rate=%d, phonemes=%d\n", g_config.voice,
                 g_config.sample_rate, g_config.num_phonemes);
    std::fprintf(stderr, "Inference: noise_scale=%.3f, length_scale=%.3f, noise_w=%.3f\n",
                 g_config.noise_scale, g_config.length_scale, g_config.noise_w);

    if (phonemize_init(espeak_data_path) != 0)
        return -1;

    g_ort = g_api_source(kOrtApiVersion);
    if (g_ort == nullptr) {
        std::fputs("Failed to get ONNX Runtime API\n", stderr);
        return -1;
    }
    if (check_ort_status(g_ort->CreateEnv(ORT_LOGGING_LEVEL_WARNING, kLogId, &g_env)) != 0)
        return -1;
    if (check_ort_status(g_ort->CreateSessionOptions(&g_session_options)) != 0)
        return -1;
    ignore_ort_status(g_ort->SetSessionGraphOptimizationLevel(g_session_options, ORT_DISABLE_ALL));
    ignore_ort_status(g_ort->DisableCpuMemArena(g_session_options));
    ignore_ort_status(g_ort->DisableMemPattern(g_session_options));
    ignore_ort_status(g_ort->DisableProfiling(g_session_options));

    std::fprintf(stderr, "Loading ONNX model: %s\n", model_path);
    if (check_ort_status(g_ort->CreateSession(g_env, model_path, g_session_options, &g_session)) != 0)
        return -1;
    if (check_ort_status(g_ort->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault,
                                                    &g_memory_info)) != 0)
        return -1;

    std::fputs("Model loaded successfully.\n", stderr);
    g_loaded = 1;
    return 0;
}

void tts_cleanup(void) {
    if (g_ort != nullptr)
        release_ort_objects();
    phonemize_terminate();
    g_loaded = 0;
}

int tts_to_file(const char *text, const char *output_path, int speaker_id, float speed) {
    if (!g_loaded) {
        std::fputs("No model loaded\n", stderr);
        return -1;
    }
    if (text == nullptr || output_path == nullptr) {
        std::fputs("tts_to_file: text and output path are required\n", stderr);
        return -1;
    }

    int32_t phonemes[MAX_SYNTH_PHONEMES];
    const int phoneme_count = phonemize_text(g_config.voice, text, phonemes, MAX_SYNTH_PHONEMES);
    if (phoneme_count <= 0) {
        std::fputs("Phonemization failed\n", stderr);
        return -1;
    }
    std::fprintf(stderr, "Phonemes: %d codepoints\n", phoneme_count);

    int64_t ids[MAX_SYNTH_IDS];
    const int id_count = phonemes_to_ids(phonemes, phoneme_count, &g_config, ids, MAX_SYNTH_IDS);
    if (id_count <= 0) {
        std::fputs("Phoneme ID conversion failed\n", stderr);
        return -1;
    }
    std::fprintf(stderr, "Phoneme IDs: %d\n", id_count);

    const int64_t input_shape[] = {1, id_count};
    const int64_t scalar_shape[] = {1};
    const int64_t scales_shape[] = {3};
    int64_t input_length = id_count;
    const float length_scale = (speed > 0.0f && speed != 1.0f) ? speed : g_config.length_scale;
    float scales[] = {g_config.noise_scale, length_scale, g_config.noise_w};
    int64_t sid = speaker_id;

    value_ptr input = make_tensor(ids, static_cast<size_t>(id_count), input_shape, 2,
                                  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
    if (!input)
        return -1;
    value_ptr lengths = make_tensor(&input_length, 1, scalar_shape, 1,
                                    ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
    if (!lengths)
        return -1;
    value_ptr scales_value = make_tensor(scales, 3, scales_shape, 1,
                                         ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    if (!scales_value)
        return -1;
    value_ptr sid_value;
    if (speaker_id >= 0) {
        sid_value = make_tensor(&sid, 1, scalar_shape, 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
        if (!sid_value)
            return -1;
    }

    const char *input_names[] = {"input", "input_lengths", "scales", "sid"};
    const OrtValue *inputs[] = {input.get(), lengths.get(), scales_value.get(), sid_value.get()};
    const size_t input_count = sid_value ? 4 : 3;
    const char *output_names[] = {"output"};

    std::fputs("Running ONNX inference...\n", stderr);
    OrtValue *raw_output = nullptr;
    if (check_ort_status(g_ort->Run(g_session, nullptr, input_names, inputs, input_count,
                                    output_names, 1, &raw_output)) != 0)
        return -1;
    value_ptr output(raw_output);

    float *audio = nullptr;
    if (check_ort_status(g_ort->GetTensorMutableData(output.get(), reinterpret_cast<void **>(&audio))) != 0)
        return -1;
    int64_t sample_count = 0;
    if (output_sample_count(output.get(), &sample_count) != 0)
        return -1;
    std::fprintf(stderr, "Generated %lld audio samples\n", static_cast<long long>(sample_count));

    const size_t n = static_cast<size_t>(sample_count);
    std::unique_ptr<int16_t[]> samples(new (std::nothrow) int16_t[n > 0 ? n : 1]);
    if (!samples) {
        std::fprintf(stderr, "Out of memory for %zu samples\n", n);
        return -1;
    }
    normalize_to_int16(audio, n, samples.get());

    if (wav_write(output_path, samples.get(), n, g_config.sample_rate) != 0)
        return -1;
    std::fprintf(stderr, "Wrote %s (%.2f seconds)\n", output_path,
                 static_cast<double>(static_cast<float>(n) / static_cast<float>(g_config.sample_rate)));
    return 0;
}

int tts_to_file_clone(const char *, const char *, const char *) {
    std::fputs("tts_to_file_clone: not implemented (requires XTTS ONNX model)\n", stderr);
    return -1;
}

int tts_voice_convert(const char *, const char *, const char *) {
    std::fputs("tts_voice_convert: not implemented (requires FreeVC ONNX model + WavLM)\n", stderr);
    return -1;
}
