#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""How far voices are from their teacher, and from each other, where no recogniser helps.

Usage: voice_distance.py --language LANG SYSTEM ...

A SYSTEM is a teacher of tools/teachers.py (slt, ona, espeak, espeak+f3, ...) speaking for
itself, or VOICE.onnx or VOICE.onnx:SPEAKER spoken through build/cli/brimlark (or
$BRIMLARK). Each says the held-out sentences of LANG (English: the short and prose sets of
intelligibility_text.py; other languages: the last sentences of the installed
translations, which train_voice.py never trains on). Printed, in one run:

- the mel-cepstral distortion (dB, c1..c24 of a 40-band mel spectrum to 8 kHz, frames matched by
  dynamic time warping, silence left out) between every two systems, averaged over the
  sentences: a voice against its teacher measures how close it came; speakers of one
  voice against each other measure how distinct they are;
- each system's duration, the speech only (silence at the ends trimmed), over the first
  system's.
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import intelligibility_text  # noqa: E402
import teachers  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent.parent
N_BANDS, N_CEPSTRA, SIZE, HOP, TOP_HZ = 40, 24, 1024, 256, 8000.0


def held_out(language):
    if language.split("-")[0] == "en":
        return intelligibility_text.HELD_OUT + intelligibility_text.PROSE
    return teachers.catalog_split(language.split("-")[0])[1]


def speak_voice(system, lines, out_dir):
    voice, _, speaker = system.partition(":")
    jobs = []
    for n, line in enumerate(lines):
        job = {"text": line, "output": f"{n}.wav"}  # a name inside --output-dir
        if speaker:
            job["speaker"] = speaker
        jobs.append(json.dumps(job, ensure_ascii=False))
    batch = pathlib.Path(out_dir) / "batch.jsonl"
    batch.write_text("\n".join(jobs) + "\n", encoding="utf-8")
    command = os.environ.get("BRIMLARK", str(HERE / "build" / "cli" / "brimlark"))
    subprocess.run([command, "say", "-q", "-m", voice, "--batch", str(batch), "--output-dir",
                    out_dir], check=True, stdout=subprocess.DEVNULL)


def speak(system, lines, out_dir, language):
    """Writes out_dir/K.wav, the K-th of lines spoken by the system."""
    if ".onnx" in system:
        speak_voice(system, lines, out_dir)
        return
    teacher = teachers.teacher(system, language)
    if isinstance(teacher, teachers.EspeakTeacher):
        for k, line in enumerate(lines):
            subprocess.run(["espeak-ng", "-v", teacher.voice, "-w", f"{out_dir}/{k}.wav", line],
                           check=True)
    else:
        teacher.speak(lines, out_dir)


def speech(audio):
    """The audio without the silence at its ends (frames 40 dB below the loudest)."""
    frames = audio[:len(audio) // HOP * HOP].reshape(-1, HOP)
    energy = (frames ** 2).mean(1)
    loud = np.nonzero(energy > energy.max() * 1e-4)[0]
    if not loud.size:
        return audio[:0]
    return audio[loud[0] * HOP:(loud[-1] + 1) * HOP]


def mel_cepstra(audio):
    """-> (c1..c24 of the log amplitude mel spectrum per frame, frame energy in dB)."""
    n_frames = max(1, len(audio) // HOP)
    padded = np.pad(audio, (SIZE // 2, SIZE // 2 + HOP * n_frames))
    index = np.arange(SIZE)[None, :] + HOP * np.arange(n_frames)[:, None]
    power = np.abs(np.fft.rfft(padded[index] * np.hanning(SIZE), axis=1)) ** 2
    mel = 2595.0 * np.log10(1.0 + np.arange(power.shape[1]) * teachers.SAMPLE_RATE / SIZE / 700.0)
    # Up to 8 kHz: the teachers of 16 kHz have nothing above it.
    edges = np.linspace(0.0, 2595.0 * np.log10(1.0 + TOP_HZ / 700.0), N_BANDS + 2)
    bank = np.maximum(0.0, 1.0 - np.abs(mel[None, :] - edges[1:-1, None]) / (edges[1] - edges[0]))
    log_amplitude = 0.5 * np.log(power @ bank.T + 1e-10)
    basis = np.cos(np.pi / N_BANDS * (np.arange(N_BANDS) + 0.5)[None, :]
                   * np.arange(1, N_CEPSTRA + 1)[:, None]) * (2.0 / N_BANDS)
    energy = 10.0 * np.log10(power.sum(1) + 1e-10)
    return log_amplitude @ basis.T, energy


def distortion(a, b):
    """Mean mel-cepstral distortion (dB) of b against a, over a's frames within 30 dB of
    its loudest, each matched by dynamic time warping."""
    ca, ea = mel_cepstra(a)
    cb, _ = mel_cepstra(b)
    last = teachers.warp_path(ca, cb)
    keep = ea > ea.max() - 30.0
    difference = ca[keep] - cb[last[keep]]
    return float(np.mean(10.0 / np.log(10.0) * np.sqrt(2.0 * (difference ** 2).sum(1))))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--language", default="en-us")
    parser.add_argument("systems", nargs="+")
    args = parser.parse_args()
    lines = held_out(args.language)
    audio = {}
    with tempfile.TemporaryDirectory() as tmp:
        for n, system in enumerate(args.systems):
            out = f"{tmp}/{n}"
            os.makedirs(out)
            speak(system, lines, out, args.language)
            audio[system] = [speech(teachers.resample_to_voice_rate(f"{out}/{k}.wav")
                                    .astype(np.float64) / 32768.0) for k in range(len(lines))]
    names = args.systems
    print(f"{len(lines)} held-out {args.language} sentences; mel-cepstral distortion (dB) of "
          "the column's system against the row's, and durations over the first system's\n")
    print("| | " + " | ".join(names) + " | duration ÷ " + names[0] + " |")
    print("|---" * (len(names) + 2) + "|")
    base = sum(len(x) for x in audio[names[0]])
    for row in names:
        cells = []
        for column in names:
            if row == column:
                cells.append("")
            else:
                cells.append(f"{np.mean([distortion(a, b) for a, b in zip(audio[row], audio[column])]):.2f}")
        ratio = sum(len(x) for x in audio[row]) / max(base, 1)
        print(f"| {row} | " + " | ".join(cells) + f" | {ratio:.2f} |")


if __name__ == "__main__":
    main()
