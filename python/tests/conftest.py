# SPDX-License-Identifier: GPL-3.0-or-later
"""Fixtures: the build's voices (BRIMLARK_VOICE_DIR)."""
import os

import pytest


@pytest.fixture(scope="session")
def voice_dir():
    path = os.environ.get("BRIMLARK_VOICE_DIR")
    if not path or not os.path.isdir(path):
        pytest.fail("BRIMLARK_VOICE_DIR must name the build's voice directory (got %r)" % path)
    return path


@pytest.fixture
def voice_path(voice_dir):
    return lambda name: os.path.join(voice_dir, name + ".onnx")


@pytest.fixture
def load(voice_path):
    """load(name) -> a brimlark.Voice of the build's voice directory, closed after the test."""
    import brimlark
    voices = []

    def make(name, **kwargs):
        voice = brimlark.Voice(voice_path(name), **kwargs)
        voices.append(voice)
        return voice

    yield make
    for voice in voices:
        voice.close()
