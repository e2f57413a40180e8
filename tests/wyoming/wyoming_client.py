# SPDX-License-Identifier: GPL-3.0-or-later
"""A Wyoming client for the tests, written from the protocol: an event is a JSON header
line (type, data, data_length, payload_length), then data_length bytes of JSON that are
merged over the header's data, then payload_length bytes of payload. And the server under
test as a subprocess: `brimlark wyoming --port 0 ...`, its log collected, stopped with
SIGTERM."""

import json
import os
import re
import signal
import socket
import subprocess
import threading
import time

START_LIMIT = 60  # seconds, for a loaded machine and the sanitizer build
IO_LIMIT = 60


class Closed(Exception):
    """The server closed the connection."""


class Client:
    def __init__(self, port, timeout=IO_LIMIT):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.file = self.sock.makefile("rb")

    def close(self):
        self.file.close()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, type_, data=None, payload=b"", in_header=False):
        """Sends an event: its data in the data bytes (as current peers do), or in the
        header (as older ones do)."""
        header = {"type": type_}
        body = b""
        if data is not None:
            if in_header:
                header["data"] = data
            else:
                body = json.dumps(data).encode()
                header["data_length"] = len(body)
        if payload:
            header["payload_length"] = len(payload)
        self.sock.sendall(json.dumps(header).encode() + b"\n" + body + payload)

    def _exactly(self, n):
        data = self.file.read(n)
        if data is None or len(data) != n:
            raise Closed()
        return data

    def read(self):
        """The next event as (type, data, payload); raises Closed at the end."""
        line = self.file.readline()
        if not line:
            raise Closed()
        header = json.loads(line)
        data = dict(header.get("data") or {})
        if header.get("data_length"):
            data.update(json.loads(self._exactly(header["data_length"])))
        payload = self._exactly(header["payload_length"]) if header.get("payload_length") else b""
        return header["type"], data, payload

    def read_until(self, *types):
        """Events up to and including the first of the given types (or an error)."""
        events = []
        while True:
            event = self.read()
            events.append(event)
            if event[0] in types or event[0] == "error":
                return events

    def closed_by_server(self, limit=10):
        """True when the server closes the connection (after anything it still sends)."""
        self.sock.settimeout(limit)
        try:
            while self.sock.recv(65536):
                pass
            return True
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False


def groups(events):
    """The audio groups of an answer: [(audio-start data, [chunk events], pcm bytes)]."""
    out = []
    current = None
    for type_, data, payload in events:
        if type_ == "audio-start":
            assert current is None, "audio-start inside a group"
            current = (data, [], bytearray())
        elif type_ == "audio-chunk":
            assert current is not None, "audio-chunk outside a group"
            current[1].append(data)
            current[2].extend(payload)
        elif type_ == "audio-stop":
            assert current is not None, "audio-stop outside a group"
            out.append((current[0], current[1], bytes(current[2])))
            current = None
    assert current is None, "a group without its audio-stop"
    return out


def synthesize(port, text, voice=None, in_header=False):
    with Client(port) as c:
        data = {"text": text}
        if voice is not None:
            data["voice"] = voice
        c.send("synthesize", data, in_header=in_header)
        return c.read_until("audio-stop")


class Server:
    """`brimlark wyoming` (or another job given in `job`) on a free port."""

    def __init__(self, cli, args, job=("wyoming",), env=None):
        self.proc = subprocess.Popen(
            [cli, *job, "--port", "0", *args], stderr=subprocess.PIPE,
            env=env if env is not None else os.environ.copy())
        self.lines = []
        self.port = None
        self.http_port = None
        self._ready = threading.Event()
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()
        if not self._ready.wait(START_LIMIT) or self.port is None:
            self.proc.kill()
            raise RuntimeError("the server did not start:\n" + self.log())

    def _read_log(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._lock:
                self.lines.append(line)
            m = re.search(r"listening on http://[^ ]*:(\d+)/", line)
            if m:
                self.http_port = int(m.group(1))
            m = re.search(r"listening on tcp://[^ ]*:(\d+) ", line)
            if m:
                self.port = int(m.group(1))
                self._ready.set()
        self._ready.set()

    def log(self):
        with self._lock:
            return "\n".join(self.lines)

    def wait_for_log(self, pattern, limit=20):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if re.search(pattern, self.log()):
                return True
            time.sleep(0.05)
        return False

    def alive(self):
        return self.proc.poll() is None

    def stop(self, limit=30):
        """SIGTERM; the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self._reader.join(10)
        return status
