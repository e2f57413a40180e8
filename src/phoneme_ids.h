// SPDX-License-Identifier: GPL-3.0-or-later
// Phonemes to the model's id sequence.
#ifndef BRIMLARK_PHONEME_IDS_H
#define BRIMLARK_PHONEME_IDS_H

#include "brimlark.h"

// lookup_phoneme_ids for a record whose counts are known to be in range (one that
// parse_model_config filled), without checking them again on every phoneme.
int phoneme_ids_of(const voice_config &cfg, int32_t codepoint, int64_t *out, int max);

#endif
