// Phonemizer: eSpeak NG lifecycle and text to IPA code points.
#ifndef BRIMLARK_PHONEMIZE_H
#define BRIMLARK_PHONEMIZE_H

#include "brimlark.h"

#endif
