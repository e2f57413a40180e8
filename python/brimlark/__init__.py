# SPDX-License-Identifier: GPL-3.0-or-later
"""Offline neural text-to-speech: Brimlark voices from Python.

    import brimlark
    with brimlark.Voice("voice.onnx") as voice:          # reads voice.onnx.json
        audio = voice.synthesize("Hello world.")         # numpy int16, voice.sample_rate
        voice.to_wav("Hello world.", "hello.wav")
        for chunk in voice.stream(long_text):            # one chunk per sentence
            play(chunk.samples)
            for word in chunk.words:                     # word.text, word.start, word.end
                ...
        voice.synthesize('<speak>Hi <break time="1s"/> there.</speak>', ssml=True)

Failures raise brimlark.Error with the library's message; its log goes to the "brimlark"
logger. Several threads may speak at once: the library runs without the GIL.

The shared library is the file named by BRIMLARK_LIBRARY, else the one installed beside
this package by CMake, else libbrimlark.so.0 from the system's library path.
"""
from ._version import __version__
from ._library import lib as _lib
from ._errors import Error
from . import _callbacks  # routes the library's log to logging (on import)
from ._voice import (Chunk, Mark, Scales, Voice, VoiceInfo, Word, normalize_text,
                     phonemize)

for _public in (Chunk, Error, Mark, Scales, Voice, VoiceInfo, Word, normalize_text, phonemize):
    _public.__module__ = __name__  # brimlark.Error in tracebacks, not brimlark._errors.Error
del _public

__all__ = ["Chunk", "Error", "Mark", "Scales", "Voice", "VoiceInfo", "Word",
           "dependency_versions", "library_path", "library_version", "normalize_text",
           "phonemize"]

library_path = _lib.path


def library_version():
    """The running library's version, "MAJOR.MINOR.PATCH"."""
    return _lib.brimlark_version().decode("ascii", "replace")


def dependency_versions():
    """The versions of ONNX Runtime and eSpeak NG the library runs with, as one line."""
    return _lib.brimlark_dependency_versions().decode("utf-8", "replace")
