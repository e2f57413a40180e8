# SPDX-License-Identifier: GPL-3.0-or-later
"""sd_brimlark driven over its pipes as the speech daemon drives it."""

import os
import random
import struct
import threading
import time

import pytest

from conftest import start, write_config
from module_driver import Module, audio_of, samples_of

LONG_TEXT = " ".join("This is sentence number %d of a long text that goes on and on." % i
                     for i in range(1, 25))


def speak_all(module, data, command="SPEAK"):
    assert module.speak(data, command) == ["200 OK SPEAKING"]
    events = module.events_until_end()
    assert events[0].kind == "701", events
    return events


def peak(events):
    audio = audio_of(events)
    return max(abs(s) for s in struct.unpack("<%dh" % (len(audio) // 2), audio)) if audio else 0


# --- The handshake and the replies -------------------------------------------------------

def test_init_audio_list_quit(module_path, config):
    m = start(module_path, config)
    try:
        init = m.command("INIT", timeout=60)
        assert init[-1] == "299 OK LOADED SUCCESSFULLY"
        # The daemon refuses an INIT line of four bytes or fewer.
        assert all(len(l) > 4 and l.startswith("299") for l in init), init
        first, final = m.settings("AUDIO", [("audio_output_method", "server")])
        assert first[-1].startswith("207 OK") and final[-1].startswith("203 OK"), (first, final)
        first, final = m.settings("LOGLEVEL", [("log_level", "5")])
        assert first[-1].startswith("207 OK") and final[-1].startswith("203 OK"), (first, final)
        voices = m.command("LIST VOICES")
        assert voices[-1] == "200 OK VOICE LIST SENT"
        rows = [l[4:].split("\t") for l in voices[:-1]]
        assert all(l.startswith("200-") for l in voices[:-1])
        assert ["en-us", "en-us", "none"] in rows
        assert ["it", "it", "none"] in rows
        assert ["en-us-multi/slt", "en-us", "slt"] in rows
        assert m.command("NONSENSE") == ["300 ERR UNKNOWN COMMAND"]
        assert m.quit() == (["210 OK QUIT"], 0)
    finally:
        m.close()


@pytest.mark.parametrize("config_text, reason", [
    ('BrimlarkVoiceDir "{empty}"\n', "no voice could be loaded"),
    ('BrimlarkInferenceThreads many\n', ":1: BrimlarkInferenceThreads must be"),
    ('BrimlarkVoiceDir "unclosed\n', ":1: a quote is not closed"),
])
def test_init_failure_says_why(module_path, tmp_path, config_text, reason):
    empty = tmp_path / "empty"
    empty.mkdir()
    path = tmp_path / "bad.conf"
    path.write_text(config_text.format(empty=empty))
    m = start(module_path, str(path))
    try:
        init = m.command("INIT", timeout=60)
        assert init[-1] == "399 ERR CANT INIT MODULE", init
        assert any(reason in l for l in init[:-1]), init
        assert all(len(l) > 4 for l in init)
        # Not initialised: speech is refused, the module stays up.
        assert m.command("SPEAK") == ["301 ERR NOT INITIALIZED"]
        assert m.quit() == (["210 OK QUIT"], 0)
    finally:
        m.close()


SET_CASES = [
    # line, reply
    ("rate=100", "203 OK SETTINGS RECEIVED"),
    ("rate=-100", "203 OK SETTINGS RECEIVED"),
    ("volume=0", "203 OK SETTINGS RECEIVED"),
    ("pitch=30", "203 OK SETTINGS RECEIVED"),
    ("punctuation_mode=most", "203 OK SETTINGS RECEIVED"),
    ("spelling_mode=off", "203 OK SETTINGS RECEIVED"),
    ("cap_let_recogn=icon", "203 OK SETTINGS RECEIVED"),
    ("voice=female1", "203 OK SETTINGS RECEIVED"),
    ("language=c", "203 OK SETTINGS RECEIVED"),
    ("synthesis_voice=NULL", "203 OK SETTINGS RECEIVED"),
    # Out of range, not a number, not one of the words.
    ("rate=101", "304 ERR BAD VALUE"),
    ("volume=loud", "304 ERR BAD VALUE"),
    ("pitch=", "304 ERR BAD VALUE"),
    ("punctuation_mode=every", "304 ERR BAD VALUE"),
    ("spelling_mode=yes", "304 ERR BAD VALUE"),
    # Not key=value.
    ("rate", "302 ERR NOT A KEY=VALUE LINE"),
    ("=5", "302 ERR NOT A KEY=VALUE LINE"),
    # A key the module does not know.
    ("loudness=5", "303 ERR UNKNOWN PARAMETER"),
]


def test_set_replies(module):
    for line, expected in SET_CASES:
        first, final = module.settings("SET", [line])
        assert first == ["203 OK RECEIVING SETTINGS"], line
        assert final == [expected], "SET %s: expected %r, got %r" % (line, expected, final)
    # A bad line among good ones: the good ones still apply.
    first, final = module.settings("SET", ["rate=100", "rate=oops"])
    assert final == ["304 ERR BAD VALUE"]
    fast = samples_of(speak_all(module, "<speak>How fast is this?</speak>"))
    module.settings("SET", ["rate=0"])
    normal = samples_of(speak_all(module, "<speak>How fast is this?</speak>"))
    assert fast < 0.6 * normal, (fast, normal)


# --- Speech and its audio ----------------------------------------------------------------

def test_speak_sends_audio_and_marks_where_they_fall(module):
    alone = speak_all(module, "<speak>Hello there.</speak>")
    assert alone[-1].kind == "702"
    first_sentence = samples_of(alone)
    assert first_sentence > 0.3 * 22050

    events = speak_all(module, '<speak>Hello there.<mark name="__spd_0"/> Second one here.'
                               '<mark name="__spd_1"/></speak>')
    assert events[-1].kind == "702"
    kinds = [e.kind for e in events]
    assert kinds.count("mark") == 2, events
    audio = [e for e in events if e.kind == "audio"]
    assert all(e.rate == 22050 for e in audio)
    # At most 10,000 bytes per block, as the daemon's own modules send.
    assert all(len(e.value) <= 10000 for e in audio)
    before = samples_of(events[:kinds.index("mark")])
    # The mark falls after the first sentence's sound and before the second's: at most
    # the sentence pause (0.2 s) and a margin later.
    assert first_sentence <= before <= first_sentence + int(0.3 * 22050), (before, first_sentence)
    names = [e.value for e in events if e.kind == "mark"]
    assert names == ["__spd_0", "__spd_1"]
    # The last mark comes after all the audio.
    assert kinds.index("mark", kinds.index("mark") + 1) > max(i for i, k in enumerate(kinds) if k == "audio")


def test_a_leading_dot_and_lines_of_a_message(module):
    # ".." is a line that starts with "."; a message spans lines.
    events = speak_all(module, "<speak>\n.5 of a cup.\nAnd more.\n</speak>")
    assert events[-1].kind == "702" and samples_of(events) > 0


def test_empty_message_is_begin_and_end_without_audio(module):
    for data in ("<speak></speak>", "", "<speak>   </speak>"):
        events = speak_all(module, data)
        assert [e.kind for e in events] == ["701", "702"], (data, events)


def test_malformed_markup_is_spoken_without_its_tags(module):
    clean = samples_of(speak_all(module, "<speak>Hello big world.</speak>"))
    for data in ("<speak>Hello <b>big world.</speak>",
                 "<speak>Hello big world.</speak",
                 "<speak>Hello big <unknown attr='x>world.</speak>"):
        events = speak_all(module, data)
        assert events[-1].kind == "702"
        n = samples_of(events)
        assert n > 0, data
        # Never the tags read aloud: about as long as the text alone (the last case
        # loses "world" with its unclosed tag).
        assert n < 1.3 * clean, (data, n, clean)


def test_volume_is_gain(module):
    loud = peak(speak_all(module, "<speak>Loudness.</speak>"))
    module.settings("SET", ["volume=-100"])
    quiet = peak(speak_all(module, "<speak>Loudness.</speak>"))
    module.settings("SET", ["volume=0"])
    assert loud > 20000
    assert quiet < loud / 50, (quiet, loud)


def test_rate_follows_the_documented_curve(module):
    lengths = {}
    for rate in (-50, 0, 50):
        module.settings("SET", ["rate=%d" % rate])
        lengths[rate] = samples_of(speak_all(module, "<speak>A sentence of a certain length.</speak>"))
    module.settings("SET", ["rate=0"])
    # 3^(rate/100): half a step is sqrt(3) = 1.73 in speed.
    assert 1.4 < lengths[-50] / lengths[0] < 2.1, lengths
    assert 1.4 < lengths[0] / lengths[50] < 2.1, lengths


def test_language_and_synthesis_voice_choose_the_voice(module):
    english = audio_of(speak_all(module, "<speak>Buongiorno a tutti.</speak>"))
    module.settings("SET", ["language=it"])
    italian = audio_of(speak_all(module, "<speak>Buongiorno a tutti.</speak>"))
    module.settings("SET", ["language=en", "synthesis_voice=en-us-multi/kal"])
    kal = audio_of(speak_all(module, "<speak>Buongiorno a tutti.</speak>"))
    module.settings("SET", ["synthesis_voice=NULL", "language=c"])
    assert english != italian and kal != english and kal != italian


# --- Stopping, pausing, replacing ------------------------------------------------------

def test_stop_during_a_long_text_is_prompt_and_final(module):
    assert module.speak(LONG_TEXT) == ["200 OK SPEAKING"]
    assert module.event().kind == "701"
    first = module.event()
    assert first.kind == "audio"
    sent = time.monotonic()
    module.send("STOP")
    events = []
    while True:
        e = module.event()
        events.append(e)
        if e.kind == "703":
            break
        assert e.kind == "audio", events
    latency = e.at - sent
    # Nothing of the stopped message after its 703, not even when its inference ends.
    assert module.quiet_for(1.0) == []
    # Far below the rest of the text's making (seconds): the STOP did not wait for it. The
    # figure itself is the benchmark's (tests/speechd/bench_module.py).
    assert latency < 1.0, "703 STOP came %.0f ms after STOP" % (latency * 1000)
    # The module goes on: the next message is whole.
    events = speak_all(module, "<speak>After the stop.</speak>")
    assert events[-1].kind == "702" and samples_of(events) > 0
    # A STOP with nothing speaking gets no reply and no event.
    module.send("STOP")
    assert module.quiet_for(0.3) == []


def test_a_new_message_replaces_the_one_being_spoken(module):
    alone = samples_of(speak_all(module, "<speak>The new one.</speak>"))
    assert module.speak(LONG_TEXT) == ["200 OK SPEAKING"]
    assert module.event().kind == "701"
    assert module.event().kind == "audio"
    module.early.clear()
    events = speak_all(module, "<speak>The new one.</speak>")
    # The old message's audio may come before the SPEAK's reply, never after it; no END
    # nor STOP for it: one BEGIN and one END, the new one's.
    assert all(e.kind == "audio" for e in module.early), module.early
    assert events[-1].kind == "702"
    assert [e.kind for e in events].count("701") == 1
    assert samples_of(events) == alone


def test_pause_stops_at_the_next_mark(module):
    marked = "".join('Sentence %d is here.<mark name="m%d"/> ' % (i, i) for i in range(12))
    assert module.speak("<speak>%s</speak>" % marked) == ["200 OK SPEAKING"]
    assert module.event().kind == "701"
    assert module.event().kind == "audio"
    module.send("PAUSE")
    events = module.events_until_end()
    assert events[-1].kind == "704", events
    assert events[-2].kind == "mark", events
    assert module.quiet_for(0.5) == []


# --- Characters, keys, icons, and the reading settings -------------------------------------

CHARACTER_CASES = [
    # language, command, data
    ("en", "CHAR", "a"), ("en", "CHAR", "space"), ("en", "CHAR", ","), ("en", "CHAR", "é"),
    ("en", "KEY", "shift_a"), ("en", "KEY", "kp-enter"), ("en", "KEY", "control_alt_delete"),
    ("en", "KEY", "f12"), ("en", "KEY", "_"), ("en", "SOUND_ICON", "message"),
    # Signs and keys by their Italian names: eSpeak NG alone says nothing for a lone ",".
    ("it", "CHAR", ","), ("it", "CHAR", "space"), ("it", "KEY", "shift_up"),
]


def test_char_key_and_sound_icon_are_spoken(module):
    for language, command, data in CHARACTER_CASES:
        module.settings("SET", ["language=%s" % language])
        events = speak_all(module, data, command)
        assert events[-1].kind == "702", (language, command, data, events)
        n = samples_of(events)
        assert 0.04 * 22050 < n < 3 * 22050, (language, command, data, n)
    module.settings("SET", ["language=c"])


def test_a_short_message_said_again_is_not_made_again(module, tmp_path):
    module.settings("LOGLEVEL", [("log_level", "5")])
    first = speak_all(module, '<speak>Menu<mark name="m"/> bar.</speak>')
    again = speak_all(module, '<speak>Menu<mark name="m"/> bar.</speak>')
    module.settings("SET", ["rate=30"])
    faster = speak_all(module, '<speak>Menu<mark name="m"/> bar.</speak>')
    module.settings("SET", ["rate=0"])
    module.settings("LOGLEVEL", [("log_level", "3")])
    # The same audio and the same marks at the same places; another rate is made anew.
    assert [(e.kind, e.value) for e in again] == [(e.kind, e.value) for e in first]
    assert samples_of(faster) < samples_of(first)
    log = (tmp_path / "module.log").read_text()
    assert log.count("speech of the message kept from before") == 1, log


def test_capital_letters_are_announced(module):
    plain = samples_of(speak_all(module, "A", "CHAR"))
    module.settings("SET", ["cap_let_recogn=spell"])
    spelt = samples_of(speak_all(module, "A", "CHAR"))
    module.settings("SET", ["cap_let_recogn=icon"])
    icon = samples_of(speak_all(module, "A", "CHAR"))
    lower = samples_of(speak_all(module, "a", "CHAR"))
    module.settings("SET", ["cap_let_recogn=none"])
    assert spelt > plain + 0.1 * 22050, (spelt, plain)
    # A 60 ms tone before the letter; none before a small letter.
    assert icon >= plain + int(0.05 * 22050), (icon, plain)
    assert abs(lower - plain) < 0.05 * 22050


def test_punctuation_and_spelling_modes(module):
    text = "<speak>Cost: 5 $ &amp; more # here</speak>"
    none = samples_of(speak_all(module, text))
    module.settings("SET", ["punctuation_mode=all"])
    named = samples_of(speak_all(module, text))
    module.settings("SET", ["punctuation_mode=none", "spelling_mode=on"])
    spelt = samples_of(speak_all(module, "<speak>word</speak>"))
    module.settings("SET", ["spelling_mode=off"])
    word = samples_of(speak_all(module, "<speak>word</speak>"))
    assert named > none + 0.5 * 22050, (named, none)
    assert spelt > 2 * word, (spelt, word)


# --- The module's own playback ---------------------------------------------------------

class PacedDevice:
    """An ALSA device for the test: the file plugin writes what is played into a FIFO that
    a thread reads at the pace of real playback (16-bit mono 22050 Hz)."""

    def __init__(self, directory):
        self.fifo = os.path.join(directory, "played.fifo")
        os.mkfifo(self.fifo)
        self.conf = os.path.join(directory, "asound.conf")
        with open(self.conf, "w") as f:
            f.write('pcm.paced { type file slave.pcm "null" file "%s" format "raw" }\n' % self.fifo)
        self.received = 0
        self.stopped = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def env(self):
        env = dict(os.environ)
        env["ALSA_CONFIG_PATH"] = "/usr/share/alsa/alsa.conf:" + self.conf
        return env

    def _read(self):
        with open(self.fifo, "rb") as f:
            while not self.stopped:
                data = f.read(2205)  # 50 ms
                if not data:
                    return
                self.received += len(data)
                time.sleep(0.05)


def test_alsa_playback_plays_there_and_stops(module_path, config, tmp_path):
    device = PacedDevice(str(tmp_path))
    m = Module([module_path, config], env=device.env(), stderr=open(os.devnull, "wb"))
    try:
        m.init()
        first, final = m.settings("AUDIO", [("audio_output_method", "alsa"), ("audio_alsa_device", "null")])
        assert final == ["203 OK AUDIO INITIALIZED"], final
        # The null device: no 705, BEGIN and END only.
        assert [e.kind for e in speak_all(m, "<speak>Played by the module.</speak>")] == ["701", "702"]

        first, final = m.settings("AUDIO", [("audio_output_method", "alsa"), ("audio_alsa_device", "paced")])
        assert final == ["203 OK AUDIO INITIALIZED"], final
        started = time.monotonic()
        assert m.speak(LONG_TEXT) == ["200 OK SPEAKING"]
        assert m.event().kind == "701"
        while device.received < 22050 * 2 and time.monotonic() - started < 20:
            time.sleep(0.05)
        assert device.received >= 22050 * 2, "a second of speech is not played"
        sent = time.monotonic()
        m.send("STOP")
        e = m.event()
        # Far below the sound still to play (seconds): the STOP did not wait for it.
        assert e.kind == "703" and e.at - sent < 1.0, (e, e.at - sent)
        at_stop = device.received
        time.sleep(2.0)
        # What the pipe and ALSA's 100 ms buffer held, and nothing written after.
        assert device.received - at_stop <= 65536 + 8820, device.received - at_stop
        assert m.quiet_for(0.2) == []

        first, final = m.settings("AUDIO", [("audio_output_method", "alsa"),
                                            ("audio_alsa_device", "no-such-device")])
        assert final == ["300 ERR CANT INIT AUDIO"]
        assert m.quit() == (["210 OK QUIT"], 0)
    finally:
        device.stopped = True
        m.close()


# --- A screen reader's pace ----------------------------------------------------------------

def test_keys_pressed_in_quick_succession_keep_every_message_whole(module):
    """SPEAK, CHAR, KEY, STOP, PAUSE and SET in a fixed random order with short gaps, as a
    user moving through a document: each message begins once and ends at most once (END,
    STOP or PAUSE, or replaced by the next without an event), and nothing of it comes after
    its end."""
    rng = random.Random(7)
    stream = []  # every event, in order, with the command that preceded it
    for step in range(150):
        action = rng.choice(["speak", "speak", "char", "key", "stop", "pause", "set"])
        if action == "speak":
            text = rng.choice(["<speak>Next line.</speak>", "<speak>%s</speak>" % LONG_TEXT[:400],
                               '<speak>A<mark name="__spd_0"/> b.<mark name="__spd_1"/></speak>'])
            assert module.speak(text) == ["200 OK SPEAKING"]
        elif action == "char":
            assert module.speak(rng.choice("aB,. "), "CHAR") == ["200 OK SPEAKING"]
        elif action == "key":
            assert module.speak(rng.choice(["shift_a", "down", "control_home"]), "KEY") == ["200 OK SPEAKING"]
        elif action == "stop":
            module.send("STOP")
        elif action == "pause":
            module.send("PAUSE")
        else:
            assert module.settings("SET", ["rate=%d" % rng.randint(-100, 100)])[1] == ["203 OK SETTINGS RECEIVED"]
        stream.extend(module.early)
        module.early.clear()
        stream.extend(module.quiet_for(rng.choice([0.0, 0.005, 0.03, 0.1])))
    module.send("STOP")
    stream.extend(module.quiet_for(1.0))
    stream.extend(module.early)

    open_message = False
    for i, e in enumerate(stream):
        context = "event %d of %r" % (i, stream[max(0, i - 5):i + 2])
        if e.kind == "701":
            open_message = True  # a new message, possibly replacing the last one
        elif e.kind in ("702", "703", "704"):
            assert open_message, "a second end of one message: " + context
            open_message = False
        else:
            assert open_message, "%s after its message ended: %s" % (e.kind, context)
    assert not open_message, "the last message never ended"
    events = speak_all(module, "<speak>Still whole.</speak>")
    assert events[-1].kind == "702" and samples_of(events) > 0
