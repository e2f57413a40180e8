// SPDX-License-Identifier: GPL-3.0-or-later
// The classic functions: one process-wide voice behind one lock.

#include "audio.h"
#include "log.h"
#include "phonemize.h"
#include "synth.h"
#include "voice.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Seconds of silence between sentences when a long text is spoken piece by piece.
constexpr float kSentenceSilence = 0.2f;

// The classic functions take turns: the voice, and every call on it, is under this lock.
std::mutex g_classic_mutex;
std::unique_ptr<brimlark_voice> g_voice;

int write_samples(const char *output_path, const float *audio, size_t n, int sample_rate) {
    std::unique_ptr<int16_t[]> samples(new (std::nothrow) int16_t[n > 0 ? n : 1]);
    if (!samples) {
        log_error("Out of memory for %zu samples", n);
        return -1;
    }
    pcm_to_int16(audio, n, pcm_peak_gain(audio, n), samples.get());
    return wav_write(output_path, samples.get(), n, sample_rate);
}

void log_written(const char *output_path, size_t n, int sample_rate) {
    log_info("Wrote %s (%.2f seconds)", output_path,
             static_cast<double>(static_cast<float>(n) / static_cast<float>(sample_rate)));
}

// A text beyond one inference: spoken sentence by sentence, the pieces joined with short
// silences and normalised together, as if one inference had made them.
int speak_long_text(const brimlark_voice &voice, const char *text, const char *output_path,
                    const synth_request &request) {
    const size_t silence =
        static_cast<size_t>(kSentenceSilence * static_cast<float>(voice.config.sample_rate));
    std::vector<float> audio;
    const int status = synth_run(voice, text, std::strlen(text), request,
                                 [&](const synth_piece &piece) {
                                     if (!audio.empty())
                                         audio.insert(audio.end(), silence, 0.0f);
                                     audio.insert(audio.end(), piece.samples,
                                                  piece.samples + piece.count);
                                     return 0;
                                 });
    if (status != BRIMLARK_OK)
        return -1;
    if (write_samples(output_path, audio.data(), audio.size(), voice.config.sample_rate) != 0)
        return -1;
    log_written(output_path, audio.size(), voice.config.sample_rate);
    return 0;
}

} // namespace

int tts_load_model(const char *model_path, const char *config_path,
                   const char *espeak_data_path) {
    std::lock_guard<std::mutex> lock(g_classic_mutex);
    if (g_voice) {
        log_error("Model already loaded. Call tts_cleanup() first.");
        return -1;
    }
    if (model_path == nullptr) {
        log_error("tts_load_model: no model path given");
        return -1;
    }
    voice_load_options opt;
    opt.config_path = config_path;
    opt.espeak_data_path = espeak_data_path;
    opt.classic = true;
    int status = BRIMLARK_OK;
    g_voice = voice_load(model_path, opt, &status);
    if (!g_voice)
        return -1;
    log_info("Model loaded successfully.");
    return 0;
}

void tts_cleanup(void) {
    std::lock_guard<std::mutex> lock(g_classic_mutex);
    g_voice.reset();
    phonemize_terminate();
}

int tts_to_file(const char *text, const char *output_path, int speaker_id, float speed) {
    std::lock_guard<std::mutex> lock(g_classic_mutex);
    if (!g_voice) {
        log_error("No model loaded");
        return -1;
    }
    if (text == nullptr || output_path == nullptr) {
        log_error("tts_to_file: text and output path are required");
        return -1;
    }
    const brimlark_voice &voice = *g_voice;
    const voice_config &cfg = voice.config;
    synth_request request;
    request.scales[0] = cfg.noise_scale;
    request.scales[1] = (speed > 0.0f && speed != 1.0f) ? speed : cfg.length_scale;
    request.scales[2] = cfg.noise_w;
    request.sid = speaker_id >= 0 ? speaker_id : -1;
    request.progress = true;

    static thread_local int32_t phonemes[MAX_SYNTH_PHONEMES];
    const int phoneme_count = phonemize_text(cfg.voice, text, phonemes, MAX_SYNTH_PHONEMES);
    if (phoneme_count <= 0) {
        log_error("Phonemization failed");
        return -1;
    }
    log_info("Phonemes: %d codepoints", phoneme_count);

    static thread_local int64_t ids[MAX_SYNTH_IDS];
    const int id_count = phonemes_to_ids(phonemes, phoneme_count, &cfg, ids, MAX_SYNTH_IDS);
    if (id_count <= 0) {
        log_error("Phoneme ID conversion failed");
        return -1;
    }
    // Whatever one conversion had to cut (the text, its phonemes or their ids) is spoken
    // whole instead, sentence by sentence.
    const bool fits = std::strlen(text) <= static_cast<size_t>(PHONEMIZE_TEXT_MAX) &&
                      phoneme_count < MAX_SYNTH_PHONEMES && id_count < MAX_SYNTH_IDS;
    if (!fits) {
        log_info("Text longer than one inference: spoken sentence by sentence");
        try {
            return speak_long_text(voice, text, output_path, request);
        } catch (const std::bad_alloc &) {
            log_error("Out of memory for the audio of a long text");
            return -1;
        }
    }
    log_info("Phoneme IDs: %d", id_count);

    voice_output out;
    if (voice_infer(voice, ids, static_cast<size_t>(id_count), request.scales, request.sid, true,
                    &out) != BRIMLARK_OK)
        return -1;
    log_info("Generated %lld audio samples", static_cast<long long>(out.count));
    if (write_samples(output_path, out.samples, out.count, cfg.sample_rate) != 0)
        return -1;
    log_written(output_path, out.count, cfg.sample_rate);
    return 0;
}

int tts_to_file_clone(const char *, const char *, const char *) {
    log_error("tts_to_file_clone: not implemented (requires XTTS ONNX model)");
    return -1;
}

int tts_voice_convert(const char *, const char *, const char *) {
    log_error("tts_voice_convert: not implemented (requires FreeVC ONNX model + WavLM)");
    return -1;
}
