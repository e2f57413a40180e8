// Temporary: the object interface's entry points while the engine is reorganised.
#include "log.h"

#include <cstdlib>

namespace {
int not_yet() {
    log_error("not available yet");
    return BRIMLARK_ERR_ARGUMENT;
}
} // namespace

const char *brimlark_status_string(int) { return "error"; }
const char *brimlark_version(void) { return BRIMLARK_VERSION; }
// Empty rather than null, so a caller can print it unchecked.
const char *brimlark_dependency_versions(void) { return ""; }
brimlark_voice_params brimlark_voice_default_params(void) { return {nullptr, nullptr, 1, 1, 0}; }
brimlark_voice *brimlark_voice_load(const char *, const brimlark_voice_params *) {
    // The status is dropped because this call reports failure by its null result; only the log
    // line matters here.
    not_yet();
    return nullptr;
}
void brimlark_voice_free(brimlark_voice *) {}
int brimlark_voice_get_info(const brimlark_voice *, brimlark_voice_info *) { return not_yet(); }
const char *brimlark_voice_speaker_name(const brimlark_voice *, int32_t) { return nullptr; }
int32_t brimlark_voice_speaker_id(const brimlark_voice *, const char *) { return -1; }
brimlark_synth_params brimlark_synth_default_params(void) {
    // Values are matched to fields by position, so reordering the struct's fields would silently
    // change these defaults.
    return {BRIMLARK_SPEAKER_DEFAULT, -1.0f, -1.0f, -1.0f, 0.2f, BRIMLARK_NORMALIZE_PEAK};
}
int brimlark_synthesize(brimlark_voice *, const char *, const brimlark_synth_params *,
                        brimlark_chunk_callback, void *) {
    return not_yet();
}
int brimlark_synthesize_to_buffer(brimlark_voice *, const char *, const brimlark_synth_params *,
                                  int16_t **, size_t *) {
    return not_yet();
}
int brimlark_synthesize_to_wav(brimlark_voice *, const char *, const char *,
                               const brimlark_synth_params *) {
    return not_yet();
}
int brimlark_voice_phonemize(brimlark_voice *, const char *, char **) { return not_yet(); }
int brimlark_phonemize(const char *, const char *, char **) { return not_yet(); }
int brimlark_voice_text_to_ids(brimlark_voice *, const char *, int64_t **, size_t *) {
    return not_yet();
}
// Takes only memory from the malloc family; null is a no-op.
void brimlark_free(void *memory) { std::free(memory); }
