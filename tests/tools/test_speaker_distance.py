# SPDX-License-Identifier: GPL-3.0-or-later
"""tools/speaker_distance.py on made-up speakers: a pulse train through one resonance,
each speaker its own pitch and resonance, each sentence its own small variation of both."""
import pathlib
import subprocess
import sys

import numpy as np
import pytest

TOOLS = pathlib.Path(__file__).resolve().parents[2] / "tools"
sys.path.insert(0, str(TOOLS))
import speaker_distance as sd  # noqa: E402

RATE = 22050


def sentence(f0, resonance, seed):
    rng = np.random.default_rng(seed)
    f0 *= 1.0 + rng.uniform(-0.03, 0.03)
    resonance *= 1.0 + rng.uniform(-0.03, 0.03)
    t = np.arange(int(0.8 * RATE)) / RATE
    # A slow contour, as speech has, around the sentence's pitch.
    phase = np.cumsum(f0 * (1.0 + 0.04 * np.sin(2 * np.pi * 1.5 * t))) / RATE
    pulses = (np.diff(np.floor(phase), prepend=0.0) > 0).astype(np.float64)
    spectrum = np.fft.rfft(pulses + 0.01 * rng.standard_normal(len(t)))
    hz = np.fft.rfftfreq(len(t), 1.0 / RATE)
    shape = 1.0 / (1.0 + ((hz - resonance) / 150.0) ** 2) + 0.05 / (1.0 + hz / 500.0)
    audio = np.fft.irfft(spectrum * shape, len(t))
    return sd.Sentence(audio / np.abs(audio).max() * 0.5)


SPEAKERS = {"low": (110.0, 700.0), "high": (220.0, 1800.0), "middle": (150.0, 1200.0)}


def speakers(names, sentences=8, seed=0):
    """names -> {name: [Sentence]}; a name "low2" speaks as "low" on its own variations."""
    return {name: [sentence(*SPEAKERS[name.rstrip("2")], seed * 1000 + 100 * n + k)
                   for k in range(sentences)] for n, name in enumerate(names)}


def test_pitch_finds_the_f0_of_a_pulse_train():
    for f0 in (90.0, 130.0, 240.0):
        found = sd.median_f0([sentence(f0, 900.0, 1)])
        assert abs(sd.semitones(found, f0)) < 1.0, (f0, found)


def test_distinct_speakers_are_further_apart_than_each_from_itself():
    table, hz = sd.distances(speakers(["low", "high", "middle"]))
    names = ["low", "high", "middle"]
    for row in names:
        for column in names:
            if row == column:
                continue
            f0, spectral = table[row, column]
            self_f0, self_spectral = table[row, row]
            assert f0 > 3.0 > self_f0, (row, column, table)
            assert spectral > 2.0 * self_spectral, (row, column, table)
    assert hz["low"] < hz["middle"] < hz["high"]


def test_one_voice_under_two_names_is_as_near_as_to_itself():
    spoken = speakers(["low", "low2", "high"])
    table, _ = sd.distances(spoken)
    assert table["low", "low2"][1] < 1.5 * max(table["low", "low"][1], table["low2", "low2"][1])
    assert table["low", "low2"][0] < 1.0
    found = sd.identify(spoken)
    assert found["high"]["high"] == 8
    # The two names share their sentences between them; none goes to the other speaker.
    assert found["low"]["high"] == found["low2"]["high"] == 0


def test_distinct_speakers_are_identified_and_the_report_says_so():
    spoken = speakers(["low", "high", "middle"], sentences=6)
    found = sd.identify(spoken)
    assert all(found[name][name] == 6 for name in spoken), found
    text = sd.report(spoken, "en-us")
    assert "- low: 100 % as itself" in text and "chance 33 %" in text
    assert "| middle |" in text


@pytest.mark.parametrize("args, message", [
    (["one.onnx:a"], "two or more"),
    (["slt", "slt"], "two or more"),
    (["/nonexistent/v.onnx:a", "slt"], "no voice /nonexistent/v.onnx"),
])
def test_refuses_what_it_cannot_compare(args, message):
    result = subprocess.run([sys.executable, str(TOOLS / "speaker_distance.py"), *args],
                            capture_output=True, text=True)
    assert result.returncode == 2 and message in result.stderr, result.stderr
