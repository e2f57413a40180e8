#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The voice maker's smoke tests, with the interpreter it runs on. Skipped (exit 77, with a
# line saying why) where that interpreter lacks torch, onnx or pytest: scripts/setup.sh
# does not install them, scripts/setup-train.sh does.
#
#   run_train_voice.sh BRIMLARK_COMMAND
python=/usr/bin/python3
if ! "$python" -c "import torch, onnx, pytest" 2>/dev/null; then
    echo "skipped: $python has no torch, onnx or pytest (scripts/setup-train.sh installs them)"
    exit 77
fi
BRIMLARK_CLI=$1 PYTHONDONTWRITEBYTECODE=1 exec "$python" -m pytest -q -rs -p no:cacheprovider \
    "$(dirname "$0")/test_train_voice.py" "$(dirname "$0")/test_speaker_distance.py"
