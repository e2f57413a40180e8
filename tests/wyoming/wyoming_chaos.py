# SPDX-License-Identifier: GPL-3.0-or-later
"""A soak of `brimlark wyoming` with the clients servers meet: whole answers checked, clients
that leave at every point of every answer form (before, inside and after a group, mid-event,
mid-stream), bad bytes, half headers, and SIGTERM at the end while clients still run. Under a
sanitizer build the server's report fails it.

    wyoming_chaos.py CLI VOICE_DIR [SECONDS] [CLIENTS]"""

import json
import os
import random
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wyoming_client import Client, Closed, Server, groups  # noqa: E402

SENTENCES = ["The soak goes on.", "Clients come and go!", "Does the server hold?",
             "It should, at every point.", "Short.", "A longer sentence, with a clause, ends here."]
GARBAGE = [b"not json\n", b"[1]\n", b'{"type": 5}\n', b'{"type": "synthesize", "data_length": -4}\n',
           b'{"type": "synthesize", "data_length": 99999999999}\n', b'{"type": "x", "data": "y"}\n',
           b'{"type": "synthesize", "data_length": 3}\n{"te', b"\xff\xfe\n", b"{" * 5000 + b"\n",
           b'{"type": "bogus"}\n', b'{"type": "synthesize-chunk", "data": {"text": "x"}}\n']


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.failures = []

    def add(self, what):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + 1

    def fail(self, what):
        with self.lock:
            self.failures.append(what)


def text(rng):
    return " ".join(rng.choice(SENTENCES) for _ in range(rng.randint(1, 5)))


def whole_answer(port, rng, tally):
    with Client(port, timeout=60) as c:
        c.send("synthesize", {"text": text(rng), "voice": {"name": rng.choice(["demo", "echo"])}},
               in_header=rng.random() < 0.5)
        events = c.read_until("audio-stop")
        g = groups(events)
        if len(g) != 1 or not g[0][2]:
            tally.fail("a whole answer was %s" % [e[0] for e in events])
    tally.add("whole answers")


def whole_stream(port, rng, tally):
    sentences = [rng.choice(SENTENCES) for _ in range(rng.randint(1, 4))]
    full = " ".join(sentences)
    with Client(port, timeout=60) as c:
        c.send("synthesize-start", {"voice": {"name": "demo"}})
        at = 0
        while at < len(full):
            n = rng.randint(1, 12)
            c.send("synthesize-chunk", {"text": full[at:at + n]})
            at += n
        c.send("synthesize", {"text": full})
        c.send("synthesize-stop")
        events = c.read_until("synthesize-stopped")
        if events[-1][0] != "synthesize-stopped" or not 1 <= len(groups(events)) <= len(sentences):
            tally.fail("a whole stream was %s" % [e[0] for e in events])
    tally.add("whole streams")


def leave_during_answer(port, rng, tally):
    c = Client(port, timeout=60)
    try:
        if rng.random() < 0.5:
            c.send("synthesize", {"text": text(rng) * rng.randint(1, 20), "voice": {"name": "demo"}})
        else:
            c.send("synthesize-start")
            c.send("synthesize-chunk", {"text": text(rng)})
            if rng.random() < 0.5:
                c.send("synthesize-stop")
        for _ in range(rng.randint(0, 30)):
            if rng.random() < 0.2:  # mid-event: a part of the next header or payload
                c.sock.recv(rng.randint(1, 3000))
                break
            c.read()
    except (Closed, OSError):
        pass
    finally:
        if rng.random() < 0.5:  # leave with unread bytes (a reset), or cleanly
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
        c.close()
    tally.add("leaves mid-answer")


def bad_bytes(port, rng, tally):
    with Client(port, timeout=30) as c:
        data = rng.choice(GARBAGE)
        cut = rng.randint(1, len(data)) if rng.random() < 0.3 else len(data)
        c.send_raw(data[:cut])
        if rng.random() < 0.5:
            try:
                c.read()
            except (Closed, OSError, ValueError):
                pass
    tally.add("bad inputs")


def leave_at_once(port, rng, tally):
    with Client(port, timeout=30) as c:
        if rng.random() < 0.5:
            c.send("synthesize", {"text": text(rng), "voice": {"name": "echo"}})
        else:
            c.send("describe")
    tally.add("leaves at once")


ACTIONS = [whole_answer, whole_stream, leave_during_answer, leave_during_answer, bad_bytes,
           leave_at_once]


def main():
    cli, voice_dir = sys.argv[1], os.path.abspath(sys.argv[2])
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 20
    clients = int(sys.argv[4]) if len(sys.argv) > 4 else 8
    with tempfile.TemporaryDirectory() as d:
        for name, path in [("demo", "demo/demo"), ("echo", "echo")]:
            for ext in (".onnx", ".onnx.json"):
                os.symlink(os.path.join(voice_dir, path + ext), os.path.join(d, name + ext))
        server = Server(cli, ["--voices", d, "--workers", "2", "--idle-timeout", "5", "--quiet",
                              "--grace", "5"])
        tally = Tally()
        end = time.monotonic() + seconds
        stop_clients = threading.Event()

        def client(seed):
            rng = random.Random(seed)
            while not stop_clients.is_set():
                action = rng.choice(ACTIONS)
                try:
                    action(server.port, rng, tally)
                except (Closed, OSError) as e:
                    if action in (whole_answer, whole_stream) and not stop_clients.is_set():
                        tally.fail("%s: %r" % (action.__name__, e))

        threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(clients)]
        for t in threads:
            t.start()
        while time.monotonic() < end and server.alive():
            time.sleep(0.2)
        stop_clients.set()  # SIGTERM while the clients are still at it
        status = server.stop(60)
        for t in threads:
            t.join(30)
        log = server.log()
        print("%.0f s, %d clients: %s" % (seconds, clients, json.dumps(tally.counts, sort_keys=True)))
        problems = list(tally.failures)
        if status != 0:
            problems.append("the server exited with %s" % status)
        if "Sanitizer" in log or "runtime error" in log:
            problems.append("the sanitizer reported:\n" + log[-4000:])
        for p in problems[:20]:
            print("FAIL:", p)
        sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
