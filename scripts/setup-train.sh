#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what making a voice needs (tools/train_voice.py, tools/intelligibility.sh) on
# Debian 12, as root or with sudo, skipping what is already present. Safe to run again.
# Neither the main setup nor CI calls it: the committed voice is tested, not retrained.
#
#   - python3-torch, python3-onnx, python3-numpy: training and export (run the tools with
#     /usr/bin/python3, the interpreter these packages belong to).
#   - espeak-ng and libespeak-ng1: the teacher for any language, and the phonemizer.
#   - festival, festvox-us-slt-hts: the natural-sounding English teacher; flite and the
#     Festival diphone voices festvox-kallpc16k, festvox-kdlpc16k: the other speakers of the
#     multi-speaker English voice; festvox-ca-ona-hts, festvox-czech-dita, festvox-ru,
#     festvox-italp16k, festvox-suopuhe-lj: the teachers of the Catalan, Czech, Russian,
#     Italian and Finnish voices (tools/teachers.py lists each teacher with its package).
#   - pocketsphinx, pocketsphinx-en-us: the offline recogniser that measures intelligibility.
#   - sox: resampling and format conversion.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

install_missing "training packages" python3-torch python3-onnx python3-numpy espeak-ng \
    libespeak-ng1 festival festvox-us-slt-hts flite pocketsphinx pocketsphinx-en-us sox \
    festvox-kallpc16k festvox-kdlpc16k festvox-ca-ona-hts festvox-czech-dita festvox-ru \
    festvox-italp16k festvox-suopuhe-lj
