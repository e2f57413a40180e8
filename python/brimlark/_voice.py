# SPDX-License-Identifier: GPL-3.0-or-later
"""Voices: loading, speaking into arrays, files and streams of sentences."""
import collections
import ctypes
import math
import numbers
import operator
import os
import threading
import weakref
from ctypes import POINTER, byref, c_int16, c_int64, c_size_t, c_void_p
from typing import NamedTuple, Optional, Tuple

import numpy as np

from . import _library
from ._callbacks import api as lib
from ._callbacks import callback_scope, flush_log, in_callback
from ._errors import Error, last_error
from ._library import CHUNK_CALLBACK

# Chunks a stream makes ahead of its reader: enough to keep inference busy while the
# reader plays or sends the last one, few enough to bound the memory of a slow reader.
STREAM_AHEAD = 2

_INT32_MAX = 2**31 - 1


class Scales(NamedTuple):
    noise_scale: float
    length_scale: float
    noise_w: float


class VoiceInfo(NamedTuple):
    sample_rate: int              # Hz of the audio the voice makes
    num_speakers: int             # 1 for a single-speaker voice
    speakers: Tuple[Optional[str], ...]  # names by speaker number; () when none are named
    language: str                 # the configuration's language code
    espeak_voice: str             # the eSpeak NG voice that phonemizes its texts
    scales: Scales                # the voice's own inference scales
    has_speaker_input: bool       # whether the model takes a speaker number


class Word(NamedTuple):
    text: str                     # what was written for it: source[span[0]:span[1]]
    span: Tuple[int, int]         # str indices in the text given (markup excluded)
    start: float                  # seconds from the start of the speech
    end: float
    sample_offset: int            # its first sample within its chunk's samples
    sample_count: int


class Mark(NamedTuple):
    name: str                     # an SSML <mark name="..."/>
    time: float                   # seconds from the start of the speech
    sample_offset: int            # where it falls within its chunk's samples


class Chunk(NamedTuple):
    samples: np.ndarray           # int16, the leading sentence silence included
    text: str                     # the part of the text this chunk speaks
    span: Tuple[int, int]         # text == source[span[0]:span[1]] (str indices)
    index: int                    # 0, 1, 2, ... in the order spoken
    silence: int                  # leading samples of silence (0 for the first chunk)
    sample_rate: int              # Hz
    offset: int = 0               # samples of the chunks before it
    words: Tuple[Word, ...] = ()  # its words in the order spoken
    marks: Tuple[Mark, ...] = ()  # the SSML marks it reaches, in order
    timings_estimated: bool = False  # word times estimated from the phonemes, not the model


# --- Arguments -------------------------------------------------------------------------------

def _text_bytes(text):
    if not isinstance(text, str):
        raise TypeError("text must be a str, not %s" % type(text).__name__)
    nul = text.find("\0")
    if nul >= 0:
        raise ValueError("text contains a NUL character at index %d" % nul)
    return text.encode("utf-8")  # UnicodeEncodeError (a ValueError) for lone surrogates


def _path_bytes(name, path):
    encoded = os.fsencode(os.fspath(path))
    if b"\0" in encoded:
        raise ValueError("%s contains a NUL byte: %r" % (name, path))
    return encoded


def _float32(name, value, minimum, inclusive):
    """value as the float32 the library receives, checked to be finite and above (or at)
    minimum after the conversion, so that no value reaches it as inf or 0 by rounding."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError("%s must be a number, not %s" % (name, type(value).__name__))
    try:
        single = ctypes.c_float(float(value)).value  # beyond float32: inf
    except OverflowError:
        single = math.inf
    if not math.isfinite(single) or single < minimum or (single == minimum and not inclusive):
        raise ValueError("%s must be a finite number %s %g, not %r"
                         % (name, ">=" if inclusive else "above", minimum, value))
    return single


def _int32(name, value, minimum):
    if isinstance(value, bool):
        raise TypeError("%s must be an int, not bool" % name)
    number = operator.index(value)  # TypeError for floats and strings
    if not minimum <= number <= _INT32_MAX:
        raise ValueError("%s must be from %d to %d, not %d" % (name, minimum, _INT32_MAX, number))
    return number


def _shortest(single):
    """A float32 as the shortest decimal that gives it back: 0.667, not 0.6669999957."""
    return float(str(np.float32(single)))


def _copy_samples(pointer, count):
    samples = np.empty(count, dtype=np.int16)
    if count:
        ctypes.memmove(samples.ctypes.data, pointer, count * samples.itemsize)
    return samples


class _Spans:
    """Turns the chunks' UTF-8 byte offsets into str indices, decoding each part of the
    text once however many chunks there are (they come in order)."""

    def __init__(self, text, encoded):
        self._text = text
        self._encoded = encoded
        self._ascii = len(text) == len(encoded)
        self._byte = 0
        self._char = 0

    def index(self, offset):
        offset = min(offset, len(self._encoded))
        if self._ascii:
            return offset
        # A word comes after its chunk's end: step back over what lies between.
        if offset < self._byte:
            self._char -= len(self._encoded[offset:self._byte].decode("utf-8", "ignore"))
        else:
            self._char += len(self._encoded[self._byte:offset].decode("utf-8", "ignore"))
        self._byte = offset
        return self._char

    def span(self, offset, length):
        start = self.index(offset)
        end = self.index(offset + length)
        return self._text[start:end], (start, end)


# --- The handle and its users -----------------------------------------------------------------

# Voices collected inside a library callback wait here: the library may hold a lock there
# that freeing a voice takes.
_pending_free = []
_pending_lock = threading.Lock()


def _free_pending():
    with _pending_lock:
        pointers = _pending_free[:]
        del _pending_free[:]
    for pointer in pointers:
        lib.brimlark_voice_free(pointer)


class _Handle:
    """A loaded voice's pointer and the calls using it. The voice is freed only once no
    call is in flight (the library requires it); closing cancels the streams first."""

    def __init__(self, pointer):
        self._pointer = pointer
        self._cond = threading.Condition()
        self._users = 0
        self._streams = set()
        self._closed = False

    def acquire(self):
        with self._cond:
            if self._closed:
                raise ValueError("the voice is closed")
            self._users += 1
            return self._pointer

    def release(self):
        with self._cond:
            self._users -= 1
            if self._users == 0:
                self._cond.notify_all()

    def add_stream(self, channel):
        with self._cond:
            self._streams.add(channel)

    def remove_stream(self, channel):
        with self._cond:
            self._streams.discard(channel)

    def close(self):
        with self._cond:
            self._closed = True
            for channel in self._streams:
                channel.cancel(Error("the voice was closed while it spoke"))
            if self._users and in_callback():
                raise RuntimeError("a voice cannot be closed inside a library callback "
                                   "while it speaks")
            while self._users:
                self._cond.wait()
            pointer, self._pointer = self._pointer, None
        if pointer is None:
            return
        if in_callback():
            with _pending_lock:
                _pending_free.append(pointer)
        else:
            lib.brimlark_voice_free(pointer)
            _free_pending()


class _Channel:
    """Hands chunks from the synthesizing thread to the reader, at most `capacity` ahead."""

    def __init__(self, capacity):
        self._cond = threading.Condition()
        self._items = collections.deque()
        self._capacity = capacity
        self._done = False
        self.cancelled = False
        self.error = None

    def put(self, item):
        """Waits for room; False when the reader has gone and synthesis should stop."""
        with self._cond:
            while len(self._items) >= self._capacity and not self.cancelled:
                self._cond.wait()
            if self.cancelled:
                return False
            self._items.append(item)
            self._cond.notify_all()
            return True

    def get(self):
        """The next chunk, or None once the synthesis has ended."""
        with self._cond:
            while not self._items and not self._done:
                self._cond.wait()
            if not self._items:
                return None
            item = self._items.popleft()
            self._cond.notify_all()
            return item

    def finish(self, error):
        with self._cond:
            self._done = True
            if self.error is None:
                self.error = error
            self._cond.notify_all()

    def cancel(self, error=None):
        with self._cond:
            self.cancelled = True
            self._items.clear()
            if self.error is None:
                self.error = error
            self._cond.notify_all()


def _chunk_of(c, spans):
    """A Chunk from the library's, its samples, words and marks copied."""
    text, span = spans.span(c.text_offset, c.text_length)
    rate = max(c.sample_rate, 1)
    words = []
    for k in range(c.word_count if c.words else 0):
        w = c.words[k]
        word_text, word_span = spans.span(w.text_offset, w.text_length)
        start = c.stream_offset + w.sample_offset
        words.append(Word(word_text, word_span, start / rate, (start + w.sample_count) / rate,
                          w.sample_offset, w.sample_count))
    marks = []
    for k in range(c.mark_count if c.marks else 0):
        m = c.marks[k]
        name = m.name.decode("utf-8", "replace") if m.name is not None else ""
        marks.append(Mark(name, (c.stream_offset + m.sample_offset) / rate, m.sample_offset))
    return Chunk(_copy_samples(c.samples, c.sample_count), text, span, c.index,
                 c.silence_count, c.sample_rate, c.stream_offset, tuple(words), tuple(marks),
                 bool(c.timings_estimated))


def _synthesize_into(channel, pointer, handle, encoded, params, spans):
    """The stream's worker: runs the library's synthesis, putting each chunk in channel."""

    def on_chunk(chunk_pointer, user):
        with callback_scope():
            try:
                flush_log()  # no library lock is held here
                chunk = _chunk_of(chunk_pointer.contents, spans)
                return 0 if channel.put(chunk) else 1
            except BaseException as error:  # MemoryError and the like: stop, tell the reader
                channel.cancel(error)
                return 1

    callback = CHUNK_CALLBACK(on_chunk)  # referenced here until the call returns
    error = None
    try:
        status = lib.brimlark_synthesize(pointer, encoded, byref(params), callback, None)
        if status != _library.OK and not (status == _library.CANCELLED and channel.cancelled):
            error = last_error(status)
    except BaseException as caught:
        error = caught
    finally:
        handle.release()
        channel.finish(error)


# --- Voices -------------------------------------------------------------------------------------

class Voice:
    """A loaded voice: an ONNX model and its JSON configuration.

    Any number of threads may speak with one voice at once. Use it as a context manager,
    or call close(); a voice is also released when it is collected.
    """

    def __init__(self, model_path, config_path=None, espeak_data=None, threads=1,
                 lexicon=None):
        params = lib.brimlark_voice_default_params()
        if lexicon is not None:
            params.lexicon_path = _path_bytes("lexicon", lexicon)
        if config_path is not None:
            params.config_path = _path_bytes("config_path", config_path)
        if espeak_data is not None:
            params.espeak_data_path = _path_bytes("espeak_data", espeak_data)
        params.inference_threads = _int32("threads", threads, 0)
        model = _path_bytes("model_path", model_path)
        _free_pending()
        pointer = lib.brimlark_voice_load(model, byref(params))
        if not pointer:
            raise last_error(None)
        self._handle = _Handle(pointer)
        self._finalizer = weakref.finalize(self, self._handle.close)
        self._model_path = os.fspath(model_path)
        self.info = self._read_info(pointer)

    @staticmethod
    def _read_info(pointer):
        info = _library.VoiceInfo()
        status = lib.brimlark_voice_get_info(pointer, byref(info))
        if status != _library.OK:
            raise last_error(status)
        names = []
        for number in range(max(info.num_speakers, 0)):
            name = lib.brimlark_voice_speaker_name(pointer, number)
            names.append(name.decode("utf-8", "replace") if name is not None else None)
        decode = lambda s: s.decode("utf-8", "replace") if s is not None else ""
        return VoiceInfo(
            sample_rate=info.sample_rate,
            num_speakers=info.num_speakers,
            speakers=tuple(names) if any(n is not None for n in names) else (),
            language=decode(info.language),
            espeak_voice=decode(info.espeak_voice),
            scales=Scales(*(_shortest(x) for x in (info.noise_scale, info.length_scale,
                                                     info.noise_w))),
            has_speaker_input=bool(info.has_speaker_input))

    # --- Lifecycle ---

    def close(self):
        """Releases the voice; waits for calls in flight and stops its streams. Idempotent."""
        self._finalizer()

    @property
    def closed(self):
        return not self._finalizer.alive

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        state = "closed" if self.closed else "%d Hz" % self.info.sample_rate
        return "<brimlark.Voice %r (%s)>" % (self._model_path, state)

    @property
    def sample_rate(self):
        return self.info.sample_rate

    # --- Speaking ---

    def _speaker_number(self, speaker):
        if speaker is None:
            return _library.SPEAKER_DEFAULT
        if isinstance(speaker, str):
            if "\0" in speaker:
                raise ValueError("speaker contains a NUL character: %r" % speaker)
            pointer = self._handle.acquire()
            try:
                number = lib.brimlark_voice_speaker_id(pointer, speaker.encode("utf-8"))
            finally:
                self._handle.release()
            if number < 0:
                known = ", ".join(n for n in self.info.speakers if n is not None) or "none"
                raise ValueError("the voice has no speaker named %r (its speakers: %s)"
                                 % (speaker, known))
            return number
        return _int32("speaker", speaker, 0)

    def _params(self, speaker, speed, length_scale, sentence_silence, noise_scale, noise_w,
                normalize, ssml):
        params = lib.brimlark_synth_default_params()
        if not isinstance(ssml, bool):
            raise TypeError("ssml must be True or False, not %s" % type(ssml).__name__)
        params.text_format = _library.TEXT_SSML if ssml else _library.TEXT_PLAIN
        params.speaker = self._speaker_number(speaker)
        speed = _float32("speed", speed, 0.0, inclusive=False)
        if length_scale is not None:
            params.length_scale = _float32("length_scale", length_scale, 0.0, inclusive=False)
        elif speed != 1.0:
            # Relative to the voice's own pace, so that speed 1.01 is a little faster than 1.
            scale = self.info.scales.length_scale / speed
            if not math.isfinite(scale) or ctypes.c_float(scale).value <= 0.0:
                raise ValueError("speed %r gives a length scale out of range (%g)"
                                 % (speed, scale))
            params.length_scale = _float32("length scale", scale, 0.0, inclusive=False)
        if noise_scale is not None:
            params.noise_scale = _float32("noise_scale", noise_scale, 0.0, inclusive=True)
        if noise_w is not None:
            params.noise_w = _float32("noise_w", noise_w, 0.0, inclusive=True)
        params.sentence_silence = _float32("sentence_silence", sentence_silence, 0.0,
                                           inclusive=True)
        params.normalize = _library.NORMALIZE_PEAK if normalize else _library.NORMALIZE_OFF
        return params

    def synthesize(self, text, speaker=None, speed=1.0, length_scale=None,
                   sentence_silence=0.2, noise_scale=None, noise_w=None, normalize=True,
                   ssml=False):
        """Speaks text into one int16 array at info.sample_rate.

        speaker: a number or a name of info.speakers (None: the voice's default).
        speed: above 1 is faster (the voice's length scale divided by it), unless
        length_scale is given (larger is slower). sentence_silence: seconds between
        sentences. noise_scale, noise_w: None keeps the voice's. normalize: each
        sentence's peak to full scale, else the model's output clipped to 16 bits.
        ssml: text is SSML (breaks, marks, say-as, sub, phoneme, prosody, ...); malformed
        markup raises brimlark.Error naming its line and column, and nothing is spoken.
        """
        encoded = _text_bytes(text)
        params = self._params(speaker, speed, length_scale, sentence_silence, noise_scale,
                              noise_w, normalize, ssml)
        pointer = self._handle.acquire()
        try:
            samples = POINTER(c_int16)()
            count = c_size_t()
            status = lib.brimlark_synthesize_to_buffer(pointer, encoded, byref(params),
                                                       byref(samples), byref(count))
            if status != _library.OK:
                raise last_error(status)
            try:
                return _copy_samples(samples, count.value)
            finally:
                lib.brimlark_free(samples)
        finally:
            self._handle.release()

    def stream(self, text, speaker=None, speed=1.0, length_scale=None, sentence_silence=0.2,
               noise_scale=None, noise_w=None, normalize=True, ssml=False):
        """Speaks text sentence by sentence: an iterator of Chunk, each yielded as soon as
        it is made (the same arguments as synthesize). The chunks' samples joined are what
        synthesize returns. Each chunk has its words (the substring of text each was read
        from, its start and end in seconds) and, with ssml, the marks it reaches. Leaving
        the loop early (break, an exception, close()) cancels the synthesis and returns
        once it has stopped. Synthesis starts at the first next(); its errors are raised
        there, after the chunks made before them."""
        encoded = _text_bytes(text)
        params = self._params(speaker, speed, length_scale, sentence_silence, noise_scale,
                              noise_w, normalize, ssml)
        return self._stream(text, encoded, params)

    def _stream(self, text, encoded, params):
        handle = self._handle
        pointer = handle.acquire()  # released by the worker when the call returns
        channel = _Channel(STREAM_AHEAD)
        handle.add_stream(channel)
        worker = threading.Thread(
            target=_synthesize_into, name="brimlark-stream", daemon=True,
            args=(channel, pointer, handle, encoded, params, _Spans(text, encoded)))
        try:
            worker.start()
        except BaseException:
            handle.release()
            handle.remove_stream(channel)
            raise
        try:
            while True:
                chunk = channel.get()
                if chunk is None:
                    break
                yield chunk
        finally:
            channel.cancel()
            worker.join()
            handle.remove_stream(channel)
        if channel.error is not None:
            raise channel.error

    def to_wav(self, text, path, speaker=None, speed=1.0, length_scale=None,
               sentence_silence=0.2, noise_scale=None, noise_w=None, normalize=True,
               ssml=False):
        """Speaks text into a mono 16-bit WAV file (the same arguments as synthesize). A
        regular file is replaced only when complete; a failure keeps the previous one."""
        encoded = _text_bytes(text)
        target = _path_bytes("path", path)
        params = self._params(speaker, speed, length_scale, sentence_silence, noise_scale,
                              noise_w, normalize, ssml)
        pointer = self._handle.acquire()
        try:
            status = lib.brimlark_synthesize_to_wav(pointer, encoded, target, byref(params))
            if status != _library.OK:
                raise last_error(status)
        finally:
            self._handle.release()

    # --- The front end ---

    def phonemize(self, text):
        """The IPA phonemes of text with the voice's eSpeak NG voice (sentences separated
        by a space)."""
        encoded = _text_bytes(text)
        return self._string_of(lambda pointer, out: lib.brimlark_voice_phonemize(
            pointer, encoded, out))

    def _string_of(self, call):
        """The library's string that call(voice pointer, pointer to the result) makes, taken
        over and freed; an error for a failed status."""
        pointer = self._handle.acquire()
        try:
            out = c_void_p()
            status = call(pointer, byref(out))
            if status != _library.OK:
                raise last_error(status)
            return _take_string(out)
        finally:
            self._handle.release()

    def normalize_text(self, text):
        """The text as the front end hands it to eSpeak NG for this voice: numbers,
        abbreviations and symbols as words, its lexicon's respellings in place."""
        encoded = _text_bytes(text)
        return self._string_of(lambda pointer, out: lib.brimlark_voice_normalize_text(
            pointer, encoded, out, None))

    def phoneme_ids(self, text):
        """The model ids the voice is fed for text, piece after piece as synthesize()
        infers them (each framed by start, pads and end), as an int64 array: the ids a
        voice is trained on."""
        return self.text_to_ids(text)

    def text_to_ids(self, text):
        """The model ids the voice is fed for text, piece after piece (each framed by
        start, pads and end), as an int64 array."""
        encoded = _text_bytes(text)
        pointer = self._handle.acquire()
        try:
            ids = POINTER(c_int64)()
            count = c_size_t()
            status = lib.brimlark_voice_text_to_ids(pointer, encoded, byref(ids), byref(count))
            if status != _library.OK:
                raise last_error(status)
            try:
                out = np.empty(count.value, dtype=np.int64)
                if count.value:
                    ctypes.memmove(out.ctypes.data, ids, count.value * out.itemsize)
                return out
            finally:
                lib.brimlark_free(ids)
        finally:
            self._handle.release()


def _take_string(pointer):
    try:
        return ctypes.string_at(pointer.value).decode("utf-8", "replace") if pointer.value else ""
    finally:
        lib.brimlark_free(pointer)


def phonemize(text, voice="en-us"):
    """The IPA phonemes eSpeak NG gives for text with one of its voices, without a model."""
    encoded = _text_bytes(text)
    if not isinstance(voice, str):
        raise TypeError("voice must be a str, not %s" % type(voice).__name__)
    if "\0" in voice:
        raise ValueError("voice contains a NUL character")
    ipa = c_void_p()
    status = lib.brimlark_phonemize(voice.encode("utf-8"), encoded, byref(ipa))
    if status != _library.OK:
        raise last_error(status)
    return _take_string(ipa)


def normalize_text(text, language="en"):
    """The text as the front end hands it to eSpeak NG for a language ("en", "en-us"):
    numbers, currency, dates, units, abbreviations and symbols as the words said. A
    language without tables gives the text back."""
    encoded = _text_bytes(text)
    if not isinstance(language, str):
        raise TypeError("language must be a str, not %s" % type(language).__name__)
    if "\0" in language:
        raise ValueError("language contains a NUL character")
    out = c_void_p()
    status = lib.brimlark_normalize_text(encoded, language.encode("utf-8"), byref(out))
    if status != _library.OK:
        raise last_error(status)
    return _take_string(out)
