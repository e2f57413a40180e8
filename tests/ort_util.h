// SPDX-License-Identifier: GPL-3.0-or-later
// Voices run straight through the ONNX Runtime C API, without the engine: owning holders,
// sessions, what a model declares, and one run with the inputs the engine feeds.
#ifndef BRIMLARK_ORT_UTIL_H
#define BRIMLARK_ORT_UTIL_H

#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ort_util {

// Wraps the ORT C API so that a test can open a model, inspect it and run it with few lines. The
// API table fetched once by ort() serves every call, and each returned status goes through
// status_message, so an empty string means success throughout. Handles that ORT creates come back
// as raw pointers and are put in an OrtPtr before any early return, which keeps the failure paths
// free of leaks. A test gets a session from open_session with an environment it supplies, and can
// then hand it to declared or, for one inference, to run.
inline const OrtApi *ort() {
    static const OrtApi *api = OrtGetApiBase()->GetApi(18);
    return api;
}

// The overload is picked by pointer type, so another handle type used with OrtPtr needs its
// release function added here. unique_ptr doesn't call the deleter on null, so holders of failed
// creations are harmless.
struct OrtDeleter {
    void operator()(OrtEnv *p) const { ort()->ReleaseEnv(p); }
    void operator()(OrtSessionOptions *p) const { ort()->ReleaseSessionOptions(p); }
    void operator()(OrtSession *p) const { ort()->ReleaseSession(p); }
    void operator()(OrtMemoryInfo *p) const { ort()->ReleaseMemoryInfo(p); }
    void operator()(OrtValue *p) const { ort()->ReleaseValue(p); }
    void operator()(OrtTypeInfo *p) const { ort()->ReleaseTypeInfo(p); }
    void operator()(OrtTensorTypeAndShapeInfo *p) const { ort()->ReleaseTensorTypeAndShapeInfo(p); }
    void operator()(OrtStatus *p) const { ort()->ReleaseStatus(p); }
};
template <typename T> using OrtPtr = std::unique_ptr<T, OrtDeleter>;

// The message of a failed status ("" on success); the status is released.
inline std::string status_message(OrtStatus *raw) {
    // ORT reports success as a null status. The message text belongs to the status, so it is
    // copied into a string before the holder releases it.
    OrtPtr<OrtStatus> status(raw);
    return status ? std::string(ort()->GetErrorMessage(status.get())) : std::string();
}

// A session on the model at `path`, with the options that `configure` sets (it returns the
// message of a failed setting, "" when all went well). On failure null and the message in
// `error`.
template <typename Configure>
OrtPtr<OrtSession> open_session(OrtEnv *env, const std::string &path, std::string *error,
                                Configure configure) {
    OrtSessionOptions *raw_options = nullptr;
    *error = status_message(ort()->CreateSessionOptions(&raw_options));
    OrtPtr<OrtSessionOptions> options(raw_options);
    // Skipped when the options could not be created, so configure never receives null after a
    // reported failure.
    if (error->empty())
        *error = configure(options.get());
    if (!error->empty())
        return nullptr;
    OrtSession *raw_session = nullptr;
    *error = status_message(ort()->CreateSession(env, path.c_str(), options.get(), &raw_session));
    // The pointer stays null when creation failed, so the null result and the message in `error`
    // go together.
    return OrtPtr<OrtSession>(raw_session);
}

struct TensorInfo {
    std::string name;
    // Stays UNDEFINED, with rank 0, for an input or output that is not a tensor. Rank 0 alone
    // doesn't tell this, as a scalar tensor has it too.
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    size_t rank = 0;
};

// The declared inputs (or outputs) of a session, in order.
inline std::vector<TensorInfo> declared(OrtSession *session, bool outputs) {
    const OrtApi *api = ort();
    OrtAllocator *allocator = nullptr;
    std::vector<TensorInfo> result;
    if (!status_message(api->GetAllocatorWithDefaultOptions(&allocator)).empty())
        return result;
    size_t count = 0;
    std::string msg = status_message(outputs ? api->SessionGetOutputCount(session, &count)
                                             : api->SessionGetInputCount(session, &count));
    // The first failing call ends the loop through msg, and the check after the loop turns it into
    // a test failure that still lets the partial list be returned.
    for (size_t i = 0; msg.empty() && i < count; i++) {
        TensorInfo info;
        char *name = nullptr;
        msg = status_message(outputs ? api->SessionGetOutputName(session, i, allocator, &name)
                                     : api->SessionGetInputName(session, i, allocator, &name));
        if (!msg.empty())
            break;
        info.name = name;
        // ORT allocated the name with this allocator, so it must be freed by the same one, after
        // the copy into info.name.
        allocator->Free(allocator, name);
        OrtTypeInfo *raw_type = nullptr;
        msg = status_message(outputs ? api->SessionGetOutputTypeInfo(session, i, &raw_type)
                                     : api->SessionGetInputTypeInfo(session, i, &raw_type));
        OrtPtr<OrtTypeInfo> type(raw_type);
        // Points into `type` and is not released separately. The cast succeeds with null for a
        // non-tensor, hence the null check below.
        const OrtTensorTypeAndShapeInfo *tensor = nullptr;
        if (msg.empty())
            msg = status_message(api->CastTypeInfoToTensorInfo(type.get(), &tensor));
        if (msg.empty() && tensor != nullptr) {
            msg = status_message(api->GetTensorElementType(tensor, &info.type));
            if (msg.empty())
                msg = status_message(api->GetDimensionsCount(tensor, &info.rank));
        }
        result.push_back(info);
    }
    EXPECT_EQ(msg, "");
    return result;
}

// What one run is fed; by default seven ids (start, pads, two phonemes, end) and the
// default scales, with no speaker.
// A tensor as the runtime holds it: its element type, shape, element count and data.
struct Tensor {
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::vector<int64_t> shape;
    size_t count = 0;
    void *data = nullptr;
};

// Reads value into *tensor; "" or the runtime's message.
inline std::string read_tensor(OrtValue *value, Tensor *tensor) {
    const OrtApi *api = ort();
    OrtTensorTypeAndShapeInfo *raw_info = nullptr;
    std::string error = status_message(api->GetTensorTypeAndShape(value, &raw_info));
    OrtPtr<OrtTensorTypeAndShapeInfo> info(raw_info);
    size_t rank = 0;
    if (error.empty())
        error = status_message(api->GetTensorElementType(info.get(), &tensor->type));
    if (error.empty())
        error = status_message(api->GetDimensionsCount(info.get(), &rank));
    if (error.empty()) {
        tensor->shape.resize(rank);
        error = status_message(api->GetDimensions(info.get(), tensor->shape.data(), rank));
    }
    if (error.empty())
        error = status_message(api->GetTensorShapeElementCount(info.get(), &tensor->count));
    if (error.empty())
        error = status_message(api->GetTensorMutableData(value, &tensor->data));
    return error;
}

// What one run is fed; by default seven ids (start, pads, two phonemes, end) and the
// default scales, with no speaker.
struct Feed {
    std::vector<int64_t> ids{1, 0, 10, 0, 11, 0, 2};
    float scales[3] = {0.667f, 1.0f, 0.8f};
    std::optional<int64_t> sid;
};

struct Output {
    std::string error;  // empty when the run succeeded
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::vector<int64_t> shape;
    // Empty on an error, but also after a successful run whose output has no elements.
    std::vector<double> values;  // every element, whatever the element type
};

// Feeds "input", "input_lengths", "scales" and, when given, "sid", and reads "output".
inline Output run(OrtSession *session, Feed feed) {
    const OrtApi *api = ort();
    Output out;
    OrtMemoryInfo *raw_memory = nullptr;
    out.error = status_message(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_memory));
    OrtPtr<OrtMemoryInfo> memory(raw_memory);
    if (!out.error.empty())
        return out;

    int64_t length = static_cast<int64_t>(feed.ids.size());
    int64_t sid = feed.sid.value_or(0);
    const int64_t ids_shape[] = {1, length};
    const int64_t one[] = {1};
    const int64_t three[] = {3};
    struct Input {
        const char *name;
        void *data;
        size_t bytes;
        const int64_t *shape;
        size_t rank;
        ONNXTensorElementDataType type;
    } inputs[] = {
        {"input", feed.ids.data(), feed.ids.size() * sizeof(int64_t), ids_shape, 2,
         ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64},
        {"input_lengths", &length, sizeof length, one, 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64},
        {"scales", feed.scales, sizeof feed.scales, three, 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT},
        {"sid", &sid, sizeof sid, one, 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64},
    };
    size_t count = feed.sid ? 4 : 3;
    std::vector<OrtPtr<OrtValue>> values;
    std::vector<const OrtValue *> raw_values;
    std::vector<const char *> names;
    for (size_t i = 0; i < count; i++) {
        OrtValue *value = nullptr;
        out.error = status_message(api->CreateTensorWithDataAsOrtValue(
            memory.get(), inputs[i].data, inputs[i].bytes, inputs[i].shape, inputs[i].rank,
            inputs[i].type, &value));
        values.emplace_back(value);
        if (!out.error.empty())
            return out;
        raw_values.push_back(value);
        names.push_back(inputs[i].name);
    }

    const char *output_names[] = {"output"};
    OrtValue *raw_output = nullptr;
    out.error = status_message(api->Run(session, nullptr, names.data(), raw_values.data(), count,
                                        output_names, 1, &raw_output));
    OrtPtr<OrtValue> output(raw_output);
    if (!out.error.empty())
        return out;

    Tensor tensor;
    out.error = read_tensor(output.get(), &tensor);
    out.type = tensor.type;
    out.shape = tensor.shape;
    const size_t elements = tensor.count;
    void *data = tensor.data;
    if (!out.error.empty() || elements == 0)
        return out;
    for (size_t i = 0; i < elements; i++) {
        switch (out.type) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: out.values.push_back(static_cast<float *>(data)[i]); break;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: out.values.push_back(static_cast<double *>(data)[i]); break;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: out.values.push_back(static_cast<int16_t *>(data)[i]); break;
        default: out.error = "unexpected output element type"; return out;
        }
    }
    return out;
}

} // namespace ort_util

#endif
