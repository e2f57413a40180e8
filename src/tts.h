// SPDX-License-Identifier: GPL-3.0-or-later
// Synthesis engine: the loaded voice and the text-to-WAV pipeline.
#ifndef BRIMLARK_TTS_H
#define BRIMLARK_TTS_H

#include "brimlark.h"

#include <cstdint>

struct OrtApi;

// Where tts_load_model takes the ONNX Runtime's function table from: by default the
// runtime's own (OrtGetApiBase()->GetApi). The fault tests hand in a copy of that table
// with one function replaced, to make exactly that call fail; null restores the default.
// Internal: not part of the library's exported interface.
using tts_api_source = const OrtApi *(*)(uint32_t version);
void tts_set_api_source(tts_api_source source);

#endif
