// SPDX-License-Identifier: GPL-3.0-or-later
// Playback through ALSA: the default device is PulseAudio's or PipeWire's where one runs
// (their ALSA plugins), else the sound card.
#ifndef BRIMLARK_CLI_PLAYBACK_H
#define BRIMLARK_CLI_PLAYBACK_H

#include "audio_out.h"

#include <memory>
#include <string>

// The ALSA device say plays to without -o.
constexpr const char *kDefaultPlaybackDevice = "default";

// An encoder that plays 16-bit mono samples at rate on an ALSA device ("default", "null",
// "hw:0", ...) as they come; finish() waits until the last sample is heard, discard() stops
// at once. Null, with *error naming the device and the reason, where it cannot be opened.
std::unique_ptr<audio_encoder> audio_player(const std::string &device, int rate,
                                            std::string *error);

#endif
