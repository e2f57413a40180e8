// WAV files: the mono 16-bit writer and the float reader.
#ifndef BRIMLARK_AUDIO_H
#define BRIMLARK_AUDIO_H

#include "brimlark.h"

#endif
