# SPDX-License-Identifier: GPL-3.0-or-later
"""Fixtures: the build's voices (BRIMLARK_VOICE_DIR) and a watchdog against hangs."""
import faulthandler
import os

import pytest

# A deadlock would otherwise hang until CTest kills the run without a word: print every
# thread's stack and exit first.
HANG_SECONDS = 120


def pytest_configure(config):
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)


def pytest_unconfigure(config):
    faulthandler.cancel_dump_traceback_later()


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
