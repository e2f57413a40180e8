#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""How distinct the speakers of a voice are: each one's pitch and long-term spectrum
against every other's, beside the same speaker's on other sentences.

Usage: speaker_distance.py [--language LANG] SYSTEM ...

A SYSTEM is VOICE.onnx:SPEAKER (or VOICE.onnx) spoken through build/cli/brimlark (or
$BRIMLARK), or a teacher of tools/teachers.py speaking for itself. Each says the held-out
sentences of LANG (those of tools/voice_distance.py), which are split into two halves of
different sentences (the even and the odd ones). Printed, in one run:

- the median F0 of each system's voiced frames (Hz), and between every two systems the
  difference of their medians in semitones, one system's first half against the other's
  second (and the other way round, averaged); a system against itself compares its two
  halves, which is how far one voice moves on other text;
- the long-term spectral distance (dB): the mel-cepstral distortion formula of
  voice_distance.py applied to the mean mel cepstrum (c1..c24, level left out) of all
  speech frames of a half, between halves as above;
- a speaker identification: each sentence assigned to the system whose mean cepstrum and
  median F0 over its other sentences is nearest (that sentence left out of every system),
  the share of each system's sentences assigned to itself and what the others went to.
  One voice speaking under several names would be identified at chance.
"""
import argparse
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import teachers  # noqa: E402
import voice_distance as vd  # noqa: E402

DB = 10.0 / np.log(10.0) * np.sqrt(2.0)   # a cepstral difference's norm -> dB
SEMITONES_PER_DB = 1.0                      # F0's weight against the spectrum when identifying


class Sentence:
    """One spoken sentence: its speech frames' mel cepstra and voiced frames' log F0."""

    def __init__(self, audio, rate=teachers.SAMPLE_RATE):
        cepstra, energy = vd.mel_cepstra(audio)
        self.cepstra = cepstra[energy > energy.max() - 30.0] if len(energy) else cepstra
        self.log_f0 = pitch(audio, rate)


def pitch(audio, rate):
    """log F0 (Hz) of the voiced frames: the autocorrelation peak between 60 and 500 Hz of
    each 46 ms frame that has one above 0.5 (the shortest lag nearly as strong as the highest) and is within 30 dB of the loudest."""
    size, hop = 1024, vd.HOP
    if len(audio) < size:
        return np.zeros(0)
    n = 1 + (len(audio) - size) // hop
    frames = audio[np.arange(size)[None, :] + hop * np.arange(n)[:, None]] * np.hanning(size)
    power = (frames ** 2).sum(1)
    spectrum = np.fft.rfft(frames, 2 * size)
    auto = np.fft.irfft(np.abs(spectrum) ** 2)[:, :size]
    window = np.fft.irfft(np.abs(np.fft.rfft(np.hanning(size), 2 * size)) ** 2)[:size]
    norm = auto / np.maximum(auto[:, :1], 1e-12) / np.maximum(window / window[0], 1e-3)
    lo, hi = int(rate / 500.0), int(rate / 60.0)
    best = lo + np.argmax(norm[:, lo:hi], axis=1)
    peak = norm[np.arange(n), best]
    # The shortest lag nearly as strong as the best: a periodic signal peaks at every
    # multiple of its period, and the best is often an octave low.
    rows = np.arange(n)
    for divisor in (2, 3):
        centre = np.round(best / divisor).astype(np.int64)
        near = np.stack([np.clip(centre + d, lo, hi - 1) for d in range(-2, 3)], axis=1)
        values = norm[rows[:, None], near]
        strong = (centre >= lo) & (values.max(1) > 0.9 * peak)
        best = np.where(strong, near[rows, np.argmax(values, axis=1)], best)
        peak = np.where(strong, values.max(1), peak)
    voiced = (peak > 0.5) & (power > power.max() * 1e-3)
    return np.log(rate / best[voiced])


def mean_cepstrum(sentences):
    frames = [s.cepstra for s in sentences if len(s.cepstra)]
    return np.concatenate(frames).mean(0) if frames else np.zeros(vd.N_CEPSTRA)


def median_f0(sentences):
    values = np.concatenate([s.log_f0 for s in sentences] + [np.zeros(0)])
    return float(np.exp(np.median(values))) if values.size else float("nan")


def semitones(a, b):
    return abs(12.0 * np.log2(a / b))


def halves(sentences):
    return sentences[0::2], sentences[1::2]


def distances(spoken):
    """{name: [Sentence]} -> ({(row, column): (F0 semitones, spectral dB)}, {name: Hz}).
    Rows and columns are compared on different halves of the sentences, a system against
    itself too."""
    split = {name: halves(s) for name, s in spoken.items()}
    f0 = {name: [median_f0(h) for h in split[name]] for name in spoken}
    cep = {name: [mean_cepstrum(h) for h in split[name]] for name in spoken}
    table = {}
    for row in spoken:
        for column in spoken:
            f = np.mean([semitones(f0[row][0], f0[column][1]), semitones(f0[row][1], f0[column][0])])
            d = np.mean([DB * np.linalg.norm(cep[row][0] - cep[column][1]),
                         DB * np.linalg.norm(cep[row][1] - cep[column][0])])
            table[row, column] = (float(f), float(d))
    return table, {name: median_f0(s) for name, s in spoken.items()}


def identify(spoken):
    """{name: [Sentence]} -> {name: {assigned name: count}}: each sentence of each system
    to the system nearest it, by the distance of its mean cepstrum (dB) and its median F0
    (semitones, SEMITONES_PER_DB to a dB) from each system's over the other sentences."""
    names = list(spoken)
    count = min(len(s) for s in spoken.values())
    found = {name: {other: 0 for other in names} for name in names}
    for k in range(count):
        rest = {name: [s for n, s in enumerate(spoken[name]) if n != k] for name in names}
        centres = {name: (mean_cepstrum(rest[name]), median_f0(rest[name])) for name in names}
        for name in names:
            probe = spoken[name][k]
            here = (mean_cepstrum([probe]), median_f0([probe]))

            def cost(other):
                cepstrum, hz = centres[other]
                spectral = DB * np.linalg.norm(here[0] - cepstrum)
                tonal = semitones(here[1], hz) if np.isfinite(here[1]) and np.isfinite(hz) else 0.0
                return spectral + tonal / SEMITONES_PER_DB
            found[name][min(names, key=cost)] += 1
    return found


def report(spoken, language):
    names = list(spoken)
    table, hz = distances(spoken)
    found = identify(spoken)
    count = min(len(s) for s in spoken.values())
    lines = [f"{count} held-out {language} sentences, split into two halves of different "
             "sentences; each cell compares the row's half with the column's other half "
             "(the diagonal: a system against itself on other sentences)", ""]
    lines.append("Median F0 (Hz): " + ", ".join(f"{n} {hz[n]:.0f}" for n in names))
    for title, part, unit in (("F0 difference (semitones)", 0, 1),
                              ("Long-term spectral distance (dB)", 1, 1)):
        lines += ["", title, "", "| | " + " | ".join(names) + " |", "|---" * (len(names) + 1) + "|"]
        for row in names:
            lines.append(f"| {row} | " + " | ".join(f"{table[row, c][part]:.2f}" for c in names) + " |")
    lines += ["", f"Identified by the nearest mean cepstrum and F0 over the other sentences "
              f"(chance {100.0 / len(names):.0f} %)", ""]
    for name in names:
        others = ", ".join(f"{o} {c}" for o, c in found[name].items() if o != name and c)
        lines.append(f"- {name}: {100.0 * found[name][name] / count:.0f} % as itself"
                     + (f" (else {others})" if others else ""))
    return "\n".join(lines)


def label(system):
    """A system's name in the tables: a voice's file name without its directory."""
    return os.path.basename(system).replace(".onnx", "", 1) if ".onnx" in system else system


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--language", default="en-us")
    parser.add_argument("systems", nargs="+")
    args = parser.parse_args()
    if len({label(s) for s in args.systems}) != len(args.systems) or len(args.systems) < 2:
        parser.error("give two or more different systems")
    for system in args.systems:
        voice = system.partition(":")[0]
        if ".onnx" in system and not (os.path.isfile(voice) and os.path.isfile(voice + ".json")):
            parser.error(f"no voice {voice} (with {voice}.json)")
    lines = vd.held_out(args.language)
    if len(lines) < 4:
        parser.error(f"too few held-out {args.language} sentences ({len(lines)})")
    spoken = {}
    with tempfile.TemporaryDirectory() as tmp:
        for n, system in enumerate(args.systems):
            out = f"{tmp}/{n}"
            os.makedirs(out)
            try:
                vd.speak(system, lines, out, args.language)
            except Exception as error:  # noqa: BLE001 - any failure of the speaker
                raise SystemExit(f"speaker_distance: {system} failed: {error}")
            spoken[label(system)] = [Sentence(vd.speech(teachers.resample_to_voice_rate(f"{out}/{k}.wav")
                                                        .astype(np.float64) / 32768.0))
                              for k in range(len(lines))]
    print(report(spoken, args.language))


if __name__ == "__main__":
    main()
