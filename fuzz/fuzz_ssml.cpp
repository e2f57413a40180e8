// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer harness for SSML: any bytes parsed as a document, every run of text mapped
// inside it, and a document that parses spoken by the single test voice, with each chunk's
// words and marks inside its samples and its words inside the text.
#include "brimlark.h"
#include "text/ssml.h"

#include <cstdint>
#include <string>

namespace {

struct check {
    size_t text_size;
};

int on_chunk(const brimlark_chunk *c, void *user) {
    const size_t size = static_cast<check *>(user)->text_size;
    for (size_t i = 0; i < c->word_count; ++i) {
        const brimlark_word &w = c->words[i];
        if (w.text_offset + w.text_length > size || w.sample_offset + w.sample_count > c->sample_count ||
            (i > 0 && w.sample_offset < c->words[i - 1].sample_offset))
            __builtin_trap();
    }
    for (size_t i = 0; i < c->mark_count; ++i)
        if (c->marks[i].sample_offset > c->sample_count || c->marks[i].name == nullptr)
            __builtin_trap();
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static brimlark_voice *voice = [] {
        brimlark_set_log(nullptr, nullptr); // refusals are expected
        return brimlark_voice_load(BRIMLARK_VOICE_DIR "/single.onnx", nullptr);
    }();
    if (voice == nullptr)
        __builtin_trap();
    const std::string text(reinterpret_cast<const char *>(data), size);
    ssml_document doc;
    std::string error;
    const bool parsed = ssml_parse(text.data(), text.size(), "en-us", nullptr, &doc, &error);
    if (!parsed) {
        if (error.rfind("SSML: ", 0) != 0)
            __builtin_trap();
        return 0;
    }
    for (const ssml_item &item : doc.items) {
        if (item.settings >= doc.settings.size())
            __builtin_trap();
        if (item.kind == ssml_kind::text) {
            if (item.origin.size() != item.text.size() || item.origin_end.size() != item.text.size())
                __builtin_trap();
            for (size_t i = 0; i < item.text.size(); ++i)
                if (item.origin[i] > item.origin_end[i] || item.origin_end[i] > size)
                    __builtin_trap();
            for (const ssml_mark &m : item.marks)
                if (m.offset > item.text.size())
                    __builtin_trap();
        }
        if (item.kind == ssml_kind::phonemes && (item.begin > item.end || item.end > size))
            __builtin_trap();
    }
    if (size > 4096 || text.find('\0') != std::string::npos)
        return 0; // the C interface takes NUL-terminated text; long ones only slow the search
    brimlark_synth_params params = brimlark_synth_default_params();
    params.text_format = BRIMLARK_TEXT_SSML;
    check c{size};
    const int status = brimlark_synthesize(voice, text.c_str(), &params, on_chunk, &c);
    if (status != BRIMLARK_OK && status != BRIMLARK_ERR_PHONEMIZER)
        __builtin_trap();
    return 0;
}
