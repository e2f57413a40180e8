// Synthesis engine: the loaded voice and the text-to-WAV pipeline.
#ifndef BRIMLARK_TTS_H
#define BRIMLARK_TTS_H

#include "brimlark.h"

#endif
