#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""How much a voice raises its pitch at a final "?": each held-out short sentence is spoken
as a statement and as a question, and the mean pitch of the last 0.4 s of speech (up to the
last voiced frame) is compared, in semitones.

Usage: question_rise.py [--teacher NAME] SYSTEM [SYSTEM ...]

A SYSTEM is VOICE.onnx (spoken through build/cli/brimlark, or $BRIMLARK) or teacher:NAME
(a teacher of tools/teachers.py speaking for itself). Prints, per system, the mean rise,
the smallest, and how many sentences rose by at least 2 semitones. Run with Debian's
/usr/bin/python3 after scripts/setup-train.sh.
"""
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import teachers  # noqa: E402
import train_voice  # noqa: E402
import voice_model as vm  # noqa: E402
from intelligibility_text import HELD_OUT  # noqa: E402

WINDOW = 0.4  # seconds of speech at the end that are compared
GOAL = 2.0    # semitones


def statements():
    """The held-out sentences that end in a full stop, without it."""
    return [s[:-1] for s in HELD_OUT if s.endswith(".")]


def speak_voice(model, text, path):
    command = os.environ.get("BRIMLARK", str(pathlib.Path(__file__).resolve().parents[1]
                                              / "build" / "cli" / "brimlark"))
    subprocess.run([command, "say", "-q", "--raw", "-m", model, "-o", path, text], check=True)
    return np.fromfile(path, np.int16).astype(np.float32) / 32768.0


def speak_teacher(name, texts, out_dir):
    teacher = teachers.teacher(name)
    teacher.speak(texts, out_dir)
    audio = []
    for n in range(len(texts)):
        samples = teachers.resample_to_voice_rate(f"{out_dir}/{n}.wav")
        audio.append(samples.astype(np.float32) / 32768.0)
    return audio


def final_pitch(audio):
    """Mean log-F0 of the voiced frames in the last WINDOW seconds before the last voiced
    frame; None when nothing is voiced."""
    n_frames = len(audio) // vm.HOP
    log_f0, voiced = train_voice.track_pitch(audio[:n_frames * vm.HOP], n_frames)
    where = np.nonzero(voiced > 0.5)[0]
    if where.size == 0:
        return None
    last = where[-1]
    first = last - int(round(WINDOW * vm.SAMPLE_RATE / vm.HOP))
    window = where[where > first]
    return float(np.mean(log_f0[window]))


def rises(system, bases, tmp):
    pairs = [(base + ".", base + "?") for base in bases]
    flat = [t for pair in pairs for t in pair]
    if system.startswith("teacher:"):
        out_dir = os.path.join(tmp, system.replace(":", "-"))
        os.makedirs(out_dir)
        audio = speak_teacher(system.split(":", 1)[1], flat, out_dir)
    else:
        audio = [speak_voice(system, t, os.path.join(tmp, "said.pcm")) for t in flat]
    found = []
    for n in range(len(pairs)):
        statement, question = final_pitch(audio[2 * n]), final_pitch(audio[2 * n + 1])
        if statement is not None and question is not None:
            found.append(12.0 * (question - statement) / np.log(2.0))
    return found


def main(argv=None):
    systems = sys.argv[1:] if argv is None else argv
    if not systems or any(s.startswith("-") for s in systems):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    bases = statements()
    print(f"{len(bases)} sentences, each as a statement and as a question; the rise is the "
          f"question's mean pitch over the statement's in the last {WINDOW} s of speech")
    print(f"{'system':40} {'mean':>7} {'least':>7} {'>= 2 st':>8}")
    with tempfile.TemporaryDirectory() as tmp:
        for system in systems:
            found = rises(system, bases, tmp)
            if not found:
                print(f"{system:40} no voiced speech")
                continue
            reached = sum(r >= GOAL for r in found)
            print(f"{system:40} {np.mean(found):6.2f}  {min(found):6.2f}  {reached:3d}/{len(found)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
