#include "tts.h"

#include <cstdio>

int tts_load_model(const char *model_path, const char *config_path,
                   const char *espeak_data_path) {
    (void)model_path;
    (void)config_path;
    (void)espeak_data_path;
    std::fputs("tts_load_model: not implemented\n", stderr);
    return -1;
}

void tts_cleanup(void) {}

int tts_to_file(const char *text, const char *output_path, int speaker_id, float speed) {
    (void)text;
    (void)output_path;
    (void)speaker_id;
    (void)speed;
    std::fputs("tts_to_file: not implemented\n", stderr);
    return -1;
}

int tts_to_file_clone(const char *, const char *, const char *) {
    std::fputs("tts_to_file_clone: not implemented (requires XTTS ONNX model)\n", stderr);
    return -1;
}

int tts_voice_convert(const char *, const char *, const char *) {
    std::fputs("tts_voice_convert: not implemented (requires FreeVC ONNX model + WavLM)\n", stderr);
    return -1;
}
