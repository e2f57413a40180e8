# SPDX-License-Identifier: GPL-3.0-or-later
"""The teachers a voice is distilled from, and the text they read.

Each teacher turns a sentence into an utterance: the code points the engine's phonemizer
produces for it (eSpeak NG's IPA, clauses joined as the engine joins them), the samples each
code point lasts, and the audio at 22050 Hz. Pauses between clauses are cut out, because
the engine's ids do not mark where a clause ends.

A teacher is a plug-in (see Teacher below): it speaks a batch of sentences into WAV files
and, when it can, says where its phones begin and end. eSpeak NG's own timing is then
carried over to the teacher's audio, by aligning the phones where the teacher gives them
and otherwise by aligning the two recordings. A Debian voice is one line of TEACHERS.
"""
import ast
import ctypes
import os
import pathlib
import random
import re
import subprocess
import tempfile
import wave

import numpy as np

SAMPLE_RATE = 22050

# Code points that take no time of their own: stress and length marks, the syllabic mark.
TIMELESS = {0x2C8, 0x2CC, 0x2D0, 0x2D1, 0x329, 0x32F, 0x303, 0x30A, 0x325, 0x361, 0x200D}

LEAD_MAX = 0.25            # seconds of leading or trailing silence kept, at most
CLAUSE_PAUSE = 0.02        # seconds of a cut pause kept, on the id before it


# --- Text ---------------------------------------------------------------------------------

SENTENCE = re.compile(r"[A-Z][A-Za-z0-9 ,;:'-]*[a-z][.?!]")
CAMEL = re.compile(r"[a-z][A-Z]|--|''")


def corpus_sentences(roots=("/usr/lib/python3.11", "/usr/lib/python3/dist-packages"),
                     exclude=(), min_words=4, max_words=20):
    """Plain English sentences from the docstrings of the Python code on the machine."""
    excluded = {s.lower().strip() for s in exclude}
    found = set()
    for root in roots:
        for path in sorted(pathlib.Path(root).rglob("*.py")):
            try:
                tree = ast.parse(path.read_text(errors="ignore"))
            except (SyntaxError, ValueError, OSError, RecursionError):
                continue
            for node in ast.walk(tree):
                if not isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef,
                                         ast.AsyncFunctionDef)):
                    continue
                doc = ast.get_docstring(node)
                if not doc:
                    continue
                for paragraph in re.split(r"\n\s*\n", doc):
                    text = " ".join(paragraph.split())
                    for s in re.split(r"(?<=[.?!])\s+", text):
                        if (min_words <= len(s.split()) <= max_words and SENTENCE.fullmatch(s)
                                and not CAMEL.search(s) and s.lower() not in excluded):
                            found.add(s)
    sentences = sorted(found)
    random.Random(15).shuffle(sentences)
    return sentences


HELD_OUT_COUNT = 30   # the last sentences of a language's text, never trained on


def catalog_split(language):
    """-> (sentences to train on, held-out sentences to measure with) for a language."""
    sentences = catalog_sentences(language)
    return sentences[:-HELD_OUT_COUNT], sentences[-HELD_OUT_COUNT:]


def catalog_sentences(language, exclude=(), min_words=4, max_words=20):
    """Sentences in another language, from the message translations installed here
    (/usr/share/locale/LANG/LC_MESSAGES/*.mo): plain text a program prints, in full."""
    import gettext
    excluded = {s.lower().strip() for s in exclude}
    letter = r"[^\W\d_]"
    sentence = re.compile(rf"{letter}[\w ,;:'-]*{letter}[.?!]")
    found = set()
    for path in sorted(pathlib.Path("/usr/share/locale", language, "LC_MESSAGES").glob("*.mo")):
        try:
            with open(path, "rb") as f:
                catalog = gettext.GNUTranslations(f)._catalog
        except Exception:  # a damaged or odd catalog: use the others
            continue
        for value in catalog.values():
            if not isinstance(value, str):
                continue
            for s in re.split(r"(?<=[.?!])\s+", " ".join(value.split())):
                if (min_words <= len(s.split()) <= max_words and sentence.fullmatch(s)
                        and s[0].isupper() and "_" not in s and "--" not in s
                        and s.lower() not in excluded):
                    found.add(s)
    sentences = sorted(found)
    random.Random(15).shuffle(sentences)
    return sentences


# --- The engine's framing -----------------------------------------------------------------

def clause_codepoints(clause):
    """What the engine keeps of a clause's IPA: language switches "(xx)" and joiners go."""
    out = []
    skipping = False
    for ch in clause:
        if skipping:
            skipping = ch != ")"
            continue
        if ch == "(":
            skipping = True
            continue
        if ch in "\u200d\ufeff":
            continue
        out.append(ch)
    return out


class Espeak:
    """eSpeak NG through its library, synchronous, with IPA phoneme events."""

    class Event(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("unique_identifier", ctypes.c_uint),
                    ("text_position", ctypes.c_int), ("length", ctypes.c_int),
                    ("audio_position", ctypes.c_int), ("sample", ctypes.c_int),
                    ("user_data", ctypes.c_void_p), ("id", ctypes.c_char * 8)]

    EVENT_PHONEME = 7
    AUDIO_OUTPUT_SYNCHRONOUS = 2
    INITIALIZE_PHONEME_EVENTS = 0x1
    INITIALIZE_PHONEME_IPA = 0x2
    CHARS_AUTO = 0
    PHONEMES_IPA = 0x2
    SSML = 0x10

    def __init__(self, voice):
        self.lib = ctypes.CDLL("libespeak-ng.so.1")
        rate = self.lib.espeak_Initialize(
            self.AUDIO_OUTPUT_SYNCHRONOUS, 0, None,
            self.INITIALIZE_PHONEME_EVENTS | self.INITIALIZE_PHONEME_IPA)
        if rate != SAMPLE_RATE:
            raise RuntimeError(f"eSpeak NG runs at {rate} Hz, expected {SAMPLE_RATE}")
        if self.lib.espeak_SetVoiceByName(voice.encode()) != 0:
            raise RuntimeError(f"eSpeak NG has no voice {voice!r}")
        self.lib.espeak_TextToPhonemes.restype = ctypes.c_char_p
        callback_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_short),
                                         ctypes.c_int, ctypes.POINTER(self.Event))
        self.callback = callback_type(self.on_audio)
        self.lib.espeak_SetSynthCallback(self.callback)
        self.samples = []
        self.events = []

    def on_audio(self, wav, count, events):
        if wav and count > 0:
            self.samples.append(np.ctypeslib.as_array(wav, shape=(count,)).copy())
        i = 0
        while events[i].type != 0:
            e = events[i]
            if e.type == self.EVENT_PHONEME:
                self.events.append((e.sample, e.id.decode("utf-8", "replace")))
            i += 1
        return 0

    def phonemes(self, text):
        """The code points the engine would produce, clauses joined directly."""
        buffer = ctypes.create_string_buffer((text + " ").encode())
        position = ctypes.c_void_p(ctypes.addressof(buffer))
        out = []
        while position.value and buffer.raw[position.value - ctypes.addressof(buffer)] != 0:
            clause = self.lib.espeak_TextToPhonemes(ctypes.byref(position), self.CHARS_AUTO,
                                                    self.PHONEMES_IPA)
            if clause is not None:
                out.extend(clause_codepoints(clause.decode("utf-8", "replace")))
        return out

    def speak(self, text):
        """-> (samples int16, [(sample position, IPA of the phoneme)]); '' is a pause."""
        self.samples, self.events = [], []
        data = (text + " ").encode()
        self.lib.espeak_Synth(data, len(data) + 1, 0, 0, 0, 0, None, None)
        self.lib.espeak_Synchronize()
        audio = np.concatenate(self.samples) if self.samples else np.zeros(0, np.int16)
        return audio, self.events


# Length marks the phoneme string has and eSpeak NG's events may leave out (a long vowel or
# a double consonant in Finnish and Italian is one event without its mark).
LENGTH_MARKS = {"\u02d0", "\u02d1"}


def split_units(codepoints, units):
    """Matches phoneme units (event strings such as "tʃ", "ˈaʊ") against the code points.
    -> for each unit, the list of code point indices it covers, or None if they disagree.
    Spaces between words belong to no unit; a length mark after a unit that lacks it
    belongs to that unit."""
    covered = []
    i = 0
    for unit in units:
        while i < len(codepoints) and codepoints[i] == " ":
            i += 1
        chars = clause_codepoints(unit)
        if codepoints[i:i + len(chars)] != chars:
            return None
        indices = list(range(i, i + len(chars)))
        i += len(chars)
        while i < len(codepoints) and codepoints[i] in LENGTH_MARKS:
            indices.append(i)
            i += 1
        covered.append(indices)
    while i < len(codepoints) and codepoints[i] == " ":
        i += 1
    return covered if i == len(codepoints) else None


def spread(samples, indices, codepoints, durations):
    """Shares a unit's samples evenly among its timed code points."""
    timed = [i for i in indices if ord(codepoints[i]) not in TIMELESS] or indices[-1:]
    for n, i in enumerate(timed):
        durations[i] += samples // len(timed) + (1 if n < samples % len(timed) else 0)


def timed_last(indices, codepoints):
    timed = [i for i in indices if ord(codepoints[i]) not in TIMELESS]
    return timed[-1] if timed else indices[-1]


def frame_utterance(codepoints, unit_spans, unit_indices, audio):
    """Builds the utterance from units with sample spans [(start, end)] into audio: the
    leading silence goes to "^", the trailing to "$", the gaps between units (pauses) are
    cut down to CLAUSE_PAUSE on the code point before them."""
    durations = [0] * len(codepoints)
    pieces = []
    lead_max = int(LEAD_MAX * SAMPLE_RATE)
    first = unit_spans[0][0]
    lead = min(first, lead_max)
    pieces.append(audio[first - lead:first])
    pause_max = int(CLAUSE_PAUSE * SAMPLE_RATE)
    last_index = None
    for (start, end), indices in zip(unit_spans, unit_indices):
        if pieces and last_index is not None and start > prev_end:
            kept = min(start - prev_end, pause_max)
            pieces.append(audio[prev_end:prev_end + kept])
            durations[last_index] += kept
        elif last_index is not None and start < prev_end:
            start = prev_end
        pieces.append(audio[start:end])
        spread(max(0, end - start), indices, codepoints, durations)
        last_index = timed_last(indices, codepoints)
        prev_end = max(end, start)
    tail_end = min(len(audio), prev_end + lead_max)
    pieces.append(audio[prev_end:tail_end])
    return np.concatenate(pieces).astype(np.float32) / 32768.0, lead, durations, tail_end - prev_end


def espeak_utterance(engine, text):
    codepoints = engine.phonemes(text)
    audio, events = engine.speak(text)
    # Language switch events ("(en)") name no phoneme: the time around them is a pause.
    events = [(s, u) if clause_codepoints(u) else (s, "") for s, u in events]
    units = [(s, u) for s, u in events if u]
    if not units or not codepoints:
        return None
    indices = split_units(codepoints, [u for _, u in units])
    if indices is None:
        return None
    # A unit lasts until the next event of any kind (a pause event ends the clause).
    starts = [s for s, _ in events] + [len(audio)]
    spans = []
    for n, (s, u) in enumerate(events):
        if u:
            spans.append((s, starts[n + 1]))
    audio_out, lead, durations, tail = frame_utterance(codepoints, spans, indices, audio)
    return codepoints, lead, durations, tail, audio_out, [u for _, u in units], indices


# --- Festival -----------------------------------------------------------------------------

# Festival's US phone set in IPA, as eSpeak NG writes the same sounds for en-us.
FESTIVAL_IPA = {
    "aa": "ɑ", "ae": "æ", "ah": "ʌ", "ao": "ɔ", "aw": "aʊ", "ax": "ə", "axr": "ɚ",
    "ay": "aɪ", "b": "b", "ch": "tʃ", "d": "d", "dh": "ð", "eh": "ɛ", "er": "ɜ",
    "ey": "eɪ", "f": "f", "g": "ɡ", "hh": "h", "ih": "ɪ", "iy": "i", "jh": "dʒ", "k": "k",
    "l": "l", "m": "m", "n": "n", "ng": "ŋ", "ow": "oʊ", "oy": "ɔɪ", "p": "p", "r": "ɹ",
    "s": "s", "sh": "ʃ", "t": "t", "th": "θ", "uh": "ʊ", "uw": "u", "v": "v", "w": "w",
    "y": "j", "z": "z", "zh": "ʒ", "pau": "",
}
VOWELS = set("aeiouæɑɐɔəɚɛɜɪʊʌᵻɒœøɵɘɤɯ")

# The Finnish phone set of Festival's Suopuhe voices in IPA: "@" is ä, "7" ö; a phone with
# ":" is the long vowel or the double consonant, which eSpeak NG's events give as one
# phone without its length mark.
_FINNISH_OWN = {"@": "æ", "7": "ø", "N": "ŋ", "S": "ʃ"}
FINNISH_IPA = {phone + long: _FINNISH_OWN.get(phone, phone)
               for phone in "a e i o u y @ 7 b d f g h j k l m n N p r s S t v".split()
               for long in ("", ":")}
FINNISH_IPA["#"] = ""


def bare(unit):
    return "".join(c for c in unit if ord(c) not in TIMELESS and c not in "ːˈˌ")


def phone_cost(unit, phone, phone_ipa=FESTIVAL_IPA):
    """How unlike an eSpeak NG unit and a teacher's phone are (0 the same sound)."""
    a, b = bare(unit), phone_ipa.get(phone, phone)
    if a == b:
        return 0.0
    if a and b and (a[0] == b[0] or a[-1] == b[-1]):
        return 0.4
    if {a, b} <= {"ɾ", "t", "d"} or {a, b} <= {"ɚ", "ɜ", "ə", "ɹ"} or {a, b} <= {"i", "ɪ", "ᵻ", "j"}:
        return 0.3
    vowel_a = bool(a) and a[0] in VOWELS
    vowel_b = bool(b) and b[0] in VOWELS
    return 0.7 if vowel_a == vowel_b else 1.2


def align(units, phones, phone_ipa=FESTIVAL_IPA):
    """Dynamic-programming alignment of eSpeak NG units to Festival phones (pauses left
    out). Every phone goes to one unit; a unit may take several phones, or share its
    neighbour's. -> (for each phone the unit index, mean cost per step)."""
    n, m = len(units), len(phones)
    INF = float("inf")
    cost = np.full((n + 1, m + 1), INF)
    move = np.zeros((n + 1, m + 1), np.int8)
    cost[0, 0] = 0.0
    skip_unit, extra_phone = 0.8, 0.8
    for i in range(n + 1):
        for j in range(m + 1):
            if i == 0 and j == 0:
                continue
            best, how = INF, 0
            if i > 0 and j > 0:
                c = cost[i - 1, j - 1] + phone_cost(units[i - 1], phones[j - 1], phone_ipa)
                if c < best:
                    best, how = c, 1
            if i > 0:
                c = cost[i - 1, j] + skip_unit
                if c < best:
                    best, how = c, 2
            if j > 0 and i > 0:
                c = cost[i, j - 1] + extra_phone + 0.5 * phone_cost(units[i - 1], phones[j - 1], phone_ipa)
                if c < best:
                    best, how = c, 3
            cost[i, j], move[i, j] = best, how
    owner = [0] * m
    skipped = []
    i, j = n, m
    while i > 0 or j > 0:
        how = move[i, j]
        if how == 1:
            owner[j - 1] = i - 1
            i, j = i - 1, j - 1
        elif how == 2:
            skipped.append(i - 1)
            i -= 1
        else:
            owner[j - 1] = i - 1
            j -= 1
    return owner, cost[n, m] / max(n, m, 1), skipped


def read_wav(path):
    with wave.open(path, "rb") as w:
        rate = w.getframerate()
        data = np.frombuffer(w.readframes(w.getnframes()), np.int16)
        if w.getnchannels() > 1:
            data = data[::w.getnchannels()]
    return data, rate


def resample_to_voice_rate(path):
    """Festival's audio resampled to 22050 Hz with sox."""
    out = path + ".22k.wav"
    subprocess.run(["sox", path, "-r", str(SAMPLE_RATE), "-b", "16", out], check=True)
    data, _ = read_wav(out)
    os.unlink(out)
    return data


def read_segs(path):
    """-> [(end seconds, phone)]"""
    segs = []
    with open(path) as f:
        body = False
        for line in f:
            if line.startswith("#"):
                body = True
                continue
            parts = line.split()
            if body and len(parts) >= 3:
                segs.append((float(parts[0]), parts[2]))
    return segs


def segment_spans(units, segs, phone_ipa, max_cost=0.45):
    """eSpeak NG's units timed by the teacher's own phones [(end seconds, phone)]: the two
    phone strings are aligned, and each unit spans its phones. None when they disagree."""
    spans_all, start = [], 0.0
    for end, phone in segs:
        spans_all.append((start, end, phone))
        start = end
    speech = [(s, e, p) for s, e, p in spans_all if p not in ("pau", "#", "_", "sil")]
    if not speech:
        return None
    owner, mean_cost, _ = align(units, [p for _, _, p in speech], phone_ipa)
    if mean_cost > max_cost:
        return None
    # A unit spans from its first phone's start to its last phone's end; units without a
    # phone share the span of the next unit that has one (split at its middle).
    unit_spans = [None] * len(units)
    for (s, e, _), u in zip(speech, owner):
        a, b = int(round(s * SAMPLE_RATE)), int(round(e * SAMPLE_RATE))
        if unit_spans[u] is None:
            unit_spans[u] = [a, b]
        else:
            unit_spans[u][1] = b
    filled = []
    n = 0
    while n < len(units):
        if unit_spans[n] is not None:
            filled.append(tuple(unit_spans[n]))
            n += 1
            continue
        run_end = n
        while run_end < len(units) and unit_spans[run_end] is None:
            run_end += 1
        if run_end < len(units):
            a, b = unit_spans[run_end]
            share = (b - a) // (run_end - n + 2)
            for k in range(run_end - n):
                filled.append((a + k * share, a + (k + 1) * share))
            unit_spans[run_end] = [a + (run_end - n) * share, b]
        else:
            a, b = filled[-1] if filled else (0, 0)
            share = (b - a) // (run_end - n + 2)
            last_a = a + share
            filled[-1] = (a, last_a)
            for k in range(run_end - n):
                filled.append((last_a + k * share, last_a + (k + 1) * share))
        n = run_end
    return filled


# --- Aligning two recordings --------------------------------------------------------------

ALIGN_HOP = 256


def cepstra(audio):
    """Mel cepstra c1..c12 per ALIGN_HOP samples, normalised over the utterance: what two
    voices saying the same phones share, with the speaker's level and tilt taken out."""
    audio = np.asarray(audio, np.float64)
    size = 1024
    n_frames = max(1, len(audio) // ALIGN_HOP)
    padded = np.pad(audio, (size // 2, size // 2 + ALIGN_HOP * n_frames))
    index = np.arange(size)[None, :] + ALIGN_HOP * np.arange(n_frames)[:, None]
    power = np.abs(np.fft.rfft(padded[index] * np.hanning(size), axis=1)) ** 2
    mel = 2595.0 * np.log10(1.0 + np.arange(power.shape[1]) * SAMPLE_RATE / size / 700.0)
    edges = np.linspace(mel[0], 2595.0 * np.log10(1.0 + 8000.0 / 700.0), 26)
    bank = np.maximum(0.0, 1.0 - np.abs(mel[None, :] - edges[1:-1, None])
                      / (edges[1] - edges[0]))
    log_mel = np.log(power @ bank.T + 1e-8)
    basis = np.cos(np.pi / log_mel.shape[1] * (np.arange(log_mel.shape[1]) + 0.5)[None, :]
                   * np.arange(1, 13)[:, None])
    c = log_mel @ basis.T
    return (c - c.mean(0)) / (c.std(0) + 1e-6)


def warp_path(a, b):
    """Dynamic time warping of frames a [N, D] onto b [M, D] (steps right, down,
    diagonal). -> for each frame of a, the last frame of b it is matched with."""
    distance = np.sqrt(((a[:, None, :] - b[None, :, :]) ** 2).sum(-1))
    n, m = distance.shape
    total = np.empty((n, m))
    total[0] = np.cumsum(distance[0])
    for i in range(1, n):
        # From above or the diagonal, then runs along the row: with S the row's running
        # sum, D[j] = S[j] + min over k <= j of (E[k] - S[k]), a cumulative minimum.
        from_above = total[i - 1].copy()
        from_above[1:] = np.minimum(from_above[1:], total[i - 1][:-1])
        entry = distance[i] + from_above
        running = np.cumsum(distance[i])
        total[i] = running + np.minimum.accumulate(entry - running)
    last = np.zeros(n, np.int64)
    i, j = n - 1, m - 1
    last[i] = j
    while i > 0 or j > 0:
        if i == 0:
            j -= 1
        elif j == 0:
            i -= 1
            last[i] = j
        else:
            steps = (total[i - 1, j - 1], total[i - 1, j], total[i, j - 1])
            k = int(np.argmin(steps))
            if k == 2:
                j -= 1
                continue
            i, j = (i - 1, j - 1) if k == 0 else (i - 1, j)
            last[i] = j
    return last


def recording_spans(reference, reference_spans, audio):
    """Carries unit spans [(start, end)] in samples of the reference recording (eSpeak
    NG's) over to another recording of the same sentence by aligning the two. A boundary
    before reference frame k goes after the last frame matched with frame k - 1, so that a
    longer silence or pause in the other recording stays before the phone that follows it."""
    # eSpeak NG starts speaking at once; silence on both sides gives the other
    # recording's leading and trailing silence something to match.
    pad = 16 * ALIGN_HOP
    padded = np.concatenate([np.zeros(pad, np.float32), reference, np.zeros(pad, np.float32)])
    last = warp_path(cepstra(padded), cepstra(audio))

    def carry(sample):
        k = int(round((sample + pad) / ALIGN_HOP))
        if k <= 0:
            return 0
        if k >= len(last):
            return len(audio)
        return min(len(audio), (int(last[k - 1]) + 1) * ALIGN_HOP)
    spans = []
    for start, end in reference_spans:
        a = carry(start)
        spans.append((a, max(a, carry(end))))
    return spans


# --- The teachers -------------------------------------------------------------------------

class Teacher:
    """One voice the tool learns from. `speak` writes out_dir/N.wav for each sentence N (and
    out_dir/N.segs, Festival's "end phone" lines, when `phone_ipa` maps its phones to IPA);
    eSpeak NG's phones are timed on the teacher's audio from those, or by aligning its own
    rendering of the sentence with the teacher's."""

    phone_ipa = None
    encoding = "utf-8"

    def __init__(self, name, language, package, licence):
        self.name = name          # the speaker's name in a voice's speaker_id_map
        self.language = language  # the eSpeak NG voice whose phonemes it is given
        self.package = package    # the Debian package it comes from
        self.licence = licence    # what its copyright file allows, in a few words

    def speak(self, sentences, out_dir):
        raise NotImplementedError


class EspeakTeacher(Teacher):
    """eSpeak NG itself: its phoneme events time its own audio exactly."""

    def __init__(self, language, variant=""):
        super().__init__("espeak" + (f"-{variant}" if variant else ""), language, "espeak-ng",
                         "GPL-3.0-or-later")
        self.voice = language + (f"+{variant}" if variant else "")


class FestivalTeacher(Teacher):
    def __init__(self, name, voice, language, package, licence, phone_ipa=None,
                 encoding="utf-8", length=1.0):
        super().__init__(name, language, package, licence)
        self.voice = voice
        self.phone_ipa = phone_ipa
        self.encoding = encoding
        self.length = length      # its durations times this: slower speech above 1

    def slower(self, length):
        """The same voice speaking with its durations times length: Festival's
        Duration_Stretch, and for an HTS voice its engine's speech rate, 1 / length (the
        HTS voices here leave Duration_Stretch alone)."""
        return FestivalTeacher(f"{self.name}-x{length:g}", self.voice, self.language,
                               self.package, self.licence, self.phone_ipa, self.encoding, length)

    def speak(self, sentences, out_dir):
        # Festival ends at a sentence it cannot say; the rest are spoken by another run.
        start = 0
        while start < len(sentences):
            self._run(sentences, start, out_dir)
            done = start
            while done < len(sentences) and os.path.exists(f"{out_dir}/{done}.wav"):
                done += 1
            start = done + 1

    def _run(self, sentences, start, out_dir):
        script = [f"(voice_{self.voice})"]
        if self.length != 1.0:
            script.append(f"(Parameter.set 'Duration_Stretch {self.length})")
            script.append("(if (and (boundp 'hts_engine_params) hts_engine_params) (set! "
                          "hts_engine_params (append hts_engine_params "
                          f"(list (list \"-r\" {1.0 / self.length})))))")
        for n in range(start, len(sentences)):
            quoted = sentences[n].replace("\\", " ").replace('"', " ")
            script.append(f'(set! utt (utt.synth (Utterance Text "{quoted}")))')
            script.append(f'(utt.save.wave utt "{out_dir}/{n}.wav" \'riff)')
            script.append(f'(utt.save.segs utt "{out_dir}/{n}.segs")')
        with tempfile.NamedTemporaryFile("wb", suffix=".scm", delete=False) as f:
            f.write(("\n".join(script) + "\n").encode(self.encoding, "replace"))
            path = f.name
        try:
            subprocess.run(["festival", "-b", path], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        finally:
            os.unlink(path)


class FliteTeacher(Teacher):
    def __init__(self, name, voice, language="en-us", package="flite",
                 licence="BSD-style (flite's copyright file: free use, modification and "
                 "redistribution with the notices kept)"):
        super().__init__(name, language, package, licence)
        self.voice = voice

    def speak(self, sentences, out_dir):
        for n, text in enumerate(sentences):
            subprocess.run(["flite", "-voice", self.voice, "-t", text, "-o", f"{out_dir}/{n}.wav"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


_CMU = ("free use, modification and redistribution with the notices kept and "
        "modifications marked (CMU/HTS licence)")
_EDINBURGH = "free use, modification and redistribution with the notices kept"

# Every teacher by name. Another Debian voice is one more line: its Festival voice name,
# the eSpeak NG language of its text, its package, what its licence allows, and (when its
# phone set is the US one) the map that lets its own phone times be used.
TEACHERS = {t.name: t for t in [
    FestivalTeacher("slt", "cmu_us_slt_arctic_hts", "en-us", "festvox-us-slt-hts", _CMU,
                    FESTIVAL_IPA),
    FestivalTeacher("kal", "kal_diphone", "en-us", "festvox-kallpc16k", _EDINBURGH,
                    FESTIVAL_IPA),
    FestivalTeacher("ked", "ked_diphone", "en-us", "festvox-kdlpc16k", _EDINBURGH,
                    FESTIVAL_IPA),
    FliteTeacher("flite-slt", "slt"),
    FliteTeacher("flite-awb", "awb"),
    FliteTeacher("flite-rms", "rms"),
    FliteTeacher("flite-kal", "kal16"),
    FestivalTeacher("ona", "upc_ca_ona_hts", "ca", "festvox-ca-ona-hts", _CMU,
                    encoding="iso-8859-15"),
    FestivalTeacher("lj", "suo_fi_lj_diphone", "fi", "festvox-suopuhe-lj", "LGPL-2.0-or-later",
                    FINNISH_IPA, encoding="latin-1"),
    FestivalTeacher("lp", "lp_diphone", "it", "festvox-italp16k", "see its copyright file",
                    encoding="latin-1"),
    FestivalTeacher("dita", "czech_dita", "cs", "festvox-czech-dita", "see its copyright file",
                    encoding="iso-8859-2"),
    FestivalTeacher("nsh", "msu_ru_nsh_clunits", "ru", "festvox-ru", _EDINBURGH
                    + ", modifications marked and its author named"),
]}


def teacher(name, language="en-us"):
    """A teacher by name: one of TEACHERS, "espeak" (eSpeak NG in `language`) or
    "espeak+VARIANT" (one of its voice variants, such as espeak+f3); "festival" is slt.
    A Festival teacher's name with "-xLENGTH" is that voice with its durations times
    LENGTH (slt-x1.5: slower)."""
    base, _, length = name.rpartition("-x")
    if base and base in TEACHERS and isinstance(TEACHERS[base], FestivalTeacher):
        try:
            factor = float(length)
        except ValueError:
            factor = 0.0
        if not 0.25 <= factor <= 4.0:
            raise KeyError(f"no teacher {name!r}: {base}-xLENGTH takes a length from 0.25 to 4")
        return TEACHERS[base].slower(factor)
    if name == "festival":
        name = "slt"
    if name == "espeak" or name.startswith("espeak+"):
        return EspeakTeacher(language, name.partition("+")[2])
    if name not in TEACHERS:
        raise KeyError(f"no teacher {name!r}: choose espeak, espeak+VARIANT or one of "
                       + ", ".join(sorted(TEACHERS)))
    return TEACHERS[name]


def teacher_utterance(engine, teacher_, text, wav_path):
    """The teacher's audio of one sentence with eSpeak NG's code points, timed by the
    teacher's phones (its .segs beside the WAV) or by aligning eSpeak NG's audio with it."""
    codepoints = engine.phonemes(text)
    reference, events = engine.speak(text)
    events = [(s, u) if clause_codepoints(u) else (s, "") for s, u in events]
    units = [u for _, u in events if u]
    if not units or not codepoints:
        return None
    indices = split_units(codepoints, units)
    if indices is None:
        return None
    audio = resample_to_voice_rate(wav_path)
    segs_path = wav_path[:-len(".wav")] + ".segs"
    if teacher_.phone_ipa is not None and os.path.exists(segs_path):
        spans = segment_spans(units, read_segs(segs_path), teacher_.phone_ipa)
    else:
        starts = [s for s, _ in events] + [len(reference)]
        reference_spans = [(s, starts[n + 1]) for n, (s, u) in enumerate(events) if u]
        spans = recording_spans(reference.astype(np.float32) / 32768.0, reference_spans,
                                audio.astype(np.float32) / 32768.0)
    if spans is None:
        return None
    audio_out, lead, durations, tail = frame_utterance(codepoints, spans, indices, audio)
    return codepoints, lead, durations, tail, audio_out, units, indices
