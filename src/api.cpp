// SPDX-License-Identifier: GPL-3.0-or-later
// The object interface's entry points: argument checks, parameters, and the conversion of
// each piece of speech to 16-bit samples for the host.
#include "audio.h"
#include "speech_edges.h"
#include "text/normalize.h"
#include "log.h"
#include "phonemize.h"
#include "synth.h"
#include "utf8.h"
#include "voice.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr float kDefaultSentenceSilence = 0.2f;
constexpr float kMaxSentenceSilence = 60.0f; // seconds
constexpr float kDefaultPeakLevel = -1.0f; // dBFS: resamplers and codecs keep headroom
constexpr float kMinPeakLevel = -60.0f;

// Logs one line and hands the status straight back, so that an argument check can report and
// return in a single statement. The format must hold exactly one %s, filled by what; messages with
// numbers call log_error directly.
int fail(int status, const char *fmt, const char *what) {
    log_error(fmt, what);
    return status;
}

// What a call's parameters come to for one voice: the synthesis request, the silence
// between sentences in samples and the normalisation.
struct resolved_params {
    synth_request request;
    size_t silence = 0;        // between sentences
    size_t clause_silence = 0; // between clauses, for voices that do not pause themselves
    bool peak = true;
    float level = 1.0f;        // the peak's share of full scale
    size_t margin = 0;         // samples of silence kept at a piece's edges
    int32_t sample_rate = 0;
    size_t fade = 0;
};

// Tells a value the host chose from the "use the voice's own" marker. -1 is not given and 0 is
// given; NaN compares false with everything, so it passes as given and then fails the isfinite
// checks in resolve().
bool scale_given(float value) { return !(value < 0.0f); } // NaN counts as given, and is refused

int resolve(const brimlark_voice &voice, const brimlark_synth_params *given, const char *caller,
            resolved_params *out) {
    const brimlark_synth_params p = given != nullptr ? *given : brimlark_synth_default_params();
    const voice_config &cfg = voice.config;
    out->request.scales[0] = scale_given(p.noise_scale) ? p.noise_scale : cfg.noise_scale;
    out->request.scales[1] = scale_given(p.length_scale) ? p.length_scale : cfg.length_scale;
    out->request.scales[2] = scale_given(p.noise_w) ? p.noise_w : cfg.noise_w;
    if (!std::isfinite(out->request.scales[0]) || !std::isfinite(out->request.scales[2])) {
        log_error("%s: the noise scale and noise width must be finite numbers", caller);
        return BRIMLARK_ERR_ARGUMENT;
    }
    if (!(out->request.scales[1] > 0.0f) || !std::isfinite(out->request.scales[1])) {
        log_error("%s: the length scale must be a number above 0, not %g", caller,
                  static_cast<double>(out->request.scales[1]));
        return BRIMLARK_ERR_ARGUMENT;
    }

    // A count of 1 beside a model that takes a speaker says nothing: the model decides.
    const bool counted = voice.metadata.num_speakers > 1 || !voice.metadata.speakers.empty();
    if (p.speaker == BRIMLARK_SPEAKER_DEFAULT) {
        out->request.sid = voice.has_sid ? 0 : -1;
    } else if (p.speaker < 0) {
        log_error("%s: speaker %d is not a speaker number", caller, static_cast<int>(p.speaker));
        return BRIMLARK_ERR_ARGUMENT;
    } else if (!voice.has_sid) {
        if (p.speaker != 0) {
            log_error("%s: the voice has one speaker; there is no speaker %d", caller,
                      static_cast<int>(p.speaker));
            return BRIMLARK_ERR_ARGUMENT;
        }
        out->request.sid = -1;
    } else if (counted && p.speaker >= voice.num_speakers) {
        log_error("%s: the voice has speakers 0 to %d; there is no speaker %d", caller,
                  static_cast<int>(voice.num_speakers - 1), static_cast<int>(p.speaker));
        return BRIMLARK_ERR_ARGUMENT;
    } else {
        out->request.sid = p.speaker;
    }

    if (!(p.sentence_silence >= 0.0f) || p.sentence_silence > kMaxSentenceSilence) {
        log_error("%s: sentence silence must be 0 to %g seconds, not %g", caller,
                  static_cast<double>(kMaxSentenceSilence), static_cast<double>(p.sentence_silence));
        return BRIMLARK_ERR_ARGUMENT;
    }
    out->silence = static_cast<size_t>(
        std::lround(static_cast<double>(p.sentence_silence) * cfg.sample_rate));
    if (p.normalize != BRIMLARK_NORMALIZE_PEAK && p.normalize != BRIMLARK_NORMALIZE_OFF) {
        log_error("%s: unknown normalisation %d", caller, static_cast<int>(p.normalize));
        return BRIMLARK_ERR_ARGUMENT;
    }
    out->peak = p.normalize == BRIMLARK_NORMALIZE_PEAK;
    if (!(p.peak_level >= kMinPeakLevel && p.peak_level <= 0.0f)) {
        log_error("%s: the peak level must be %g to 0 dBFS, not %g", caller,
                  static_cast<double>(kMinPeakLevel), static_cast<double>(p.peak_level));
        return BRIMLARK_ERR_ARGUMENT;
    }
    out->level = std::pow(10.0f, p.peak_level / 20.0f);
    const float clause = p.clause_silence;
    if (!(clause >= 0.0f) || clause > kMaxSentenceSilence) {
        log_error("%s: clause silence must be 0 to %g seconds, not %g", caller,
                  static_cast<double>(kMaxSentenceSilence), static_cast<double>(p.clause_silence));
        return BRIMLARK_ERR_ARGUMENT;
    }
    out->request.front_end = true;
    out->request.emoji_names = p.emoji_names != 0;
    if (!voice.punctuation_ids && clause > 0.0f) {
        out->request.clause_pieces = true;
        out->clause_silence = static_cast<size_t>(std::lround(static_cast<double>(clause) * cfg.sample_rate));
    }
    if (p.text_format != BRIMLARK_TEXT_PLAIN && p.text_format != BRIMLARK_TEXT_SSML) {
        log_error("%s: unknown text format %d", caller, static_cast<int>(p.text_format));
        return BRIMLARK_ERR_ARGUMENT;
    }
    out->request.ssml = p.text_format == BRIMLARK_TEXT_SSML;
    out->sample_rate = cfg.sample_rate;
    out->margin = static_cast<size_t>(std::lround(EDGES_MARGIN_SECONDS * cfg.sample_rate));
    out->fade = static_cast<size_t>(std::lround(EDGES_FADE_SECONDS * cfg.sample_rate));
    return BRIMLARK_OK;
}

// Turns the model's pieces into what the host gets: the edges trimmed to their margins and
// faded, the pause before each piece such that margins and silence make the pause asked
// for, the gain to 16 bits, and its words and marks where they fall in what is kept.
class piece_shaper {
  public:
    explicit piece_shaper(const resolved_params &params) : params_(params) {}

    struct shaped {
        size_t silence;       // zero samples before the piece
        const float *samples; // the piece itself, valid until the next call
        size_t count;
        float gain;
        const brimlark_word *words; // in the chunk of silence + count samples
        size_t word_count;
        const brimlark_mark *marks;
        size_t mark_count;
        bool estimated;
    };

    shaped shape(const synth_piece &piece) {
        const edges_span span = piece.count > 0 ? edges_find(piece.samples, piece.count, params_.margin)
                                                : edges_span{0, 0, 0, 0};
        buffer_.assign(piece.samples + span.begin, piece.samples + span.end);
        edges_fade_out(buffer_.data(), buffer_.size(), params_.fade);
        size_t pause = static_cast<size_t>(std::lround(piece.pause * params_.sample_rate));
        size_t silence = pause;
        if (piece.samples == nullptr) {
            // The end of an SSML text: its break alone, as no sentence follows.
            silence = pause > previous_tail_ ? pause - previous_tail_ : 0;
        } else if (!first_) {
            pause += previous_end_ == SYNTH_END_SENTENCE ? params_.silence
                     : previous_end_ == SYNTH_END_CLAUSE ? params_.clause_silence
                                                         : 0;
            const size_t margins = previous_tail_ + span.head;
            silence = pause > margins ? pause - margins : 0;
        }
        if (piece.samples != nullptr) { // not the silence that ends an SSML text
            first_ = false;
            previous_end_ = piece.end;
            previous_tail_ = span.tail;
        }
        float gain = params_.peak ? pcm_peak_gain(buffer_.data(), buffer_.size()) * params_.level
                                  : 32767.0f;
        if (piece.gain != 1.0f) {
            gain *= piece.gain;
            if (params_.peak) // louder, but never past full scale
                gain = std::min(gain, pcm_peak_gain(buffer_.data(), buffer_.size()));
        }
        place(piece, span, silence);
        return {silence,        buffer_.data(), buffer_.size(), gain,      words_.data(),
                words_.size(),  marks_.data(),  marks_.size(),  piece.estimated};
    }

  private:
    // Words and marks from the model's samples to the chunk's: shifted past the cut edge
    // and the silence, or, when estimated, spread over the sound that is kept.
    void place(const synth_piece &piece, const edges_span &span, size_t silence) {
        const size_t kept = buffer_.size();
        const size_t sound_begin = span.head;
        const size_t sound_end = kept > span.tail ? kept - span.tail : kept;
        const size_t sound = sound_end > sound_begin ? sound_end - sound_begin : 0;
        auto where = [&](size_t sample) -> size_t {
            if (piece.estimated) {
                const double share = piece.count > 0 ? static_cast<double>(sample) / static_cast<double>(piece.count) : 0.0;
                return silence + sound_begin + static_cast<size_t>(std::lround(share * static_cast<double>(sound)));
            }
            const size_t in = sample > span.begin ? sample - span.begin : 0;
            return silence + std::min(in, kept);
        };
        words_.clear();
        for (size_t i = 0; i < piece.word_count; ++i) {
            const synth_word &w = piece.words[i];
            size_t at = std::max(where(w.sample), silence);
            if (!words_.empty())
                at = std::max(at, words_.back().sample_offset);
            words_.push_back({w.text_offset, w.text_length, at, 0});
        }
        const size_t end = silence + sound_end;
        for (size_t i = 0; i < words_.size(); ++i) {
            const size_t next = i + 1 < words_.size() ? words_[i + 1].sample_offset : std::max(end, words_[i].sample_offset);
            words_[i].sample_count = next - words_[i].sample_offset;
        }
        marks_.clear();
        for (size_t i = 0; i < piece.mark_count; ++i) {
            const synth_mark &m = piece.marks[i];
            const size_t at = m.place == SYNTH_MARK_START ? 0
                              : m.place == SYNTH_MARK_END ? silence + kept
                                                          : std::max(where(m.sample), silence);
            marks_.push_back({m.name, at});
        }
    }

    const resolved_params &params_;
    std::vector<float> buffer_;
    std::vector<brimlark_word> words_;
    std::vector<brimlark_mark> marks_;
    bool first_ = true;
    synth_end previous_end_ = SYNTH_END_SENTENCE;
    size_t previous_tail_ = 0;
};

// Returns a new copy of s for the host, or null when out of memory.
char *host_string(const std::string &s) {
    // malloc rather than new, because the host releases the string with brimlark_free, which calls
    // free. The extra byte holds the terminating NUL.
    char *copy = static_cast<char *>(std::malloc(s.size() + 1));
    if (copy != nullptr)
        std::memcpy(copy, s.c_str(), s.size() + 1);
    return copy;
}

// Encodes one code point and appends only the bytes used: U+0259 (ə) adds two, an ASCII letter
// one.
void append_utf8(std::string &out, int32_t cp) {
    char bytes[UTF8_MAX_BYTES];
    out.append(bytes, static_cast<size_t>(utf8_encode(static_cast<uint32_t>(cp), bytes)));
}

// Runs of phonemes as one UTF-8 text, a space between runs, as the phonemize calls give them.
struct phoneme_text {
    std::string text;
    int add(const int32_t *phonemes, size_t count) {
        if (!text.empty())
            text += ' ';
        for (size_t i = 0; i < count; ++i)
            append_utf8(text, phonemes[i]);
        return 0;
    }
};

int phonemes_as_text(const brimlark_voice *voice, const char *espeak_voice, const char *text,
                     char **ipa) {
    phoneme_text result;
    const int status = synth_phonemes(voice, espeak_voice, text, std::strlen(text), true,
                                      [&](const int32_t *phonemes, size_t count) {
                                          return result.add(phonemes, count);
                                      });
    if (status != BRIMLARK_OK)
        return status;
    *ipa = host_string(result.text);
    if (*ipa == nullptr)
        return fail(BRIMLARK_ERR_NO_MEMORY, "Out of memory for the phonemes of %s", "a text");
    return BRIMLARK_OK;
}

// Runs the body of an entry point: no exception crosses into the host.
template <typename Fn> int guarded(const char *caller, Fn &&body) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        log_error("%s: out of memory", caller);
        return BRIMLARK_ERR_NO_MEMORY;
    } catch (...) {
        log_error("%s: unexpected internal failure", caller);
        return BRIMLARK_ERR_ARGUMENT;
    }
}

} // namespace

// Returns string literals, so the result needs no release and stays valid; a number outside the
// enum gets the default text instead of a null pointer.
const char *brimlark_status_string(int status) {
    switch (status) {
    case BRIMLARK_OK:
        return "ok";
    case BRIMLARK_ERR_ARGUMENT:
        return "invalid argument";
    case BRIMLARK_ERR_NO_MEMORY:
        return "out of memory";
    case BRIMLARK_ERR_IO:
        return "input/output error";
    case BRIMLARK_ERR_CONFIG:
        return "unusable voice configuration";
    case BRIMLARK_ERR_PHONEMIZER:
        return "phonemizer failure";
    case BRIMLARK_ERR_INFERENCE:
        return "inference failure";
    case BRIMLARK_CANCELLED:
        return "cancelled";
    default:
        return "unknown status";
    }
}

// The macro is fixed when the library is built, so a host can compare it with the BRIMLARK_VERSION
// of the header it was compiled against.
const char *brimlark_version(void) { return BRIMLARK_VERSION; }

const char *brimlark_dependency_versions(void) {
    static std::once_flag once;
    static char line[128];
    // The line is built by the first caller while others wait, and is only read afterwards, so
    // every thread can share the static buffer without a lock.
    std::call_once(once, [] {
        std::snprintf(line, sizeof line, "ONNX Runtime %s, eSpeak NG %s",
                      OrtGetApiBase()->GetVersionString(), phonemize_espeak_version());
    });
    return line;
}

brimlark_voice_params brimlark_voice_default_params(void) {
    brimlark_voice_params p;
    p.config_path = nullptr;
    p.espeak_data_path = nullptr;
    p.inference_threads = 1;
    p.optimize_graph = 1;
    p.spin_threads = 0;
    p.lexicon_path = nullptr;
    return p;
}

brimlark_voice *brimlark_voice_load(const char *model_path, const brimlark_voice_params *params) {
    log_clear_last_error();
    if (model_path == nullptr) {
        fail(BRIMLARK_ERR_ARGUMENT, "%s: no model path given", "brimlark_voice_load");
        return nullptr;
    }
    // The model first: without it, the configuration beside it is most likely missing too,
    // and "cannot open config" would name the wrong file.
    if (std::FILE *model = std::fopen(model_path, "rbe"); model != nullptr) {
        std::fclose(model);
    } else {
        log_error("brimlark_voice_load: cannot open the model %s: %s", model_path,
                  std::strerror(errno));
        return nullptr;
    }
    const brimlark_voice_params p = params != nullptr ? *params : brimlark_voice_default_params();
    if (p.inference_threads < 0) {
        log_error("brimlark_voice_load: inference threads must be 0 or more, not %d",
                  static_cast<int>(p.inference_threads));
        return nullptr;
    }
    voice_load_options opt;
    opt.config_path = p.config_path;
    opt.espeak_data_path = p.espeak_data_path;
    opt.threads = p.inference_threads;
    opt.optimize = p.optimize_graph != 0;
    opt.spin = p.spin_threads != 0;
    opt.lexicon_path = p.lexicon_path;
    int status = BRIMLARK_OK;
    try {
        return voice_load(model_path, opt, &status).release();
    } catch (const std::bad_alloc &) {
        log_error("brimlark_voice_load: out of memory");
        return nullptr;
    }
}

void brimlark_voice_free(brimlark_voice *voice) { delete voice; }

int brimlark_voice_get_info(const brimlark_voice *voice, brimlark_voice_info *info) {
    log_clear_last_error();
    if (voice == nullptr || info == nullptr)
        return fail(BRIMLARK_ERR_ARGUMENT, "%s: no voice or no record given",
                    "brimlark_voice_get_info");
    // The two strings are borrowed from the voice, not copied, so the record must not be used for
    // them after brimlark_voice_free.
    info->sample_rate = voice->config.sample_rate;
    info->num_speakers = voice->num_speakers;
    info->has_speaker_input = voice->has_sid ? 1 : 0;
    info->espeak_voice = voice->config.voice;
    info->language = voice->language.c_str();
    info->noise_scale = voice->config.noise_scale;
    info->length_scale = voice->config.length_scale;
    info->noise_w = voice->config.noise_w;
    return BRIMLARK_OK;
}

// A number outside the table and an entry with an empty name both give null, so a host can tell an
// unnamed speaker from a named one.
const char *brimlark_voice_speaker_name(const brimlark_voice *voice, int32_t speaker) {
    if (voice == nullptr || speaker < 0 ||
        static_cast<size_t>(speaker) >= voice->speaker_names.size() ||
        voice->speaker_names[static_cast<size_t>(speaker)].empty())
        return nullptr;
    return voice->speaker_names[static_cast<size_t>(speaker)].c_str();
}

int32_t brimlark_voice_speaker_id(const brimlark_voice *voice, const char *name) {
    if (voice == nullptr || name == nullptr)
        return -1;
    // A linear search in which the first entry with a matching name and a usable number wins.
    // Numbers that are negative or do not fit 32 bits are skipped, so the cast loses nothing and
    // -1 can only mean "not found".
    for (const auto &speaker : voice->metadata.speakers)
        if (speaker.first == name && speaker.second >= 0 && speaker.second <= INT32_MAX)
            return static_cast<int32_t>(speaker.second);
    return -1;
}

brimlark_synth_params brimlark_synth_default_params(void) {
    brimlark_synth_params p;
    p.speaker = BRIMLARK_SPEAKER_DEFAULT;
    p.length_scale = -1.0f;
    p.noise_scale = -1.0f;
    p.noise_w = -1.0f;
    p.sentence_silence = kDefaultSentenceSilence;
    p.normalize = BRIMLARK_NORMALIZE_PEAK;
    p.clause_silence = 0.0f;
    p.peak_level = kDefaultPeakLevel;
    p.emoji_names = 0;
    p.text_format = BRIMLARK_TEXT_PLAIN;
    return p;
}

int brimlark_synthesize(brimlark_voice *voice, const char *text,
                        const brimlark_synth_params *params, brimlark_chunk_callback on_chunk,
                        void *user) {
    return guarded("brimlark_synthesize", [&]() -> int {
        log_clear_last_error();
        if (voice == nullptr || text == nullptr || on_chunk == nullptr)
            return fail(BRIMLARK_ERR_ARGUMENT, "%s: a voice, a text and a callback are required",
                        "brimlark_synthesize");
        resolved_params rp;
        int status = resolve(*voice, params, "brimlark_synthesize", &rp);
        if (status != BRIMLARK_OK)
            return status;

        std::vector<int16_t> samples;
        int32_t index = 0;
        uint64_t stream_offset = 0;
        piece_shaper shaper(rp);
        status = synth_run(*voice, text, std::strlen(text), rp.request, [&](const synth_piece &piece) {
            const piece_shaper::shaped out = shaper.shape(piece);
            const size_t silence = out.silence;
            samples.assign(silence + out.count, 0);
            pcm_to_int16(out.samples, out.count, out.gain, samples.data() + silence);
            brimlark_chunk chunk;
            chunk.samples = samples.data();
            chunk.sample_count = samples.size();
            chunk.silence_count = silence;
            chunk.sample_rate = voice->config.sample_rate;
            chunk.index = index++;
            chunk.text_offset = piece.text_offset;
            chunk.text_length = piece.text_length;
            chunk.stream_offset = stream_offset;
            chunk.words = out.word_count > 0 ? out.words : nullptr;
            chunk.word_count = out.word_count;
            chunk.marks = out.mark_count > 0 ? out.marks : nullptr;
            chunk.mark_count = out.mark_count;
            chunk.timings_estimated = out.estimated ? 1 : 0;
            stream_offset += chunk.sample_count;
            return on_chunk(&chunk, user);
        });
        if (status == BRIMLARK_CANCELLED)
            log_set_last_error("brimlark_synthesize: cancelled by the callback after %d chunks",
                               static_cast<int>(index));
        return status;
    });
}

int brimlark_synthesize_to_buffer(brimlark_voice *voice, const char *text,
                                  const brimlark_synth_params *params, int16_t **samples,
                                  size_t *count) {
    return guarded("brimlark_synthesize_to_buffer", [&]() -> int {
        log_clear_last_error();
        if (samples != nullptr)
            *samples = nullptr;
        if (count != nullptr)
            *count = 0;
        if (voice == nullptr || text == nullptr || samples == nullptr || count == nullptr)
            return fail(BRIMLARK_ERR_ARGUMENT, "%s: a voice, a text and both outputs are required",
                        "brimlark_synthesize_to_buffer");
        resolved_params rp;
        int status = resolve(*voice, params, "brimlark_synthesize_to_buffer", &rp);
        if (status != BRIMLARK_OK)
            return status;

        struct host_buffer {
            int16_t *data = nullptr;
            size_t size = 0;
            size_t capacity = 0;
            ~host_buffer() { std::free(data); }
            bool grow(size_t extra) {
                if (size + extra <= capacity)
                    return true;
                size_t wanted = capacity > 0 ? capacity : 1 << 16;
                while (wanted < size + extra)
                    wanted *= 2;
                void *bigger = std::realloc(data, wanted * sizeof(int16_t));
                if (bigger == nullptr)
                    return false;
                data = static_cast<int16_t *>(bigger);
                capacity = wanted;
                return true;
            }
        } buffer;
        piece_shaper shaper(rp);
        status = synth_run(*voice, text, std::strlen(text), rp.request, [&](const synth_piece &piece) {
            const piece_shaper::shaped out = shaper.shape(piece);
            const size_t silence = out.silence;
            if (!buffer.grow(silence + out.count)) {
                log_error("Out of memory for %zu samples", buffer.size + silence + out.count);
                return 1;
            }
            if (silence + out.count == 0)
                return 0; // nothing to add (and no buffer yet, for a voice that makes no samples)
            std::memset(buffer.data + buffer.size, 0, silence * sizeof(int16_t));
            pcm_to_int16(out.samples, out.count, out.gain, buffer.data + buffer.size + silence);
            buffer.size += silence + out.count;
            return 0;
        });
        if (status == BRIMLARK_CANCELLED)
            return BRIMLARK_ERR_NO_MEMORY; // the only reason the sink stops
        if (status != BRIMLARK_OK)
            return status;
        if (buffer.data == nullptr) {
            buffer.data = static_cast<int16_t *>(std::malloc(sizeof(int16_t)));
            if (buffer.data == nullptr)
                return fail(BRIMLARK_ERR_NO_MEMORY, "Out of memory for %s", "an empty buffer");
        }
        *samples = buffer.data;
        *count = buffer.size;
        buffer.data = nullptr;
        return BRIMLARK_OK;
    });
}

int brimlark_synthesize_to_wav(brimlark_voice *voice, const char *text, const char *path,
                               const brimlark_synth_params *params) {
    return guarded("brimlark_synthesize_to_wav", [&]() -> int {
        log_clear_last_error();
        if (voice == nullptr || text == nullptr || path == nullptr)
            return fail(BRIMLARK_ERR_ARGUMENT, "%s: a voice, a text and a path are required",
                        "brimlark_synthesize_to_wav");
        resolved_params rp;
        int status = resolve(*voice, params, "brimlark_synthesize_to_wav", &rp);
        if (status != BRIMLARK_OK)
            return status;
        std::unique_ptr<wav_writer> writer =
            wav_writer::open(path, voice->config.sample_rate, WAV_UNKNOWN_COUNT);
        if (!writer)
            return BRIMLARK_ERR_IO;

        constexpr size_t kZeros = 1 << 15; // 1.5 s at 22050 Hz: a pause in one write
    static const int16_t zeros[kZeros] = {};
        bool write_failed = false;
        piece_shaper shaper(rp);
        status = synth_run(*voice, text, std::strlen(text), rp.request, [&](const synth_piece &piece) {
            const piece_shaper::shaped out = shaper.shape(piece);
            size_t silence = out.silence;
            while (silence > 0) {
                const size_t n = silence < kZeros ? silence : kZeros;
                if (writer->write(zeros, n) != 0) {
                    write_failed = true;
                    return 1;
                }
                silence -= n;
            }
            if (writer->write_scaled(out.samples, out.count, out.gain) != 0) {
                write_failed = true;
                return 1;
            }
            return 0;
        });
        if (write_failed)
            return BRIMLARK_ERR_IO;
        if (status != BRIMLARK_OK)
            return status;
        return writer->finish() == 0 ? BRIMLARK_OK : BRIMLARK_ERR_IO;
    });
}

int brimlark_voice_phonemize(brimlark_voice *voice, const char *text, char **ipa) {
    return guarded("brimlark_voice_phonemize", [&]() -> int {
        log_clear_last_error();
        if (ipa != nullptr)
            *ipa = nullptr;
        if (voice == nullptr || text == nullptr || ipa == nullptr)
            return fail(BRIMLARK_ERR_ARGUMENT, "%s: a voice, a text and an output are required",
                        "brimlark_voice_phonemize");
        return phonemes_as_text(voice, voice->config.voice, text, ipa);
    });
}

int brimlark_voice_phonemize_with_params(brimlark_voice *voice, const char *text,
                                         const brimlark_synth_params *params, char **ipa) {
    const char *caller = "brimlark_voice_phonemize_with_params";
    return guarded(caller, [&]() -> int {
        log_clear_last_error();
        if (ipa != nullptr)
            *ipa = nullptr;
        if (voice == nullptr || text == nullptr || ipa == nullptr)
            return fail(BRIMLARK_ERR_ARGUMENT, "%s: a voice, a text and an output are required", caller);
        resolved_params rp;
        const int status = resolve(*voice, params, caller, &rp);
        if (status != BRIMLARK_OK)
            return status;
        if (!rp.request.ssml && !rp.request.clause_pieces)
            return phonemes_as_text(voice, voice->config.voice, text, ipa);
        phoneme_text result;
        const int read = synth_piece_phonemes(*voice, text, std::strlen(text), rp.request,
                                              [&](const int32_t *phonemes, size_t count) {
                                                  return result.add(phonemes, count);
                                              });
        if (read != BRIMLARK_OK)
            return read;
        *ipa = host_string(result.text);
        return *ipa != nullptr ? BRIMLARK_OK : fail(BRIMLARK_ERR_NO_MEMORY, "Out of memory for %s", "the phonemes");
    });
}

int brimlark_phonemize(const char *espeak_voice, const char *text, char **ipa) {
    return guarded("brimlark_phonemize", [&]() -> int {
        log_clear_last_error();
        if (ipa != nullptr)
            *ipa = nullptr;
        if (espeak_voice == nullptr || text == nullptr || ipa == nullptr)
            return fail(BRIMLARK_ERR_ARGUMENT, "%s: a voice name, a text and an output are required",
                        "brimlark_phonemize");
        if (phonemize_acquire(nullptr, true) != 0)
            return BRIMLARK_ERR_PHONEMIZER;
        const int status = phonemes_as_text(nullptr, espeak_voice, text, ipa);
        phonemize_release();
        return status;
    });
}

namespace {

int ids_of_text(brimlark_voice *voice, const char *text, const brimlark_synth_params *params,
                int64_t **ids, size_t *count, const char *caller) {
    return guarded(caller, [&]() -> int {
        log_clear_last_error();
        if (ids != nullptr)
            *ids = nullptr;
        if (count != nullptr)
            *count = 0;
        if (voice == nullptr || text == nullptr || ids == nullptr || count == nullptr)
            return fail(BRIMLARK_ERR_ARGUMENT, "%s: a voice, a text and both outputs are required", caller);
        std::vector<int64_t> all;
        resolved_params rp;
        int status = resolve(*voice, params, caller, &rp);
        if (status != BRIMLARK_OK)
            return status;
        status = synth_ids(*voice, text, std::strlen(text), rp.request, [&](const int64_t *piece, size_t n) {
            all.insert(all.end(), piece, piece + n);
            return 0;
        });
        if (status != BRIMLARK_OK)
            return status;
        int64_t *copy = static_cast<int64_t *>(std::malloc((all.size() + 1) * sizeof(int64_t)));
        if (copy == nullptr)
            return fail(BRIMLARK_ERR_NO_MEMORY, "Out of memory for %s", "the ids");
        if (!all.empty())
            std::memcpy(copy, all.data(), all.size() * sizeof(int64_t));
        *ids = copy;
        *count = all.size();
        return BRIMLARK_OK;
    });
}

} // namespace

int brimlark_voice_text_to_ids_with_params(brimlark_voice *voice, const char *text,
                                           const brimlark_synth_params *params, int64_t **ids,
                                           size_t *count) {
    return ids_of_text(voice, text, params, ids, count, "brimlark_voice_text_to_ids_with_params");
}

int brimlark_voice_text_to_ids(brimlark_voice *voice, const char *text, int64_t **ids,
                               size_t *count) {
    return ids_of_text(voice, text, nullptr, ids, count, "brimlark_voice_text_to_ids");
}

namespace {

int normalize_for_host(const brimlark_voice *voice, const char *language, const char *text,
                       char **normalized, char **lexicon_used, const char *caller) {
    const size_t length = std::strlen(text);
    const size_t bad = utf8_invalid_at(text, length);
    if (bad < length) {
        log_error("%s: invalid UTF-8 at byte %zu of the text", caller, bad);
        return BRIMLARK_ERR_ARGUMENT;
    }
    text_normalized out;
    text_normalize(language, text, length, {}, voice != nullptr ? &voice->lexicon : nullptr, &out);
    std::string used;
    for (const std::string &entry : out.lexicon_used)
        used += entry + "\n";
    char *text_copy = host_string(out.text);
    char *used_copy = lexicon_used != nullptr ? host_string(used) : nullptr;
    if (text_copy == nullptr || (lexicon_used != nullptr && used_copy == nullptr)) {
        std::free(text_copy);
        std::free(used_copy);
        return fail(BRIMLARK_ERR_NO_MEMORY, "%s: out of memory", caller);
    }
    *normalized = text_copy;
    if (lexicon_used != nullptr)
        *lexicon_used = used_copy;
    return BRIMLARK_OK;
}

} // namespace

int brimlark_normalize_text(const char *text, const char *language, char **normalized) {
    return guarded("brimlark_normalize_text", [&]() -> int {
        log_clear_last_error();
        if (normalized != nullptr)
            *normalized = nullptr;
        if (text == nullptr || language == nullptr || normalized == nullptr)
            return fail(BRIMLARK_ERR_ARGUMENT, "%s: a text, a language and an output are required",
                        "brimlark_normalize_text");
        return normalize_for_host(nullptr, language, text, normalized, nullptr,
                                  "brimlark_normalize_text");
    });
}

int brimlark_voice_normalize_text(brimlark_voice *voice, const char *text, char **normalized,
                                  char **lexicon_used) {
    return guarded("brimlark_voice_normalize_text", [&]() -> int {
        log_clear_last_error();
        if (normalized != nullptr)
            *normalized = nullptr;
        if (lexicon_used != nullptr)
            *lexicon_used = nullptr;
        if (voice == nullptr || text == nullptr || normalized == nullptr)
            return fail(BRIMLARK_ERR_ARGUMENT, "%s: a voice, a text and an output are required",
                        "brimlark_voice_normalize_text");
        return normalize_for_host(voice, voice->language.c_str(), text, normalized, lexicon_used,
                                  "brimlark_voice_normalize_text");
    });
}

// Counterpart of the malloc and realloc calls behind every array and string returned above. Going
// through the library keeps allocation and release in the same C runtime. Voices are not released
// here but with brimlark_voice_free, which runs their destructor.
void brimlark_free(void *memory) { std::free(memory); }
