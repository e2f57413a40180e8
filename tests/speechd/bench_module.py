#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""How fast sd_brimlark answers, measured side by side in one run:

  - first audio: from the end of a SPEAK of a short phrase to the first 705 block, against
    the library's own first chunk for the same SSML (goal: ratio <= 1.1), and against the
    eSpeak NG module of the speech daemon on the same phrase (goal: <= 2x its time);
  - stop: from STOP during a long text to 703 (goal: <= 50 ms), for both modules;
  - a key echo: CHAR to its first 705, made each time and said again from the module's
    speech cache, beside the eSpeak NG module's.

  bench_module.py --module build/speechd/sd_brimlark --library build/libbrimlark.so \\
                  --voices voices [--rounds 20]
"""

import argparse
import ctypes
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from module_driver import Module  # noqa: E402

PHRASE = "<speak>Open the file menu.</speak>"
LONG = "<speak>%s</speak>" % " ".join(
    "This is sentence number %d of a long text that goes on and on." % i for i in range(1, 40))
ESPEAK_MODULE = "/usr/lib/speech-dispatcher-modules/sd_espeak-ng"
ESPEAK_CONFIG = "/etc/speech-dispatcher/modules/espeak-ng.conf"
SET_LINES = ["pitch=0", "pitch_range=0", "rate=0", "volume=0", "punctuation_mode=none",
             "spelling_mode=off", "cap_let_recogn=none", "voice=male1", "language=en",
             "synthesis_voice=NULL"]


class SynthParams(ctypes.Structure):
    _fields_ = [("speaker", ctypes.c_int32), ("length_scale", ctypes.c_float),
                ("noise_scale", ctypes.c_float), ("noise_w", ctypes.c_float),
                ("sentence_silence", ctypes.c_float), ("normalize", ctypes.c_int32),
                ("clause_silence", ctypes.c_float), ("peak_level", ctypes.c_float),
                ("emoji_names", ctypes.c_int32), ("text_format", ctypes.c_int32)]


CHUNK_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


class LibraryFirstChunk:
    """The library's time to its first chunk, the callback stopping there."""

    def __init__(self, library, model):
        self.lib = ctypes.CDLL(library)
        self.lib.brimlark_voice_load.restype = ctypes.c_void_p
        self.lib.brimlark_voice_load.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
        self.lib.brimlark_synth_default_params.restype = SynthParams
        self.lib.brimlark_synthesize.argtypes = [ctypes.c_void_p, ctypes.c_char_p,
                                                 ctypes.POINTER(SynthParams), CHUNK_CALLBACK,
                                                 ctypes.c_void_p]
        self.voice = self.lib.brimlark_voice_load(model.encode(), None)
        if not self.voice:
            raise SystemExit("cannot load %s" % model)
        self.params = self.lib.brimlark_synth_default_params()
        self.params.text_format = 1  # SSML, as the module reads the daemon's messages
        self.first = None
        self.callback = CHUNK_CALLBACK(self._on_chunk)

    def _on_chunk(self, chunk, user):
        self.first = time.perf_counter()
        return 1

    def measure(self, text):
        start = time.perf_counter()
        self.lib.brimlark_synthesize(self.voice, text.encode(), ctypes.byref(self.params),
                                     self.callback, None)
        return self.first - start


def start_module(argv):
    m = Module(argv, stderr=open(os.devnull, "wb"))
    m.init()
    m.settings("SET", SET_LINES)
    return m


def first_audio(m, text, command="SPEAK"):
    """Seconds from the end of the message to its first 705 block; then to the end."""
    m.command(command)
    m.send(text)
    start = time.perf_counter()
    m.send(".")
    assert m.reply() == ["200 OK SPEAKING"]
    first = None
    while True:
        # The time of the first 705 line's arrival, before the block is read and decoded.
        line = m.read_line()
        if line.startswith(b"705-") and first is None:
            first = time.perf_counter() - start
        e = m._event_from(line, 20.0)
        if e.kind in ("702", "703", "704"):
            return first


def stop_latency(m, text):
    """Seconds from STOP, sent once the first audio came, to 703."""
    assert m.speak(text) == ["200 OK SPEAKING"]
    while m.event().kind != "audio":
        pass
    time.sleep(0.3)
    start = time.perf_counter()
    m.send("STOP")
    while True:
        e = m.event()
        if e.kind == "703":
            latency = time.perf_counter() - start
            break
        if e.kind in ("702", "704"):
            raise SystemExit("the message ended before the STOP")
    m.quiet_for(0.3)
    return latency


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--module", required=True)
    ap.add_argument("--library", required=True)
    ap.add_argument("--voices", required=True)
    ap.add_argument("--rounds", type=int, default=20)
    args = ap.parse_args()

    # Without the module's speech cache: every message is made, as a new text is.
    conf = tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False)
    conf.write('BrimlarkVoiceDir "%s"\nBrimlarkVoices en-us\nBrimlarkCacheEntries 0\n'
               % os.path.abspath(args.voices))
    conf.close()
    cached_conf = tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False)
    cached_conf.write('BrimlarkVoiceDir "%s"\nBrimlarkVoices en-us\n' % os.path.abspath(args.voices))
    cached_conf.close()
    library = LibraryFirstChunk(args.library, os.path.join(args.voices, "en-us.onnx"))
    brimlark = start_module([args.module, conf.name])
    cached = start_module([args.module, cached_conf.name])
    espeak = start_module([ESPEAK_MODULE, ESPEAK_CONFIG]) if os.access(ESPEAK_MODULE, os.X_OK) else None

    # One of each first, so that no first-use cost counts.
    library.measure(PHRASE)
    first_audio(brimlark, PHRASE)
    if espeak:
        first_audio(espeak, PHRASE)
    lib_t, mod_t, esp_t, mod_stop, esp_stop = [], [], [], [], []
    char_t, char_again_t, esp_char_t = [], [], []
    for _ in range(args.rounds):
        lib_t.append(library.measure(PHRASE))
        mod_t.append(first_audio(brimlark, PHRASE))
        if espeak:
            esp_t.append(first_audio(espeak, PHRASE))
        # A key echo: CHAR made each time, and said again from the cache.
        char_t.append(first_audio(brimlark, "k", "CHAR"))
        char_again_t.append(first_audio(cached, "k", "CHAR"))
        if espeak:
            esp_char_t.append(first_audio(espeak, "k", "CHAR"))
    for _ in range(max(5, args.rounds // 2)):
        mod_stop.append(stop_latency(brimlark, LONG))
        if espeak:
            esp_stop.append(stop_latency(espeak, LONG))
    brimlark.quit()
    cached.quit()
    if espeak:
        espeak.quit()
    os.unlink(conf.name)
    os.unlink(cached_conf.name)

    ms = lambda v: statistics.median(v) * 1000  # noqa: E731
    print("sd_brimlark benchmark, %d rounds, medians; phrase %r" % (args.rounds, PHRASE))
    print("%-52s %9s" % ("figure", "value"))
    print("%-52s %9.1f" % ("library: first chunk (ms)", ms(lib_t)))
    print("%-52s %9.1f" % ("sd_brimlark: SPEAK to first 705 (ms)", ms(mod_t)))
    print("%-52s %9.2f  (goal <= 1.1)" % ("first 705 / library first chunk", ms(mod_t) / ms(lib_t)))
    print("%-52s %9.1f  (goal <= 50)" % ("sd_brimlark: STOP to 703 (ms)", ms(mod_stop)))
    print("%-52s %9.1f" % ("sd_brimlark: STOP to 703, worst (ms)", max(mod_stop) * 1000))
    if espeak:
        print("%-52s %9.1f" % ("eSpeak NG module: SPEAK to first 705 (ms)", ms(esp_t)))
        print("%-52s %9.2f  (goal <= 2)" % ("sd_brimlark first 705 / eSpeak NG module's", ms(mod_t) / ms(esp_t)))
        print("%-52s %9.1f" % ("eSpeak NG module: STOP to 703 (ms)", ms(esp_stop)))
    print("%-52s %9.1f" % ("sd_brimlark: CHAR 'k' to first 705, made (ms)", ms(char_t)))
    print("%-52s %9.2f" % ("sd_brimlark: CHAR 'k' again, kept (ms)", ms(char_again_t)))
    if espeak:
        print("%-52s %9.2f" % ("eSpeak NG module: CHAR 'k' to first 705 (ms)", ms(esp_char_t)))
        print("%-52s %9.2f  (goal <= 2)" % ("CHAR again: sd_brimlark / eSpeak NG module's",
                                            ms(char_again_t) / ms(esp_char_t)))
    else:
        print("eSpeak NG module not installed (%s): no comparison" % ESPEAK_MODULE)


if __name__ == "__main__":
    main()
