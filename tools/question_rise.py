#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""How much a voice raises its pitch at a final "?": each held-out statement of the voice's
language is spoken as it is and as a question (its full stop made a "?"), and the mean
pitch of the last 0.4 s of speech (up to the last voiced frame) is compared, in semitones.

Usage: question_rise.py [--language LANG] SYSTEM [SYSTEM ...]

A SYSTEM is VOICE.onnx (spoken through build/cli/brimlark, or $BRIMLARK) or teacher:NAME
(a teacher of tools/teachers.py speaking for itself). The language is LANG, or else the
first voice's configuration's (language.code), or else the first teacher's; every voice of
the run must be of it. English statements are the short held-out sentences of
intelligibility_text.py; other languages' are the held-out sentences of the installed
translations (the last of them, which train_voice.py never trains on) that end in a full
stop. Prints, per system, the mean rise, the smallest, and how many sentences rose by at
least 2 semitones. Run with Debian's /usr/bin/python3 after scripts/setup-train.sh.
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import teachers  # noqa: E402
import train_voice  # noqa: E402
import voice_distance  # noqa: E402
import voice_model as vm  # noqa: E402
from intelligibility_text import HELD_OUT  # noqa: E402

WINDOW = 0.4  # seconds of speech at the end that are compared
GOAL = 2.0    # semitones


class Refused(Exception):
    """A run that cannot be made as asked; its message says why."""


def statements(language="en-us"):
    """The held-out statements of a language, without their full stop."""
    base = language.split("-")[0].lower()
    held = HELD_OUT if base == "en" else teachers.catalog_split(base)[1]
    found = [s[:-1] for s in held if s.endswith(".")]
    if not found:
        raise Refused(f"no held-out {language} sentences here (no message translations of "
                      f"{base} in /usr/share/locale)")
    return found


def voice_language(model):
    """The language of a voice's configuration (VOICE.onnx.json)."""
    path = pathlib.Path(model + ".json")
    try:
        config = json.loads(path.read_text(encoding="utf-8"))
        language = config.get("language", {}).get("code") or config.get("espeak", {}).get("voice")
    except (OSError, ValueError, AttributeError) as error:
        raise Refused(f"{model}: cannot read its configuration {path}: {error}") from None
    if not isinstance(language, str) or not language:
        raise Refused(f"{model}: its configuration {path} names no language")
    return language


def teacher_of(system, language):
    try:
        return teachers.teacher(system.split(":", 1)[1], language)
    except KeyError as error:
        raise Refused(f"{system}: {error.args[0]}") from None


def run_language(systems, language=None):
    """The language the systems are measured in; Refused when a voice is of another."""
    voices = {s: voice_language(s) for s in systems if not s.startswith("teacher:")}
    if language is None:
        if voices:
            language = next(iter(voices.values()))
        else:
            language = teacher_of(systems[0], "en-us").language
    for system, own in voices.items():
        if own.split("-")[0].lower() != language.split("-")[0].lower():
            raise Refused(f"{system} is a voice of {own}, not of {language}: measure it in "
                          "a run of its own")
    return language


def recorded(out_dir, count, by_teacher):
    """out_dir/K.wav for K < count -> list of float32 audio at the voices' rate; None for a
    text a teacher did not say."""
    audio = []
    for n in range(count):
        path = f"{out_dir}/{n}.wav"
        if by_teacher:
            try:
                samples = teachers.resample_to_voice_rate(path)
            except subprocess.CalledProcessError:  # not said, or not as a recording
                audio.append(None)
                continue
        else:
            samples, rate = teachers.read_wav(path)
            if rate != vm.SAMPLE_RATE:
                samples = teachers.resample_to_voice_rate(path)
        audio.append(samples.astype(np.float32) / 32768.0)
    return audio


def final_pitch(audio):
    """Mean log-F0 of the voiced frames in the last WINDOW seconds before the last voiced
    frame; None when nothing is voiced (or nothing was said)."""
    if audio is None:
        return None
    n_frames = len(audio) // vm.HOP
    log_f0, voiced = train_voice.track_pitch(audio[:n_frames * vm.HOP], n_frames)
    where = np.nonzero(voiced > 0.5)[0]
    if where.size == 0:
        return None
    last = where[-1]
    first = last - int(round(WINDOW * vm.SAMPLE_RATE / vm.HOP))
    window = where[where > first]
    return float(np.mean(log_f0[window]))


def rises(system, bases, language, tmp):
    """The question's rise over the statement (semitones) of each base voiced both ways."""
    pairs = [(base + ".", base + "?") for base in bases]
    flat = [t for pair in pairs for t in pair]
    out_dir = os.path.join(tmp, str(len(os.listdir(tmp))))
    os.makedirs(out_dir)
    by_teacher = system.startswith("teacher:")
    if by_teacher:
        teacher_of(system, language)  # an unknown teacher is refused by name
    voice_distance.speak(system.split(":", 1)[1] if by_teacher else system, flat, out_dir, language)
    audio = recorded(out_dir, len(flat), by_teacher)
    found = []
    for n in range(len(pairs)):
        statement, question = final_pitch(audio[2 * n]), final_pitch(audio[2 * n + 1])
        if statement is not None and question is not None:
            found.append(12.0 * (question - statement) / np.log(2.0))
    return found


def main(argv=None):
    args = list(sys.argv[1:] if argv is None else argv)
    language = None
    if args[:1] == ["--language"] and len(args) > 1:
        language, args = args[1], args[2:]
    if not args or any(a.startswith("-") for a in args):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    try:
        language = run_language(args, language)
        for system in args:
            if system.startswith("teacher:"):
                teacher_of(system, language)
            elif not os.path.isfile(system):
                raise Refused(f"{system}: no such voice")
        bases = statements(language)
    except Refused as error:
        print(f"question_rise: {error}", file=sys.stderr)
        return 2
    print(f"{len(bases)} held-out {language} statements, each also as a question; the rise is "
          f"the question's mean pitch over the statement's in the last {WINDOW} s of speech")
    print(f"{'system':40} {'mean':>7} {'least':>7} {'>= 2 st':>8}")
    with tempfile.TemporaryDirectory() as tmp:
        for system in args:
            found = rises(system, bases, language, tmp)
            if not found:
                print(f"{system:40} no voiced speech")
                continue
            reached = sum(r >= GOAL for r in found)
            print(f"{system:40} {np.mean(found):6.2f}  {min(found):6.2f}  {reached:3d}/{len(found)}",
                  flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
