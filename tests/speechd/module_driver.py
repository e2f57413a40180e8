# SPDX-License-Identifier: GPL-3.0-or-later
"""Drives an output module over its pipes the way the speech daemon does, and reads its
replies, events and 705 audio back."""

import os
import re
import select
import subprocess
import time


class ModuleError(AssertionError):
    pass


_ESCAPED = re.compile(b"\x7d(.)", re.S)


def unescape_audio(body):
    """The 705 body as sent: 0x7D then the byte with bit 5 flipped stands for that byte."""
    if body.endswith(b"\x7d") and not body.endswith(b"\x7d\x7d"):
        # An odd run of escape bytes at the end leaves the last one without its byte.
        run = len(body) - len(body.rstrip(b"\x7d"))
        if run % 2:
            raise ModuleError("a 705 body ends in an escape byte")
    return _ESCAPED.sub(lambda m: bytes([m.group(1)[0] ^ 0x20]), body)


class Event:
    """One thing the module said outside a reply: BEGIN, END, STOP, PAUSE, a mark, or audio."""

    def __init__(self, kind, value=None, at=None):
        self.kind = kind      # "701", "702", "703", "704", "mark", "audio"
        self.value = value    # the mark's name, or the audio's samples (bytes, 16-bit LE)
        self.at = at if at is not None else time.monotonic()
        self.rate = None

    def __repr__(self):
        if self.kind == "audio":
            return "audio(%d samples)" % (len(self.value) // 2)
        return "%s(%s)" % (self.kind, self.value) if self.value else self.kind


class Module:
    def __init__(self, argv, env=None, stderr=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=stderr if stderr is not None else subprocess.PIPE,
                                     env=env)
        self.buffer = b""
        self.pos = 0  # where the unread part of buffer begins
        self.early = []  # events read while waiting for a reply
        self.fd = self.proc.stdout.fileno()

    # --- Raw lines -------------------------------------------------------------------

    def send(self, *lines):
        data = b"".join((l if isinstance(l, bytes) else l.encode()) + b"\n" for l in lines)
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def read_line(self, timeout=20.0):
        """One line without its newline; ModuleError when none comes in time."""
        deadline = time.monotonic() + timeout
        while True:
            nl = self.buffer.find(b"\n", self.pos)
            if nl >= 0:
                break
            left = deadline - time.monotonic()
            if left <= 0:
                raise ModuleError("no line within %.1f s (have %r)" % (timeout, self.buffer[self.pos:self.pos + 80]))
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                chunk = os.read(self.fd, 1 << 16)
                if not chunk:
                    raise ModuleError("the module closed its output (status %s)" % self.proc.poll())
                # Keep only what is unread, so that the buffer does not grow with the audio.
                self.buffer = self.buffer[self.pos:] + chunk
                self.pos = 0
        line = self.buffer[self.pos:nl]
        self.pos = nl + 1
        return line

    def pending(self, timeout):
        """True when output arrives within timeout seconds."""
        if self.pos < len(self.buffer):
            return True
        ready, _, _ = select.select([self.fd], [], [], timeout)
        return bool(ready)

    # --- Replies ---------------------------------------------------------------------

    def reply(self, timeout=20.0):
        """The lines of one reply, up to the one whose fourth byte is a space (as the
        daemon reads). Events that come first are kept in self.early."""
        lines = []
        while True:
            raw = self.read_line(timeout)
            if not lines and raw[:2] == b"70":
                # An event of the message being spoken, written before the reply.
                self.early.append(self._event_from(raw, timeout))
                continue
            line = raw.decode("utf-8", "replace")
            lines.append(line)
            if len(line) < 4 or line[3] == " ":
                return lines

    def command(self, *lines, timeout=20.0):
        self.send(*lines)
        return self.reply(timeout)

    def settings(self, command, pairs, timeout=20.0):
        """AUDIO, LOGLEVEL or SET with its name=value lines: the first reply and the final."""
        first = self.command(command, timeout=timeout)
        self.send(*["%s=%s" % kv if isinstance(kv, tuple) else kv for kv in pairs], ".")
        return first, self.reply(timeout)

    def init(self):
        lines = self.command("INIT", timeout=60)
        if lines[-1] != "299 OK LOADED SUCCESSFULLY":
            raise ModuleError("INIT failed: %r" % lines)
        first, final = self.settings("AUDIO", [("audio_output_method", "server")])
        assert first[-1].startswith("207"), first
        assert final[-1].startswith("203"), final
        return lines

    def speak(self, data, command="SPEAK"):
        """Sends a message as the daemon does (a leading '.' doubled); returns the reply
        to the data ("200 OK SPEAKING")."""
        first = self.command(command)
        if first[-1] != "202 OK RECEIVING MESSAGE":
            return first
        lines = [("." + l if l.startswith(".") else l) for l in data.split("\n")]
        self.send(*lines, ".")
        return self.reply()

    # --- Events ----------------------------------------------------------------------

    def event(self, timeout=20.0):
        return self._event_from(self.read_line(timeout), timeout)

    def _event_from(self, line, timeout):
        at = time.monotonic()
        if line.startswith(b"700-"):
            name = line[4:].decode()
            end = self.read_line(timeout)
            if end != b"700 INDEX MARK":
                raise ModuleError("a mark ends with %r" % end)
            return Event("mark", name, at)
        if line.startswith(b"705-"):
            return self._audio(line, at, timeout)
        text = line.decode("utf-8", "replace")
        if text[:3] in ("701", "702", "703", "704") and text[3:4] == " ":
            return Event(text[:3], None, at)
        raise ModuleError("not an event: %r" % line[:100])

    def _audio(self, first, at, timeout):
        header = {}
        line = first
        while not line.startswith(b"705-AUDIO"):
            key, _, value = line[4:].partition(b"=")
            if key.decode() not in ("bits", "num_channels", "sample_rate", "num_samples", "big_endian"):
                raise ModuleError("unknown 705 key %r" % key)
            header[key.decode()] = int(value)
            line = self.read_line(timeout)
        if line[9:10] != b"\0":
            raise ModuleError("705-AUDIO is not followed by a NUL byte")
        samples = unescape_audio(line[10:])
        end = self.read_line(timeout)
        if end != b"705 AUDIO":
            raise ModuleError("705 audio ends with %r" % end)
        if header.get("bits") != 16 or header.get("num_channels") != 1 or header.get("big_endian") != 0:
            raise ModuleError("unexpected 705 header %r" % header)
        if len(samples) != 2 * header["num_samples"]:
            raise ModuleError("705 carries %d bytes for %d samples" % (len(samples), header["num_samples"]))
        event = Event("audio", samples, at)
        event.rate = header["sample_rate"]
        return event

    def events_until_end(self, timeout=30.0):
        """Events up to and including END, STOP or PAUSE."""
        events = []
        while True:
            e = self.event(timeout)
            events.append(e)
            if e.kind in ("702", "703", "704"):
                return events

    def quiet_for(self, seconds):
        """Whatever the module says within seconds (a list of events)."""
        events = []
        deadline = time.monotonic() + seconds
        while self.pending(max(0.0, deadline - time.monotonic())):
            events.append(self.event())
            if time.monotonic() >= deadline:
                break
        return events

    def quit(self):
        lines = self.command("QUIT")
        status = self.proc.wait(timeout=20)
        return lines, status

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if f:
                f.close()


def audio_of(events):
    return b"".join(e.value for e in events if e.kind == "audio")


def samples_of(events):
    return len(audio_of(events)) // 2
