// SPDX-License-Identifier: GPL-3.0-or-later
#include "voice.h"

#include "log.h"
#include "model_cache.h"
#include "phonemize.h"
#include "replace_file.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

namespace {

// Loads a voice and runs its model through the ONNX Runtime C API. Loading goes in a fixed order:
// configuration and speaker names, then eSpeak NG, then the runtime's function table, environment,
// options, session and memory description. Each handle is stored in the voice as soon as it
// exists, so an early return destroys the voice and its destructor releases just what was made.
// Inference wraps the caller's ids and a few local values as tensors, runs the session, checks the
// shape of the result and passes ownership of the output tensor to the caller.
constexpr uint32_t kOrtApiVersion = 18;
constexpr const char *kLogId = "brimlark-tts";
constexpr size_t kConfigPathSize = 1024;

const OrtApi *runtime_api(uint32_t version) { return OrtGetApiBase()->GetApi(version); }
voice_api_source g_api_source = runtime_api;

// Logs and releases a failed status. Returns -1 for a failure, 0 for success (null).
int check_ort_status(const OrtApi *ort, OrtStatus *status) {
    if (status == nullptr)
        return 0;
    // The message belongs to the status, so it must be logged before the release on the next line.
    log_error("ONNX Runtime error: %s", ort->GetErrorMessage(status));
    ort->ReleaseStatus(status);
    return -1;
}

// For the calls whose outcome does not matter: the status still has to be released.
void ignore_ort_status(const OrtApi *ort, OrtStatus *status) {
    if (status != nullptr)
        ort->ReleaseStatus(status);
}

// Release functions are reached through the runtime's table, so the deleter has to carry that
// table's pointer along with the object.
struct shape_info_releaser {
    const OrtApi *ort;
    void operator()(OrtTensorTypeAndShapeInfo *info) const {
        ort->ReleaseTensorTypeAndShapeInfo(info);
    }
};
using shape_info_ptr = std::unique_ptr<OrtTensorTypeAndShapeInfo, shape_info_releaser>;
using value_ptr = std::unique_ptr<OrtValue, voice_output::value_releaser>;

// A tensor over caller-owned memory; null (after the error line) on failure.
template <typename T>
value_ptr make_tensor(const brimlark_voice &voice, T *data, size_t count, const int64_t *shape,
                      size_t rank, ONNXTensorElementDataType type) {
    // The runtime does not copy the data: the buffer must outlive the tensor and stay unchanged
    // while the model runs. The size is passed in bytes, so three floats are given as 12.
    OrtValue *value = nullptr;
    if (check_ort_status(voice.ort, voice.ort->CreateTensorWithDataAsOrtValue(
                                        voice.memory_info, data, count * sizeof(T), shape, rank,
                                        type, &value)) != 0)
        return value_ptr(nullptr, {voice.ort});
    return value_ptr(value, {voice.ort});
}

// The sample count of the model's output: its last dimension, after checking that the
// tensor is float32 and really holds that many values.
int output_sample_count(const OrtApi *ort, const OrtValue *output, int64_t *count) {
    OrtTensorTypeAndShapeInfo *raw_info = nullptr;
    if (check_ort_status(ort, ort->GetTensorTypeAndShape(output, &raw_info)) != 0)
        return -1;
    // Owned from here on, so every early return below releases it.
    shape_info_ptr info(raw_info, {ort});

    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    if (check_ort_status(ort, ort->GetTensorElementType(info.get(), &type)) != 0)
        return -1;
    // voice_infer reads the tensor's memory as float, so another element type has to be refused
    // before any sample is used.
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        log_error("Model output has element type %d, expected float32 (%d)",
                  static_cast<int>(type), static_cast<int>(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
        return -1;
    }

    size_t rank = 0;
    if (check_ort_status(ort, ort->GetDimensionsCount(info.get(), &rank)) != 0)
        return -1;
    // A scalar has no last dimension, and dims[rank - 1] would index before the array.
    if (rank == 0) {
        log_error("Model output has no dimensions");
        return -1;
    }
    std::unique_ptr<int64_t[]> dims(new (std::nothrow) int64_t[rank]);
    if (!dims) {
        log_error("Out of memory for the model output's shape");
        return -1;
    }
    if (check_ort_status(ort, ort->GetDimensions(info.get(), dims.get(), rank)) != 0)
        return -1;

    size_t elements = 0;
    if (check_ort_status(ort, ort->GetTensorShapeElementCount(info.get(), &elements)) != 0)
        return -1;
    const int64_t last = dims[rank - 1];
    // The sign is tested first because a negative value cast to unsigned would be huge. A shape of
    // {1, 1, 22050} holds 22050 values and passes with that count; {0, 5} holds none, so its 5 is
    // refused. With {2, 1, 100} the count is 100, the first row only, which fits the batch of one
    // that voice_infer feeds.
    if (last < 0 || static_cast<uint64_t>(last) > elements) {
        log_error("Model output's last dimension %lld exceeds the %zu values it holds",
                  static_cast<long long>(last), elements);
        return -1;
    }
    *count = last;
    return 0;
}

// Whether the session declares an input (or an output) of that name.
bool session_has_name(const brimlark_voice &voice, const char *name, bool output) {
    const OrtApi *ort = voice.ort;
    OrtAllocator *allocator = nullptr;
    if (ort->GetAllocatorWithDefaultOptions(&allocator) != nullptr || allocator == nullptr)
        return false;
    size_t count = 0;
    OrtStatus *status = output ? ort->SessionGetOutputCount(voice.session, &count)
                               : ort->SessionGetInputCount(voice.session, &count);
    if (status != nullptr) {
        ort->ReleaseStatus(status);
        return false;
    }
    bool found = false;
    for (size_t i = 0; i < count && !found; ++i) {
        char *declared = nullptr;
        status = output ? ort->SessionGetOutputName(voice.session, i, allocator, &declared)
                        : ort->SessionGetInputName(voice.session, i, allocator, &declared);
        if (status != nullptr) {
            ort->ReleaseStatus(status);
            continue;
        }
        found = std::strcmp(declared, name) == 0;
        ignore_ort_status(ort, ort->AllocatorFree(allocator, declared));
    }
    return found;
}

// The model's "durations" output, frames per id, when it holds one finite value >= 0 for
// each of the id_count ids; otherwise nothing (the timings are then estimated).
std::vector<double> read_durations(const OrtApi *ort, const OrtValue *value, size_t id_count) {
    std::vector<double> frames;
    OrtTensorTypeAndShapeInfo *raw_info = nullptr;
    if (ort->GetTensorTypeAndShape(value, &raw_info) != nullptr || raw_info == nullptr)
        return frames;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    size_t elements = 0;
    const bool described = ort->GetTensorElementType(raw_info, &type) == nullptr &&
                           ort->GetTensorShapeElementCount(raw_info, &elements) == nullptr;
    ort->ReleaseTensorTypeAndShapeInfo(raw_info);
    void *data = nullptr;
    if (!described || elements != id_count ||
        ort->GetTensorMutableData(const_cast<OrtValue *>(value), &data) != nullptr || data == nullptr)
        return frames;
    frames.resize(id_count);
    for (size_t i = 0; i < id_count; ++i) {
        double d = -1.0;
        if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64)
            d = static_cast<double>(static_cast<const int64_t *>(data)[i]);
        else if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32)
            d = static_cast<double>(static_cast<const int32_t *>(data)[i]);
        else if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
            d = static_cast<double>(static_cast<const float *>(data)[i]);
        if (!(d >= 0.0) || !std::isfinite(d))
            return {};
        frames[i] = d;
    }
    return frames;
}

// Speaker count and names from the configuration's num_speakers and speaker_id_map.
void describe_speakers(brimlark_voice &voice) {
    // The count ends as the larger of num_speakers and the highest mapped number plus one, kept
    // within 1 to INT32_MAX. With num_speakers 1 and speakers mapped to 0 and 4 it becomes 5, so
    // each mapped number is a valid index. Negative numbers and those from INT32_MAX up are
    // ignored, which also keeps the + 1 in range.
    int64_t count = voice.metadata.num_speakers;
    for (const auto &speaker : voice.metadata.speakers)
        if (speaker.second >= 0 && speaker.second < INT32_MAX && speaker.second + 1 > count)
            count = speaker.second + 1;
    if (count < 1)
        count = 1;
    if (count > INT32_MAX)
        count = INT32_MAX;
    voice.num_speakers = static_cast<int32_t>(count);
    // Names only for numbers in range; a map of absurd numbers costs no memory.
    constexpr int64_t kMaxNamed = 1 << 16;
    // Starts with an empty name for each number, so gaps stay "": with speakers at 0 and 4,
    // entries 1 to 3 are empty. Numbers from 65536 up still count in num_speakers but have no
    // entry here, so the list can be shorter than the count and must be indexed by its own size.
    voice.speaker_names.assign(static_cast<size_t>(count < kMaxNamed ? count : kMaxNamed), "");
    for (const auto &speaker : voice.metadata.speakers)
        if (speaker.second >= 0 && speaker.second < static_cast<int64_t>(voice.speaker_names.size()))
            voice.speaker_names[static_cast<size_t>(speaker.second)] = speaker.first;
}

int set_session_options(const brimlark_voice &voice, const voice_load_options &opt) {
    const OrtApi *ort = voice.ort;
    OrtSessionOptions *options = voice.session_options;
    if (opt.classic) {
        ignore_ort_status(ort, ort->SetSessionGraphOptimizationLevel(options, ORT_DISABLE_ALL));
        ignore_ort_status(ort, ort->DisableCpuMemArena(options));
        ignore_ort_status(ort, ort->DisableMemPattern(options));
        ignore_ort_status(ort, ort->DisableProfiling(options));
        return 0;
    }
    if (check_ort_status(ort, ort->SetIntraOpNumThreads(options, opt.threads)) != 0 ||
        check_ort_status(ort, ort->SetInterOpNumThreads(options, 1)) != 0 ||
        check_ort_status(ort, ort->SetSessionGraphOptimizationLevel(
                                  options, opt.optimize ? ORT_ENABLE_ALL : ORT_DISABLE_ALL)) != 0 ||
        check_ort_status(ort, ort->AddSessionConfigEntry(options, "session.intra_op.allow_spinning",
                                                         opt.spin ? "1" : "0")) != 0 ||
        check_ort_status(ort, ort->AddSessionConfigEntry(options, "session.inter_op.allow_spinning",
                                                         opt.spin ? "1" : "0")) != 0)
        return -1;
    ignore_ort_status(ort, ort->DisableProfiling(options));
    // The memory pattern lays all of a run's tensors out in one block planned ahead; without
    // it the arena holds only the tensors alive at once: a third less working memory per
    // synthesis, and no slower (bench: voices_stream_memory, voices_first_audio).
    if (check_ort_status(ort, ort->DisableMemPattern(options)) != 0)
        return -1;
    return 0;
}

// The voice's lexicon (MODEL.lexicon beside it), the user's, then the host's: a later
// entry of a word replaces an earlier one. A file that is there but cannot be read fails
// the load with its reason.
int load_lexicons(brimlark_voice &voice, const char *model_path, const char *host_path) {
    const std::string beside = std::string(model_path) + ".lexicon";
    if (text_lexicon_load(beside.c_str(), true, &voice.lexicon) != 0)
        return -1;
    const std::string user = text_lexicon_user_path();
    if (!user.empty() && text_lexicon_load(user.c_str(), true, &voice.lexicon) != 0)
        return -1;
    if (host_path != nullptr && text_lexicon_load(host_path, false, &voice.lexicon) != 0)
        return -1;
    return 0;
}

// Options for a session made from the voice's: a copy, changed by change; null (its status
// released) when a call fails.
template <typename Change>
OrtSessionOptions *derived_options(const brimlark_voice &voice, Change &&change) {
    const OrtApi *ort = voice.ort;
    OrtSessionOptions *options = nullptr;
    OrtStatus *status = ort->CloneSessionOptions(voice.session_options, &options);
    if (status == nullptr)
        status = change(options);
    if (status != nullptr) {
        ort->ReleaseStatus(status);
        if (options != nullptr)
            ort->ReleaseSessionOptions(options);
        return nullptr;
    }
    return options;
}

// The session from a cache entry read whole: its graph needs no optimising again, and the
// runtime takes its weights where they lie in the entry's bytes, which the voice keeps.
// False when the entry is not whole or the runtime refuses it.
bool session_from_cache(brimlark_voice &voice, const std::string &path, uint64_t key_hash) {
    model_cache_entry entry;
    if (!model_cache_read(path, key_hash, &entry))
        return false;
    const OrtApi *ort = voice.ort;
    OrtSessionOptions *options = derived_options(voice, [&](OrtSessionOptions *o) {
        OrtStatus *status = ort->SetSessionGraphOptimizationLevel(o, ORT_DISABLE_ALL);
        if (status == nullptr)
            status = ort->AddSessionConfigEntry(o, "session.use_ort_model_bytes_directly", "1");
        if (status == nullptr)
            status = ort->AddSessionConfigEntry(o, "session.use_ort_model_bytes_for_initializers", "1");
        return status;
    });
    if (options == nullptr)
        return false;
    OrtStatus *status =
        ort->CreateSessionFromArray(voice.env, entry.bytes.get(), entry.size, options, &voice.session);
    ort->ReleaseSessionOptions(options);
    if (status == nullptr) {
        voice.model_bytes = std::move(entry.bytes);
        return true;
    }
    ort->ReleaseStatus(status);
    voice.session = nullptr;
    return false;
}

// The session from the model, its optimised graph saved as the cache's entry at path;
// false (nothing kept) when saving fails, so that the caller loads the model plainly.
bool session_saving_cache(brimlark_voice &voice, const char *model_path, const std::string &path,
                          uint64_t key_hash) {
    const OrtApi *ort = voice.ort;
    replace_file out;
    if (!out.begin(path.c_str()))
        return false;
    const std::string temporary = path.substr(0, path.rfind('/') + 1) + out.temporary();
    OrtSessionOptions *options = derived_options(voice, [&](OrtSessionOptions *o) {
        OrtStatus *status = ort->SetOptimizedModelFilePath(o, temporary.c_str());
        if (status == nullptr) // the runtime's own format: loaded without parsing or copying
            status = ort->AddSessionConfigEntry(o, "session.save_model_format", "ORT");
        // Its warning that the graph is for this machine's CPU is what the key says.
        return status != nullptr ? status : ort->SetSessionLogSeverityLevel(o, ORT_LOGGING_LEVEL_ERROR);
    });
    if (options == nullptr)
        return false;
    OrtStatus *status = ort->CreateSession(voice.env, model_path, options, &voice.session);
    ort->ReleaseSessionOptions(options);
    if (status != nullptr) {
        ort->ReleaseStatus(status);
        voice.session = nullptr;
        return false;
    }
    // The session stands whether or not the entry can be kept.
    if (model_cache_seal(temporary.c_str(), out.fd(), key_hash))
        out.commit(false);
    return true;
}

// The voice's session: from the cache of optimised models when it holds this model, else
// from the model, keeping its optimised graph for the next load. The classic settings and
// unoptimised sessions do not use the cache.
int create_session(brimlark_voice &voice, const char *model_path, const voice_load_options &opt) {
    if (!opt.classic && opt.optimize && model_cache_enabled()) {
        uint64_t key_hash = 0;
        const std::string path = model_cache_path(model_path, &key_hash);
        if (!path.empty()) {
            if (session_from_cache(voice, path, key_hash))
                return 0;
            if (session_saving_cache(voice, model_path, path, key_hash))
                return 0;
        }
    }
    return check_ort_status(voice.ort, voice.ort->CreateSession(voice.env, model_path,
                                                                voice.session_options, &voice.session));
}

// Selects a voice's eSpeak NG voice on a thread of its own while the scope lasts, so that
// its lookup overlaps with the start of the runtime and the session; where no thread can be
// started, the voice is selected at the first text as before.
class preselect_thread {
  public:
    explicit preselect_thread(const char *espeak_voice) {
        try {
            thread_ = std::thread(phonemize_preselect, espeak_voice);
        } catch (const std::system_error &) {
        } catch (const std::bad_alloc &) {
        }
    }
    ~preselect_thread() {
        if (thread_.joinable())
            thread_.join();
    }
    preselect_thread(const preselect_thread &) = delete;
    preselect_thread &operator=(const preselect_thread &) = delete;

  private:
    std::thread thread_;
};

} // namespace

void voice_set_api_source(voice_api_source source) {
    g_api_source = source != nullptr ? source : runtime_api;
}

// Runs for half-loaded voices too, so each handle is tested by itself. The session is released
// before the environment it was created in. Without a function table no runtime object can exist,
// and there is nothing to release through.
brimlark_voice::~brimlark_voice() {
    if (ort != nullptr) {
        if (session != nullptr)
            ort->ReleaseSession(session);
        if (session_options != nullptr)
            ort->ReleaseSessionOptions(session_options);
        if (memory_info != nullptr)
            ort->ReleaseMemoryInfo(memory_info);
        if (env != nullptr)
            ort->ReleaseEnv(env);
    }
    // Outside the test on ort because eSpeak NG is taken before the table is fetched: a load that
    // fails to get the table must still give it back.
    if (holds_espeak)
        phonemize_release();
}

std::unique_ptr<brimlark_voice> voice_load(const char *model_path, const voice_load_options &opt,
                                           int *status) {
    *status = BRIMLARK_ERR_CONFIG;
    char default_config[kConfigPathSize];
    const char *config_path = opt.config_path;
    if (config_path == nullptr) {
        std::snprintf(default_config, sizeof default_config, "%s.json", model_path);
        config_path = default_config;
    }
    // Everything of the voice's own is made here, before the dependencies start; running out
    // of memory on the way is a configuration that could not be read.
    std::unique_ptr<brimlark_voice> voice;
    bool read = false;
    try {
        voice.reset(new brimlark_voice);
        read = read_voice_configuration(config_path, &voice->config, &voice->metadata) == 0;
        if (read) {
            describe_speakers(*voice);
            voice->language =
                voice->metadata.language.empty() ? voice->config.voice : voice->metadata.language;
        }
    } catch (const std::bad_alloc &) {
        log_error("Out of memory while reading the voice configuration");
        read = false;
    }
    if (!read) {
        // The classic functions add their line of old to the reader's; the others say why
        // once, and this line only when the reader had nothing to say.
        const char *reason = brimlark_last_error();
        if (opt.classic || reason == nullptr || *reason == '\0')
            log_error("Failed to parse model config: %s", config_path);
        return nullptr;
    }
    const voice_config &cfg = voice->config;
    voice->punctuation_ids = voice->metadata.punctuation_ids;
    if (!opt.classic && load_lexicons(*voice, model_path, opt.lexicon_path) != 0) {
        *status = BRIMLARK_ERR_CONFIG;
        return nullptr;
    }
    if (opt.classic) {
        log_info("Loaded config: voice=%s, sample_rate=%d, phonemes=%d", cfg.voice,
                 cfg.sample_rate, cfg.num_phonemes);
        log_info("Inference: noise_scale=%.3f, length_scale=%.3f, noise_w=%.3f",
                 static_cast<double>(cfg.noise_scale), static_cast<double>(cfg.length_scale),
                 static_cast<double>(cfg.noise_w));
    } else if (cfg.sample_rate <= 0) {
        log_error("Voice configuration %s has an invalid sample rate %d", config_path,
                  cfg.sample_rate);
        *status = BRIMLARK_ERR_CONFIG;
        return nullptr;
    }
    if (phonemize_acquire(opt.espeak_data_path) != 0) {
        *status = BRIMLARK_ERR_PHONEMIZER;
        return nullptr;
    }
    voice->holds_espeak = true;
    // Ends (joined) before the voice on every return: it reads the voice's configuration.
    // The classic load keeps its one thread and its allocations before eSpeak NG starts.
    std::unique_ptr<preselect_thread> preselect;
    if (!opt.classic)
        preselect.reset(new (std::nothrow) preselect_thread(voice->config.voice));

    *status = BRIMLARK_ERR_INFERENCE;
    voice->ort = g_api_source(kOrtApiVersion);
    const OrtApi *ort = voice->ort;
    if (ort == nullptr) {
        log_error("Failed to get ONNX Runtime API");
        return nullptr;
    }
    if (check_ort_status(ort, ort->CreateEnv(ORT_LOGGING_LEVEL_WARNING, kLogId, &voice->env)) != 0)
        return nullptr;
    if (check_ort_status(ort, ort->CreateSessionOptions(&voice->session_options)) != 0)
        return nullptr;
    if (set_session_options(*voice, opt) != 0)
        return nullptr;

    if (opt.classic)
        log_info("Loading ONNX model: %s", model_path);
    if (create_session(*voice, model_path, opt) != 0)
        return nullptr;
    if (check_ort_status(ort, ort->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault,
                                                       &voice->memory_info)) != 0)
        return nullptr;
    voice->has_sid = session_has_name(*voice, "sid", false);
    voice->has_durations = !opt.classic && session_has_name(*voice, "durations", true);
    *status = BRIMLARK_OK;
    return voice;
}

int voice_infer(const brimlark_voice &voice, const int64_t *ids, size_t id_count,
                const float scales[3], int64_t sid, bool progress, voice_output *out) {
    const OrtApi *ort = voice.ort;
    const int64_t input_shape[] = {1, static_cast<int64_t>(id_count)};
    const int64_t scalar_shape[] = {1};
    const int64_t scales_shape[] = {3};
    int64_t input_length = static_cast<int64_t>(id_count);
    float scale_values[] = {scales[0], scales[1], scales[2]};
    int64_t sid_value_data = sid;

    value_ptr input = make_tensor(voice, const_cast<int64_t *>(ids), id_count, input_shape, 2,
                                  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
    if (!input)
        return BRIMLARK_ERR_INFERENCE;
    value_ptr lengths = make_tensor(voice, &input_length, 1, scalar_shape, 1,
                                    ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
    if (!lengths)
        return BRIMLARK_ERR_INFERENCE;
    value_ptr scales_value = make_tensor(voice, scale_values, 3, scales_shape, 1,
                                         ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    if (!scales_value)
        return BRIMLARK_ERR_INFERENCE;
    value_ptr sid_value(nullptr, {ort});
    if (sid >= 0) {
        sid_value = make_tensor(voice, &sid_value_data, 1, scalar_shape, 1,
                                ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
        if (!sid_value)
            return BRIMLARK_ERR_INFERENCE;
    }

    const char *input_names[] = {"input", "input_lengths", "scales", "sid"};
    const OrtValue *inputs[] = {input.get(), lengths.get(), scales_value.get(), sid_value.get()};
    const size_t input_count = sid_value ? 4 : 3;
    const char *output_names[] = {"output", "durations"};
    const size_t output_count = voice.has_durations ? 2 : 1;

    if (progress)
        log_info("Running ONNX inference...");
    OrtValue *raw_outputs[2] = {nullptr, nullptr};
    const int ran = check_ort_status(ort, ort->Run(voice.session, nullptr, input_names, inputs,
                                                   input_count, output_names, output_count,
                                                   raw_outputs));
    value_ptr output(raw_outputs[0], {ort});
    value_ptr durations(raw_outputs[1], {ort});
    if (ran != 0)
        return BRIMLARK_ERR_INFERENCE;
    out->durations.clear();
    if (durations)
        out->durations = read_durations(ort, durations.get(), id_count);

    float *audio = nullptr;
    if (check_ort_status(ort, ort->GetTensorMutableData(output.get(),
                                                        reinterpret_cast<void **>(&audio))) != 0)
        return BRIMLARK_ERR_INFERENCE;
    int64_t sample_count = 0;
    if (output_sample_count(ort, output.get(), &sample_count) != 0)
        return BRIMLARK_ERR_INFERENCE;
    out->value = std::move(output);
    out->samples = audio;
    out->count = static_cast<size_t>(sample_count);
    return BRIMLARK_OK;
}
