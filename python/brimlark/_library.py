# SPDX-License-Identifier: GPL-3.0-or-later
"""The shared library: where it is found, and ctypes mirrors of its public header."""
import ctypes
import ctypes.util
import os
from ctypes import (CFUNCTYPE, POINTER, Structure, c_char_p, c_float, c_int, c_int16,
                    c_int32, c_int64, c_size_t, c_uint64, c_void_p)

SONAME = "libbrimlark.so.0"
ABI_MAJOR = 0
MIN_MINOR = 2  # the release that brought the voice objects

# brimlark_status
OK = 0
CANCELLED = 7

LOG_ERROR = 0
LOG_INFO = 1

SPEAKER_DEFAULT = -1
NORMALIZE_PEAK = 0
NORMALIZE_OFF = 1

TEXT_PLAIN = 0
TEXT_SSML = 1


class VoiceParams(Structure):
    _fields_ = [
        ("config_path", c_char_p),
        ("espeak_data_path", c_char_p),
        ("inference_threads", c_int32),
        ("optimize_graph", c_int32),
        ("spin_threads", c_int32),
        ("lexicon_path", c_char_p),
    ]


class VoiceInfo(Structure):
    _fields_ = [
        ("sample_rate", c_int32),
        ("num_speakers", c_int32),
        ("has_speaker_input", c_int32),
        ("espeak_voice", c_char_p),
        ("language", c_char_p),
        ("noise_scale", c_float),
        ("length_scale", c_float),
        ("noise_w", c_float),
    ]


class SynthParams(Structure):
    _fields_ = [
        ("speaker", c_int32),
        ("length_scale", c_float),
        ("noise_scale", c_float),
        ("noise_w", c_float),
        ("sentence_silence", c_float),
        ("normalize", c_int32),
        ("clause_silence", c_float),
        ("peak_level", c_float),
        ("emoji_names", c_int32),
        ("text_format", c_int32),
    ]


class Word(Structure):
    _fields_ = [
        ("text_offset", c_size_t),
        ("text_length", c_size_t),
        ("sample_offset", c_size_t),
        ("sample_count", c_size_t),
    ]


class Mark(Structure):
    _fields_ = [
        ("name", c_char_p),
        ("sample_offset", c_size_t),
    ]


class Chunk(Structure):
    _fields_ = [
        ("samples", POINTER(c_int16)),
        ("sample_count", c_size_t),
        ("silence_count", c_size_t),
        ("sample_rate", c_int32),
        ("index", c_int32),
        ("text_offset", c_size_t),
        ("text_length", c_size_t),
        ("stream_offset", c_uint64),
        ("words", POINTER(Word)),
        ("word_count", c_size_t),
        ("marks", POINTER(Mark)),
        ("mark_count", c_size_t),
        ("timings_estimated", c_int32),
    ]


LOG_CALLBACK = CFUNCTYPE(None, c_int, c_char_p, c_void_p)
CHUNK_CALLBACK = CFUNCTYPE(c_int, POINTER(Chunk), c_void_p)

_PROTOTYPES = {
    "brimlark_status_string": (c_char_p, [c_int]),
    "brimlark_version": (c_char_p, []),
    "brimlark_dependency_versions": (c_char_p, []),
    "brimlark_set_log": (None, [LOG_CALLBACK, c_void_p]),
    "brimlark_log_stderr": (None, [c_int, c_char_p, c_void_p]),
    "brimlark_last_error": (c_char_p, []),
    "brimlark_voice_default_params": (VoiceParams, []),
    "brimlark_voice_load": (c_void_p, [c_char_p, POINTER(VoiceParams)]),
    "brimlark_voice_free": (None, [c_void_p]),
    "brimlark_voice_get_info": (c_int, [c_void_p, POINTER(VoiceInfo)]),
    "brimlark_voice_speaker_name": (c_char_p, [c_void_p, c_int32]),
    "brimlark_voice_speaker_id": (c_int32, [c_void_p, c_char_p]),
    "brimlark_synth_default_params": (SynthParams, []),
    "brimlark_synthesize": (c_int, [c_void_p, c_char_p, POINTER(SynthParams),
                                    CHUNK_CALLBACK, c_void_p]),
    "brimlark_synthesize_to_buffer": (c_int, [c_void_p, c_char_p, POINTER(SynthParams),
                                              POINTER(POINTER(c_int16)), POINTER(c_size_t)]),
    "brimlark_synthesize_to_wav": (c_int, [c_void_p, c_char_p, c_char_p,
                                           POINTER(SynthParams)]),
    "brimlark_voice_phonemize": (c_int, [c_void_p, c_char_p, POINTER(c_void_p)]),
    "brimlark_phonemize": (c_int, [c_char_p, c_char_p, POINTER(c_void_p)]),
    "brimlark_voice_text_to_ids": (c_int, [c_void_p, c_char_p, POINTER(POINTER(c_int64)),
                                           POINTER(c_size_t)]),
    "brimlark_normalize_text": (c_int, [c_char_p, c_char_p, POINTER(c_void_p)]),
    "brimlark_voice_normalize_text": (c_int, [c_void_p, c_char_p, POINTER(c_void_p),
                                              POINTER(c_void_p)]),
    "brimlark_free": (None, [c_void_p]),
}


def _candidates():
    """(description, path) pairs in the order they are tried; a generator, so that the slow
    search of the system's cache runs only when the others failed."""
    explicit = os.environ.get("BRIMLARK_LIBRARY")
    if explicit:
        # An explicit choice is the only one: falling back would hide its mistake.
        yield "BRIMLARK_LIBRARY", explicit
        return
    try:
        from . import _install  # written by the CMake install beside the library
    except ImportError:
        pass
    else:
        here = os.path.dirname(os.path.abspath(__file__))
        yield "installed beside the package", os.path.normpath(os.path.join(here, _install.LIBRARY))
    yield "the system's library path", SONAME
    name = ctypes.util.find_library("brimlark")
    if name and name != SONAME:
        yield "the system's library cache", name


def _declare(lib):
    for name, (restype, argtypes) in _PROTOTYPES.items():
        function = getattr(lib, name)  # AttributeError: the library is too old
        function.restype = restype
        function.argtypes = argtypes


def _check_version(lib, where):
    lib.brimlark_version.restype = c_char_p
    lib.brimlark_version.argtypes = []
    version = lib.brimlark_version().decode("ascii", "replace")
    parts = version.split(".")
    try:
        major, minor = int(parts[0]), int(parts[1])
    except (IndexError, ValueError):
        raise ImportError("brimlark: %s reports the version '%s'" % (where, version)) from None
    if major != ABI_MAJOR or minor < MIN_MINOR:
        raise ImportError("brimlark: %s is version %s; this package needs %d.%d or a later %d.x"
                          % (where, version, ABI_MAJOR, MIN_MINOR, ABI_MAJOR))
    return version


def load():
    """The loaded library, its prototypes declared; ImportError says where it looked."""
    failures = []
    for description, path in _candidates():
        try:
            lib = ctypes.CDLL(path)
        except OSError as error:
            failures.append("%s (%s): %s" % (path, description, error))
            continue
        _check_version(lib, path)
        try:
            _declare(lib)
        except AttributeError as error:
            raise ImportError("brimlark: %s lacks a function of the interface: %s"
                              % (path, error)) from None
        lib.path = path
        return lib
    raise ImportError("brimlark: cannot load the shared library; tried " + "; ".join(failures)
                      + ". Set BRIMLARK_LIBRARY to the path of " + SONAME)


lib = load()
