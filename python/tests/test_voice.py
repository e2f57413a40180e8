# SPDX-License-Identifier: GPL-3.0-or-later
"""The package against the built library and the test voices (tests/voices/make_test_voices.py)."""
import concurrent.futures
import ctypes
import io
import json
import logging
import math
import os
import select
import subprocess
import threading
import wave

import numpy as np
import pytest

import brimlark
from brimlark import _voice

TEXT = "The first sentence is here. A second one follows! Does a third ask?"
RATE = 22050


def samples_of_wav(path):
    """The frames of a WAV file, read with the standard library (not ours)."""
    with wave.open(str(path), "rb") as w:
        assert (w.getnchannels(), w.getsampwidth()) == (1, 2)
        return w.getframerate(), np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")


def stream_threads():
    return [t for t in threading.enumerate() if t.name == "brimlark-stream"]


# --- What a voice is ---------------------------------------------------------------------------

@pytest.mark.parametrize("name, speakers, scales", [
    ("single", (), (0.667, 1.0, 0.8)),
    ("multi", ("ava", "ben", "cleo", "dev"), (0.667, 1.0, 0.8)),
    ("echo_scales", (), (0.25, 1.5, 0.125)),
])
def test_info_shows_the_configuration(load, name, speakers, scales):
    voice = load(name)
    info = voice.info
    assert info.sample_rate == voice.sample_rate == RATE
    assert info.speakers == speakers
    assert info.num_speakers == max(len(speakers), 1)
    assert info.has_speaker_input == (name == "multi")
    assert (info.espeak_voice, info.language) == ("en-us", "en-us")
    assert info.scales == scales  # as the configuration writes them, not float32's digits


def test_a_closed_voice_refuses_calls_and_closes_again_quietly(voice_path):
    with brimlark.Voice(voice_path("single")) as voice:
        assert len(voice.synthesize("Hi.")) > 0
    assert voice.closed
    voice.close()
    for call in (lambda: voice.synthesize("Hi."), lambda: list(voice.stream("Hi.")),
                 lambda: voice.phonemize("Hi.")):
        with pytest.raises(ValueError, match="closed"):
            call()


# --- The three ways to speak agree ---------------------------------------------------------------

def test_synthesize_stream_and_to_wav_give_the_same_samples(load, tmp_path):
    voice = load("single")
    whole = voice.synthesize(TEXT)
    assert whole.dtype == np.int16 and whole.ndim == 1
    chunks = list(voice.stream(TEXT))
    assert [c.index for c in chunks] == [0, 1, 2]
    assert np.array_equal(np.concatenate([c.samples for c in chunks]), whole)

    silence = round(0.2 * RATE)
    assert chunks[0].silence == 0
    for c in chunks[1:]:
        assert abs(c.silence - silence) <= 1
        assert not c.samples[:c.silence].any() and c.samples[c.silence:].any()
    assert all(c.sample_rate == RATE for c in chunks)

    voice.to_wav(TEXT, tmp_path / "out.wav")
    rate, frames = samples_of_wav(tmp_path / "out.wav")
    assert rate == RATE and np.array_equal(frames, whole)


def test_sentence_silence_is_what_the_chunks_begin_with(load):
    voice = load("single")
    loose = list(voice.stream(TEXT, sentence_silence=0.5))
    tight = list(voice.stream(TEXT, sentence_silence=0.0))
    assert [c.silence for c in tight] == [0, 0, 0]
    assert abs(loose[1].silence - round(0.5 * RATE)) <= 1
    assert np.array_equal(loose[1].samples[loose[1].silence:], tight[1].samples)
    assert np.array_equal(voice.synthesize(TEXT, sentence_silence=0.0),
                          np.concatenate([c.samples for c in tight]))


@pytest.mark.parametrize("text", [
    TEXT,
    "Café au lait, s'il vous plaît. Ünïcödé “quotes” — and ß! Last: naïve?",
])
def test_chunk_spans_are_str_indices_of_their_sentences(load, text):
    chunks = list(load("single").stream(text))
    assert len(chunks) == 3
    previous_end = 0
    for c, first_word in zip(chunks, [text.split()[0], None, None]):
        start, end = c.span
        assert c.text == text[start:end] and c.text.strip()
        assert previous_end <= start < end <= len(text)
        previous_end = end
        if first_word:
            assert c.text.startswith(first_word)
    assert chunks[-1].text.rstrip().endswith(text.rstrip()[-5:])


def test_nothing_to_speak_gives_no_samples_and_no_chunks(load, tmp_path):
    voice = load("single")
    for text in ("", "   \n\t "):
        assert voice.synthesize(text).shape == (0,)
        assert list(voice.stream(text)) == []


def test_normalize_off_keeps_the_models_level(load):
    voice = load("single")  # every id's tone peaks at exactly 0.3
    # Normalised, the peak is at -1 dBFS.
    assert np.abs(voice.synthesize("Hi.").astype(np.int32)).max() == int(32767 * 10 ** (-1 / 20))
    raw_peak = np.abs(voice.synthesize("Hi.", normalize=False).astype(np.int32)).max()
    assert abs(raw_peak - 0.3 * 32767) <= 2


# --- What the model is fed: the echo voices ----------------------------------------------------

def echoed(samples, with_sid):
    """The echo model's inputs, recovered from its peak-normalised output: the ids, the id
    count N, the three scales and, with "sid", the speaker. N at its known place gives the
    gain; step is one sample in input units, the precision of the floats."""
    extra = 5 if with_sid else 4
    n = len(samples) - extra
    assert n > 0
    gain = samples[n] / n
    values = samples.astype(np.float64) / gain
    ids = np.rint(values[:n]).astype(np.int64)
    return ids, values[n + 1:n + 4], (values[n + 4] if with_sid else None), 2.0 / gain


def expected_ids(voice_dir, name, voice, text):
    """The ids for one sentence worked out here: the voice's phonemes mapped through its
    configuration's phoneme_id_map, framed by "^" and "_" ... "$", each phoneme padded."""
    with open("%s/%s.onnx.json" % (voice_dir, name), encoding="utf-8") as f:
        id_map = json.load(f)["phoneme_id_map"]
    ids = id_map["^"] + id_map["_"]
    for phoneme in voice.phonemize(text).strip():
        if phoneme in id_map:
            ids += id_map[phoneme] + id_map["_"]
    return ids + id_map["$"]


@pytest.mark.parametrize("name, kwargs, scales, sid", [
    ("echo", {}, (0.667, 1.0, 0.8), None),
    ("echo_scales", {}, (0.25, 1.5, 0.125), None),
    # speed divides the voice's own length scale; length_scale replaces it.
    ("echo_scales", {"speed": 2.0}, (0.25, 0.75, 0.125), None),
    ("echo_scales", {"speed": 0.5}, (0.25, 3.0, 0.125), None),
    ("echo_scales", {"speed": 2.0, "length_scale": 0.5}, (0.25, 0.5, 0.125), None),
    ("echo", {"noise_scale": 0.5, "noise_w": 0.0}, (0.5, 1.0, 0.0), None),
    ("echo_sid", {}, (0.667, 1.0, 0.8), 0),
    ("echo_sid", {"speaker": 3}, (0.667, 1.0, 0.8), 3),
])
def test_echo_voices_show_the_ids_scales_and_speaker(load, voice_dir, name, kwargs, scales, sid):
    voice = load(name)
    text = "Hello there, world."
    ids, fed_scales, fed_sid, step = echoed(voice.synthesize(text, **kwargs), name == "echo_sid")
    assert ids.tolist() == voice.text_to_ids(text).tolist()
    assert ids.tolist() == expected_ids(voice_dir, name, voice, text)
    assert fed_scales == pytest.approx(scales, abs=step)
    if sid is not None:
        assert fed_sid == pytest.approx(sid, abs=step)


def test_a_speaker_is_chosen_by_number_or_by_name(load):
    voice = load("multi")
    by_name = voice.synthesize("Hi there.", speaker="cleo")
    assert np.array_equal(by_name, voice.synthesize("Hi there.", speaker=2))
    assert not np.array_equal(by_name, voice.synthesize("Hi there.", speaker=0))
    assert np.array_equal(voice.synthesize("Hi there.", speaker=np.int64(2)), by_name)


# --- Errors --------------------------------------------------------------------------------------

def test_a_failure_is_reported_once_in_its_exception_naming_the_missing_file(voice_path, caplog):
    # It was logged too, and a missing model was reported as its missing configuration.
    missing = voice_path("no_such_voice")
    cases = [
        (lambda: brimlark.Voice(missing), "cannot open the model %s: No such file" % missing),
        (lambda: brimlark.Voice(voice_path("echo"), config_path="/nonexistent/echo.json"),
         "Cannot open config: /nonexistent/echo.json"),
    ]
    for load, reason in cases:
        caplog.clear()
        with caplog.at_level(logging.ERROR, logger="brimlark"):
            with pytest.raises(brimlark.Error) as caught:
                load()
        assert reason in str(caught.value)
        assert [r.getMessage() for r in caplog.records if r.name == "brimlark"] == []


@pytest.mark.parametrize("name, call, fragment", [
    ("not_a_model", None, ""),
    ("echo", lambda v: v.synthesize("Hi.", speaker=1), "1"),
    ("multi", lambda v: v.synthesize("Hi.", speaker=99), "99"),
    ("single", lambda v: v.to_wav("Hi.", "/nonexistent-dir/out.wav"), "/nonexistent-dir"),
    ("single", lambda v: brimlark.phonemize("Hi.", voice="no-such-espeak-voice"),
     "no-such-espeak-voice"),
])
def test_library_failures_raise_its_message(load, voice_path, caplog, name, call, fragment):
    with caplog.at_level(logging.ERROR, logger="brimlark"):
        with pytest.raises(brimlark.Error) as caught:
            call(load(name)) if call else load(name)
    message = str(caught.value)
    assert message and fragment in message
    assert caught.value.status is None or caught.value.status > 0
    assert message not in [r.getMessage() for r in caplog.records]  # once, in the exception


class CallingHandler(logging.Handler):
    """A handler that calls the library for every record it gets."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def emit(self, record):
        self.seen.append((record.getMessage(), brimlark.phonemize("Handled.")))


@pytest.mark.parametrize("fail", [
    lambda voice: brimlark.phonemize("Hi.", voice="no-such-espeak-voice"),
    lambda voice: voice.synthesize("Hi.", speaker=99),
    lambda voice: list(voice.stream("One. Two.", speaker=99)),
    lambda voice: brimlark.Voice("/nonexistent/voice.onnx"),
])
def test_log_handlers_may_call_the_library(load, fail):
    # The library may log while it holds its eSpeak NG lock: a handler run right there,
    # calling the library, would wait for that lock forever.
    voice = load("multi")
    handler = CallingHandler()
    logger = logging.getLogger("brimlark")
    logger.addHandler(handler)
    try:
        with pytest.raises(brimlark.Error) as caught:
            fail(voice)
    finally:
        logger.removeHandler(handler)
    # The reason is the exception's alone; every other line reached the handler, which
    # could call the library.
    assert str(caught.value) not in [message for message, _ in handler.seen]
    assert all(handled == brimlark.phonemize("Handled.") for _, handled in handler.seen)


def test_each_thread_gets_the_message_of_its_own_failure(voice_path):
    paths = [voice_path("missing_%d" % i) for i in range(8)]
    start = threading.Barrier(len(paths))

    def fail(path):
        start.wait()
        for _ in range(20):
            try:
                brimlark.Voice(path)
            except brimlark.Error as error:
                if path not in str(error):
                    return str(error)
        return None

    with concurrent.futures.ThreadPoolExecutor(len(paths)) as pool:
        assert list(pool.map(fail, paths)) == [None] * len(paths)


@pytest.mark.parametrize("kwargs, error", [
    ({"speed": 0}, ValueError), ({"speed": -1.0}, ValueError),
    ({"speed": math.nan}, ValueError), ({"speed": math.inf}, ValueError),
    ({"speed": 1e-300}, ValueError),  # a length scale beyond float32
    ({"length_scale": 0.0}, ValueError), ({"length_scale": 1e-60}, ValueError),
    ({"sentence_silence": -0.1}, ValueError), ({"noise_scale": math.nan}, ValueError),
    ({"speaker": -1}, ValueError), ({"speaker": 2**31}, ValueError),
    ({"speaker": "nobody"}, ValueError), ({"speaker": "ava\0"}, ValueError),
    ({"speaker": 1.0}, TypeError), ({"speaker": True}, TypeError),
    ({"speed": "fast"}, TypeError),
    ({"text": "a\0b"}, ValueError), ({"text": "\ud800"}, ValueError),
    ({"text": b"bytes"}, TypeError), ({"text": None}, TypeError),
])
def test_bad_arguments_are_refused_before_the_library_sees_them(load, kwargs, error):
    voice = load("multi")
    kwargs = dict(kwargs)
    text = kwargs.pop("text", "Hi.")
    for call in (voice.synthesize, voice.stream, lambda t, **k: voice.to_wav(t, "/nonexistent-dir/x.wav", **k)):
        with pytest.raises(error):
            call(text, **kwargs)
    assert len(voice.synthesize("Hi.")) > 0


@pytest.mark.parametrize("kwargs, error", [
    ({"threads": -1}, ValueError), ({"threads": 2**31}, ValueError),
    ({"threads": 1.5}, TypeError), ({"config_path": "a\0b"}, ValueError),
])
def test_bad_load_arguments_are_refused(voice_path, kwargs, error):
    with pytest.raises(error):
        brimlark.Voice(voice_path("single"), **kwargs)


# --- Streams stop when their reader does ----------------------------------------------------------

LONG_TEXT = " ".join("Sentence number %d is short." % i for i in range(200))


@pytest.fixture
def made(monkeypatch):
    """Counts the chunks the library hands to the stream's callback."""
    counter = {"chunks": 0}
    original = _voice.Chunk

    def counting(*args):
        counter["chunks"] += 1
        return original(*args)

    monkeypatch.setattr(_voice, "Chunk", counting)
    return counter


@pytest.mark.parametrize("leave", ["break", "exception", "close"])
def test_leaving_a_stream_cancels_the_synthesis(load, made, leave):
    voice = load("single")
    # The for loops hold the only reference to their stream, as a reader's loop would.
    if leave == "break":
        for _ in voice.stream(LONG_TEXT):
            break
    elif leave == "exception":
        with pytest.raises(KeyError):
            for _ in voice.stream(LONG_TEXT):
                raise KeyError("the reader failed")
    else:
        chunks = voice.stream(LONG_TEXT)
        next(chunks)
        chunks.close()
    # Stopped, not finished: at most the chunks queued ahead and the one being handed over.
    assert made["chunks"] <= 1 + _voice.STREAM_AHEAD + 1
    assert stream_threads() == []
    assert len(voice.synthesize("Still speaks.")) > 0


def test_closing_the_voice_ends_its_streams_with_an_error(load, made):
    voice = load("single")
    chunks = voice.stream(LONG_TEXT)
    next(chunks)
    voice.close()
    with pytest.raises(brimlark.Error, match="closed"):
        list(chunks)
    assert made["chunks"] < 10 and stream_threads() == []


def test_a_stream_that_is_never_read_does_nothing(load, made):
    voice = load("single")
    voice.stream(LONG_TEXT)
    assert made["chunks"] == 0 and stream_threads() == []


# --- Threads ---------------------------------------------------------------------------------------

TEXTS = ["One voice, many threads.", "Each thread speaks its own text. Then another.",
         "Numbers too: 1, 2, 3.", TEXT]


def test_four_threads_at_once_give_what_one_at_a_time_gives(load):
    voice = load("multi")
    jobs = [(text, speaker) for text in TEXTS for speaker in range(4)]
    alone = [voice.synthesize(text, speaker=s) for text, s in jobs]
    start = threading.Barrier(4)

    def speak(k):
        start.wait()
        out = []
        for text, s in jobs[k::4]:
            out.append(voice.synthesize(text, speaker=s))
            out.append(np.concatenate([c.samples for c in voice.stream(text, speaker=s)]))
        return out

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        together = list(pool.map(speak, range(4)))
    for k in range(4):
        for i, (text, s) in enumerate(jobs[k::4]):
            expected = alone[jobs.index((text, s))]
            assert np.array_equal(together[k][2 * i], expected), (text, s)
            assert np.array_equal(together[k][2 * i + 1], expected), (text, s)


def test_the_gil_is_free_while_the_library_works(load, tmp_path):
    # to_wav into a pipe blocks inside the library once the pipe is full, until this thread
    # reads; it could not read if the call held the GIL. Seconds of silence overfill it.
    voice = load("single")
    fifo = tmp_path / "speech.fifo"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # the library wants a reader first
    try:
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            done = pool.submit(voice.to_wav, TEXT, fifo, sentence_silence=5.0)
            poller = select.poll()
            poller.register(reader, select.POLLIN)
            while not poller.poll(100):
                if done.done():
                    done.result()
                    pytest.fail("to_wav returned without writing")
            os.set_blocking(reader, True)
            data = b"".join(iter(lambda: os.read(reader, 1 << 16), b""))
            done.result()
    finally:
        os.close(reader)
    assert len(data) > 4 * (1 << 16)
    with wave.open(io.BytesIO(data), "rb") as w:
        frames = np.frombuffer(w.readframes(len(data)), dtype="<i2")
    assert np.array_equal(frames, voice.synthesize(TEXT, sentence_silence=5.0))


def test_a_waiting_stream_blocks_no_other_thread(load, caplog):
    # The stream's worker sits in its chunk callback (the queue full) while this thread and
    # others speak, fail and log: neither the GIL nor a lock may be held across that wait.
    voice = load("single")
    chunks = voice.stream(LONG_TEXT)
    first = next(chunks)

    def busy(i):
        try:
            brimlark.Voice("/nonexistent/%d.onnx" % i)
        except brimlark.Error:
            pass
        return voice.synthesize(TEXTS[i % len(TEXTS)])

    with caplog.at_level(logging.INFO, logger="brimlark"):
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(busy, range(8)))
    assert all(len(r) > 0 for r in results)
    assert next(chunks).index == first.index + 1
    chunks.close()


# --- The front end ---------------------------------------------------------------------------------

def test_phonemize_with_and_without_a_voice(load):
    ipa = brimlark.phonemize("Hello world.")
    assert isinstance(ipa, str) and "ˈ" in ipa
    assert load("single").phonemize("Hello world.") == ipa
    assert brimlark.phonemize("") == ""


def test_the_training_tool_gets_the_words_and_ids_the_engine_uses(load, tmp_path):
    assert brimlark.normalize_text("Dr. Smith paid $5.") == "Doctor Smith paid five dollars."
    assert brimlark.normalize_text("5 km", language="en-us") == "five kilometers"
    assert brimlark.normalize_text("5 km", language="de") == "5 km"
    with pytest.raises(TypeError):
        brimlark.normalize_text("x", language=None)
    lexicon = tmp_path / "lexicon"
    lexicon.write_text("nginx engine x\n", encoding="utf-8")
    voice = load("echo", lexicon=str(lexicon))
    assert voice.normalize_text("I run nginx.") == "I run engine x."
    assert voice.phoneme_ids("nginx").tolist() == voice.phoneme_ids("engine x").tolist()
    assert voice.phoneme_ids("Yes, sir.").tolist() == voice.text_to_ids("Yes, sir.").tolist()
    lexicon.write_text("broken\n", encoding="utf-8")
    with pytest.raises(brimlark.Error, match="lexicon:1: the word has no pronunciation"):
        load("echo", lexicon=str(lexicon))


def test_library_versions():
    assert brimlark.library_version() == brimlark.__version__
    assert "ONNX Runtime" in brimlark.dependency_versions()


# --- Words, marks and SSML -----------------------------------------------------------------------

LAYOUT_PROGRAM = r"""
#include <stddef.h>
#include <stdio.h>
#include "brimlark.h"
#define FIELD(type, field) printf("%s %s %zu %zu\n", #type, #field, offsetof(type, field), \
                                  sizeof(((type *)0)->field));
#define SIZE(type) printf("%s - 0 %zu\n", #type, sizeof(type));
int main(void) {
    %s
    return 0;
}
"""


def test_the_structs_mirror_the_header_field_by_field(tmp_path):
    """A field missing, added or of another size in the ctypes mirror shifts what follows it:
    the library then writes past a Python buffer. The C compiler says where each field is."""
    from brimlark import _library
    mirrors = {"brimlark_synth_params": _library.SynthParams, "brimlark_chunk": _library.Chunk,
               "brimlark_word": _library.Word, "brimlark_mark": _library.Mark,
               "brimlark_voice_params": _library.VoiceParams,
               "brimlark_voice_info": _library.VoiceInfo}
    body = []
    for c_name, mirror in mirrors.items():
        body.append("SIZE(%s)" % c_name)
        body += ["FIELD(%s, %s)" % (c_name, field) for field, _ in mirror._fields_]
    source = tmp_path / "layout.c"
    source.write_text(LAYOUT_PROGRAM.replace("%s\n    return", "\n    ".join(body) + "\n    return"))
    include = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                           "include")
    program = tmp_path / "layout"
    compiled = subprocess.run(["cc", "-I", include, str(source), "-o", str(program)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert compiled.returncode == 0, compiled.stdout  # a field the header does not have
    seen = {}
    for line in subprocess.run([str(program)], stdout=subprocess.PIPE, text=True,
                               check=True).stdout.splitlines():
        c_name, field, offset, size = line.split()
        seen[(c_name, field)] = (int(offset), int(size))
    for c_name, mirror in mirrors.items():
        assert seen[(c_name, "-")][1] == ctypes.sizeof(mirror), c_name
        for field, _ in mirror._fields_:
            descriptor = getattr(mirror, field)
            assert seen[(c_name, field)] == (descriptor.offset, descriptor.size), (c_name, field)


def distinct(words):
    """The words' texts with repeats in a row merged: a number the front end reads as
    several words may come as several words that each span what was written."""
    texts = []
    for w in words:
        if not texts or texts[-1] != w.text:
            texts.append(w.text)
    return texts


def check_timings(chunks, source):
    """Every word names its substring of source; times rise and stay within their chunk."""
    previous = None
    for c in chunks:
        chunk_start = c.offset / c.sample_rate
        chunk_end = (c.offset + len(c.samples)) / c.sample_rate
        for w in c.words:
            assert w.text == source[w.span[0]:w.span[1]] and w.text.strip() == w.text, w
            assert c.span[0] <= w.span[0] < w.span[1] <= c.span[1] or source.startswith("<"), w
            assert chunk_start <= w.start < w.end <= chunk_end + 1e-9, (w, chunk_start, chunk_end)
            assert 0 <= w.sample_offset and w.sample_offset + w.sample_count <= len(c.samples)
            assert w.start == pytest.approx((c.offset + w.sample_offset) / c.sample_rate)
            if previous is not None:
                assert previous.end <= w.start + 1e-9, (previous, w)
            previous = w
        for m in c.marks:
            assert chunk_start <= m.time <= chunk_end + 1e-9 and m.sample_offset <= len(c.samples)
    offsets = [c.offset for c in chunks]
    assert offsets == list(np.cumsum([0] + [len(c.samples) for c in chunks[:-1]]))


@pytest.mark.parametrize("text, ssml, words", [
    ("Hello world. A second sentence follows!", False,
     ["Hello", "world", "A", "second", "sentence", "follows"]),
    # Non-ASCII letters: str indices, not UTF-8 bytes.
    ("Café crème, naïve Ünïcödé. Straße!", False, ["Café", "crème", "naïve", "Ünïcödé", "Straße"]),
    # Numbers the front end reads as several words span what was written.
    ("It costs $5 on 3 May, 42 times.", False, None),
    # Markup is no word; an entity is counted whole; a sub's words span what was written.
    ('<speak>Hello <emphasis>big</emphasis> world. Caf&#233; at <sub alias="World Wide Web '
     'Consortium">W3C</sub>.</speak>', True, ["Hello", "big", "world", "Caf&#233;", "at", "W3C"]),
])
@pytest.mark.parametrize("name", ["single", "timed"])  # times estimated, and the model's own
def test_words_name_their_substrings_and_times(load, name, text, ssml, words):
    voice = load(name)
    chunks = list(voice.stream(text, ssml=ssml))
    assert chunks and all(c.words for c in chunks), [c.text for c in chunks]
    check_timings(chunks, text)
    found = distinct(w for c in chunks for w in c.words)
    if words is not None:
        assert found == words
    else:  # the numbers: each number's words span the number as written, and no more
        assert found[:2] == ["It", "costs"] and found[-1] == "times"
        assert all(w in ("$5", "on", "3", "May", "3 May", "42") for w in found[2:-1]), found
        assert "$5" in found and "42" in found
    assert np.array_equal(np.concatenate([c.samples for c in chunks]),
                          voice.synthesize(text, ssml=ssml))


@pytest.mark.parametrize("name", ["single", "timed"])
def test_marks_fall_between_their_words(load, name):
    text = ('<speak><mark name="start"/>One two <mark name="mid"/>three.'
            '<s>Four <mark name="späte"/>five.</s></speak>')
    chunks = list(load(name).stream(text, ssml=True))
    check_timings(chunks, text)
    marks = [m for c in chunks for m in c.marks]
    assert [m.name for m in marks] == ["start", "mid", "späte"]
    words = {w.text: w for c in chunks for w in c.words}
    assert marks[0].time <= words["One"].start
    assert words["two"].start < marks[1].time <= words["three"].start + 1e-9
    assert words["Four"].start < marks[2].time <= words["five"].start + 1e-9


def test_markup_is_spoken_as_text_without_ssml_and_bad_markup_fails_whole(load):
    voice = load("single")
    plain = voice.synthesize("<speak>Hi there.</speak>")
    ssml = voice.synthesize("<speak>Hi there.</speak>", ssml=True)
    assert len(ssml) < len(plain)  # the tags read as words when it is not SSML
    broken = "<speak>\nHi <break time='1s'> there.</speak>"
    for call in (voice.synthesize, lambda t, **k: list(voice.stream(t, **k))):
        with pytest.raises(brimlark.Error, match="line 2"):
            call(broken, ssml=True)
    with pytest.raises(TypeError, match="ssml"):
        voice.synthesize("Hi.", ssml="yes")


def test_a_chunks_words_and_marks_become_str_spans_and_seconds():
    """The conversion alone, on chunks made here: byte offsets into str indices however the
    words and chunks step through a non-ASCII text, and a chunk without words or marks."""
    from brimlark import _library
    text = "Ünï café. Straße über"
    encoded = text.encode("utf-8")
    spans = _voice._Spans(text, encoded)
    samples = (ctypes.c_int16 * 100)()

    def chunk(offset, length, stream_offset, words, marks):
        word_array = (_library.Word * max(len(words), 1))(*[_library.Word(*w) for w in words])
        mark_array = (_library.Mark * max(len(marks), 1))(*[_library.Mark(*m) for m in marks])
        c = _library.Chunk(samples=samples, sample_count=100, sample_rate=1000,
                           text_offset=offset, text_length=length, stream_offset=stream_offset,
                           words=word_array if words else None, word_count=len(words),
                           marks=mark_array if marks else None, mark_count=len(marks),
                           timings_estimated=1)
        return _voice._chunk_of(c, spans)

    def at(word):
        start = encoded.index(word.encode("utf-8"))
        return start, len(word.encode("utf-8"))

    first = chunk(0, len("Ünï café.".encode()), 0,
                  [(*at("Ünï"), 0, 40), (*at("café"), 40, 60)], [("m\u00e4".encode(), 40)])
    assert [(w.text, w.span, w.start, w.end) for w in first.words] == [
        ("Ünï", (0, 3), 0.0, 0.04), ("café", (4, 8), 0.04, 0.1)]
    assert first.marks == (brimlark.Mark("mä", 0.04, 40),) and first.timings_estimated
    second = chunk(*at("Straße über"), 100,
                   [(*at("Straße"), 10, 50), (*at("über"), 60, 40)], [])
    assert [(w.text, w.span, w.start) for w in second.words] == [
        ("Straße", (10, 16), 0.11), ("über", (17, 21), 0.16)]
    assert (second.text, second.offset) == ("Straße über", 100)
    bare = chunk(0, 0, 200, [], [])
    assert (bare.words, bare.marks, bare.text) == ((), (), "")


MARKS_AFTER = ('<speak>Hello world<mark name="end"/>. One. <break time="300ms"/>'
               '<mark name="after"/>Two.</speak>')


def marks_and_words(voice, text):
    chunks = list(voice.stream(text, ssml=True))
    return ({m.name: m for c in chunks for m in c.marks},
            {w.text: w for c in chunks for w in c.words})


@pytest.mark.parametrize("name", ["single", "timed"])
def test_a_mark_after_a_chunks_last_word_falls_after_it(load, name):
    marks, words = marks_and_words(load(name), MARKS_AFTER)
    assert marks["end"].time >= words["world"].end - 1e-9


@pytest.mark.parametrize("name", ["single", "timed"])
def test_a_mark_after_a_break_falls_after_its_silence(load, name):
    marks, words = marks_and_words(load(name), MARKS_AFTER)
    assert words["One"].end + 0.3 <= marks["after"].time <= words["Two"].start + 1e-9
