// SPDX-License-Identifier: GPL-3.0-or-later
// Phonemes to the model's id sequence.
#ifndef BRIMLARK_PHONEME_IDS_H
#define BRIMLARK_PHONEME_IDS_H

#include "brimlark.h"

#endif
