#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what making a voice needs (tools/train_voice.py, tools/intelligibility.sh) on
# Debian 12, as root or with sudo, skipping what is already present. Safe to run again.
# Neither the main setup nor CI calls it: the committed voice is tested, not retrained.
#
#   - python3-torch, python3-onnx, python3-numpy: training and export (run the tools with
#     /usr/bin/python3, the interpreter these packages belong to).
#   - espeak-ng and libespeak-ng1: the teacher for any language, and the phonemizer.
#   - festival, festvox-us-slt-hts: the natural-sounding English teacher; flite: a second
#     reference voice for the intelligibility table.
#   - pocketsphinx, pocketsphinx-en-us: the offline recogniser that measures intelligibility.
#   - sox: resampling and format conversion.
set -euo pipefail

log() { printf 'setup-train: %s\n' "$*" >&2; }

sudo_if_needed() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing_packages() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || printf '%s\n' "$p"
    done
}

packages=(python3-torch python3-onnx python3-numpy espeak-ng libespeak-ng1 festival
          festvox-us-slt-hts flite pocketsphinx pocketsphinx-en-us sox)
need=$(missing_packages "${packages[@]}")
if [ -z "$need" ]; then
    log "training packages present"
    exit 0
fi
# shellcheck disable=SC2086 # one package name per word
log "installing:" $need
sudo_if_needed apt-get update -qq
# shellcheck disable=SC2086
sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $need
