# SPDX-License-Identifier: GPL-3.0-or-later
"""`brimlark wyoming` with a client written from the protocol: describe, synthesize (its
audio the library's own, as `brimlark say --raw` makes it), streamed synthesis, the voice
choice, every kind of bad input, 32 clients at once, a client that leaves, SIGTERM, the
server beside HTTP in `serve`, and the zeroconf announcement."""

import functools
import json
import os
import select
import stat
import subprocess
import threading
import time
import urllib.request

import pytest

from wyoming_client import Client, Closed, Server, groups, synthesize

CLI = os.environ["BRIMLARK_CLI"]
VOICE_DIR = os.environ["BRIMLARK_VOICE_DIR"]
RATE = 22050  # of every test voice
CHUNK_LIMIT = RATE * 2 // 10  # bytes of 100 ms

TEXT = "The first sentence is here. And a second one follows it."
SENTENCES = ["It was a dark night.", "The wind was loud!", "Did anyone hear it?"]


@pytest.fixture(scope="module")
def voices(tmp_path_factory):
    d = tmp_path_factory.mktemp("voices")
    for name, path in [("demo", "demo/demo"), ("echo", "echo"), ("echo_sid", "echo_sid"),
                       ("multi", "multi")]:
        for ext in (".onnx", ".onnx.json"):
            os.symlink(os.path.join(VOICE_DIR, path + ext), d / (name + ext))
    return str(d)


@pytest.fixture(scope="module")
def server(voices):
    s = Server(CLI, ["--voices", voices, "--workers", "2"])
    yield s
    assert s.stop() == 0, s.log()


@functools.lru_cache(maxsize=None)
def library_pcm(voices, voice, text, speaker=None):
    """What the library makes of text: `brimlark say` as raw PCM."""
    args = [CLI, "say", "-q", "-m", os.path.join(voices, voice + ".onnx"), "--raw", "-o", "-"]
    if speaker is not None:
        args += ["-s", speaker]
    return subprocess.run(args + ["--", text], check=True, capture_output=True).stdout


def check_group_format(group):
    start, chunks, pcm = group
    assert start == {"rate": RATE, "width": 2, "channels": 1}
    for c in chunks:
        assert {k: c[k] for k in ("rate", "width", "channels")} == start


def only_group(events):
    g = groups(events)
    assert len(g) == 1, [e[0] for e in events]
    check_group_format(g[0])
    return g[0][2]


# --- describe, synthesize ------------------------------------------------------------------

def test_describe_lists_the_program_and_its_voices(server):
    with Client(server.port) as c:
        c.send("describe")
        type_, data, _ = c.read()
    assert type_ == "info"
    (program,) = data["tts"]
    assert program["name"] == "brimlark" and program["installed"] is True
    assert program["supports_synthesize_streaming"] is True
    assert set(program["attribution"]) == {"name", "url"} and program["version"]
    voices = {v["name"]: v for v in program["voices"]}
    assert set(voices) == {"demo", "echo", "echo_sid", "multi"}
    for v in voices.values():
        assert v["installed"] is True and v["languages"] == ["en_US"]
        assert set(v["attribution"]) == {"name", "url"} and v["description"]
    assert [s["name"] for s in voices["multi"]["speakers"]] == ["ava", "ben", "cleo", "dev"]
    assert "speakers" not in voices["demo"]


def test_synthesize_gives_the_library_audio_in_small_chunks(server, voices):
    events = synthesize(server.port, TEXT, {"name": "demo"})
    assert events[0][0] == "audio-start"
    _, chunks, pcm = groups(events)[0]
    assert pcm == library_pcm(voices, "demo", TEXT)
    sizes = [len(p) for t, _, p in events if t == "audio-chunk"]
    assert len(sizes) > 5 and max(sizes) <= CHUNK_LIMIT and all(s % 2 == 0 for s in sizes)
    assert only_group(events) == pcm


def test_fields_in_the_header_or_in_the_data_bytes_are_the_same(server, voices):
    expected = library_pcm(voices, "demo", TEXT)
    assert only_group(synthesize(server.port, TEXT, {"name": "demo"}, in_header=True)) == expected
    with Client(server.port) as c:  # both: the data bytes are merged over the header's data
        body = json.dumps({"text": TEXT}).encode()
        header = {"type": "synthesize", "data": {"text": "Not this.", "voice": {"name": "demo"}},
                  "data_length": len(body)}
        c.send_raw(json.dumps(header).encode() + b"\n" + body)
        assert only_group(c.read_until("audio-stop")) == expected


def test_ping_and_events_on_one_connection_keep_their_order(server, voices):
    with Client(server.port) as c:
        c.send("synthesize", {"text": TEXT, "voice": {"name": "echo"}})
        c.send("ping", {"text": "after"})
        c.send("describe")
        events = c.read_until("audio-stop")
        assert c.read() == ("pong", {"text": "after"}, b"")
        assert c.read()[0] == "info"
    assert only_group(events) == library_pcm(voices, "echo", TEXT)


def test_text_with_nothing_to_speak(server, voices):
    # A plain synthesize still gets its group, empty; a stream's silent sentence none.
    assert [e[0] for e in synthesize(server.port, "...", {"name": "demo"})] == ["audio-start", "audio-stop"]
    with Client(server.port) as c:
        c.send("synthesize-start", {"voice": {"name": "demo"}})
        c.send("synthesize-chunk", {"text": "- ..."})
        c.send("synthesize-chunk", {"text": " Next"})  # "- ..." is complete, and silent
        c.send("synthesize-stop")
        events = c.read_until("synthesize-stopped")
    assert [g[2] for g in groups(events)] == [library_pcm(voices, "demo", "Next")]


# --- voice choice ----------------------------------------------------------------------------

VOICE_CASES = [
    # (the request's voice, the voice and speaker of the library's audio, or an error code)
    ({"name": "multi", "speaker": "ben"}, ("multi", "ben")),
    ({"name": "multi", "speaker": "1"}, ("multi", "ben")),
    ({"speaker": "cleo"}, ("multi", "cleo")),
    ({"language": "en_US"}, ("demo", None)),
    ({"language": "en-us", "name": "echo"}, ("echo", None)),
    ({"language": "en"}, ("demo", None)),
    (None, ("demo", None)),
    ({"name": "nope"}, "voice_not_found"),
    ({"language": "xx_XX"}, "voice_not_found"),
    ({"name": "multi", "speaker": "zed"}, "speaker_not_found"),
    ({"name": "demo", "speaker": "0"}, "speaker_not_found"),
    ({"speaker": "zed"}, "speaker_not_found"),
    ("demo", "invalid_voice"),
    ({"name": 5.5}, "invalid_voice"),
]


@pytest.mark.parametrize("voice,expected", VOICE_CASES, ids=[json.dumps(c[0]) for c in VOICE_CASES])
def test_voice_by_name_language_or_speaker(server, voices, voice, expected):
    events = synthesize(server.port, TEXT, voice)
    if isinstance(expected, str):  # an error, never another voice's audio
        assert [e[0] for e in events] == ["error"]
        assert events[0][1]["code"] == expected and events[0][1]["text"]
        return
    name, speaker = expected
    assert only_group(events) == library_pcm(voices, name, TEXT, speaker)


# --- streaming -------------------------------------------------------------------------------

def silent_for(client, limit):
    """True when nothing comes within limit seconds (no event was read before)."""
    readable, _, _ = select.select([client.sock], [], [], limit)
    return not readable


def test_streaming_speaks_each_sentence_once_as_soon_as_it_is_complete(server, voices):
    text = " ".join(SENTENCES)
    pieces = ["It was a da", "rk night. The wi", "nd was loud! Did any", "one hear it?"]
    assert "".join(pieces) == text
    with Client(server.port) as c:
        c.send("synthesize-start", {"voice": {"name": "demo"}})
        for p in pieces[:3]:
            c.send("synthesize-chunk", {"text": p})
        # The first two sentences are complete: their audio comes before the stream ends.
        early = []
        deadline = time.monotonic() + 30
        while len(groups_so_far := [e for e in early if e[0] == "audio-stop"]) < 2:
            assert time.monotonic() < deadline, early
            early.append(c.read())
        c.send("synthesize-chunk", {"text": pieces[3]})
        c.send("synthesize", {"text": text, "voice": {"name": "demo"}})  # for old servers
        c.send("synthesize-stop")
        events = early + c.read_until("synthesize-stopped")
    assert events[-1][0] == "synthesize-stopped"
    g = groups(events)
    assert len(g) == len(SENTENCES), [e[0] for e in events]  # the synthesize is not spoken again
    for group, sentence in zip(g, SENTENCES):
        check_group_format(group)
        assert group[2] == library_pcm(voices, "demo", sentence)


def test_stream_sentence_ends_that_are_not_ends(server):
    # "Dr. smith" and "3.5" do not end a sentence; the last fragment waits for stop.
    with Client(server.port) as c:
        c.send("synthesize-start", {"voice": {"name": "echo"}})
        c.send("synthesize-chunk", {"text": "Ask Dr. smith about the 3.5 mile walk"})
        assert silent_for(c, 1.0)
        c.send("synthesize-chunk", {"text": " today. "})
        assert silent_for(c, 1.0)  # the end is known only when a word follows
        c.send("synthesize-stop")
        events = c.read_until("synthesize-stopped")
    assert len(groups(events)) == 1


def test_stream_without_chunks_speaks_its_synthesize(server, voices):
    with Client(server.port) as c:
        c.send("synthesize-start", {"voice": {"name": "demo"}})
        c.send("synthesize", {"text": TEXT})
        c.send("synthesize-stop")
        events = c.read_until("synthesize-stopped")
    assert only_group(events) == library_pcm(voices, "demo", TEXT)


def test_stream_with_unknown_voice_is_an_error_and_still_stops(server):
    with Client(server.port) as c:
        c.send("synthesize-start", {"voice": {"name": "nope"}})
        c.send("synthesize-chunk", {"text": TEXT})
        c.send("synthesize-stop")
        assert c.read()[1]["code"] == "voice_not_found"
        assert c.read()[0] == "synthesize-stopped"  # nothing spoken in between


# --- bad input ---------------------------------------------------------------------------------

def header(fields):
    return json.dumps(fields).encode() + b"\n"


BAD_INPUT = [
    # (case, bytes, the error's code, whether the connection is closed after it)
    ("header not JSON", b"synthesize please\n", "bad_event", True),
    ("header not an object", b"[1, 2]\n", "bad_event", True),
    ("header without a type", header({"data": {"text": "x"}}), "bad_event", True),
    ("data not an object", header({"type": "synthesize", "data": "hello"}), "bad_event", True),
    ("data_length too short", header({"type": "synthesize", "data_length": 5}) + b'{"text": "Hi."}',
     "bad_event", True),
    ("data_length negative", header({"type": "synthesize", "data_length": -1}), "bad_event", True),
    ("data_length not a number", header({"type": "synthesize", "data_length": "7"}), "bad_event", True),
    ("data_length huge", header({"type": "synthesize", "data_length": 10 ** 15}), "bad_event", True),
    ("payload_length huge", header({"type": "audio-chunk", "payload_length": 2 ** 64 - 1}),
     "bad_event", True),
    ("header line too long", b'{"type": "' + b"x" * 70000, "bad_event", True),
    ("data nested deep", header({"type": "synthesize", "data_length": 4000}) + b"[" * 2000 + b"]" * 2000,
     "bad_event", True),
    ("invalid UTF-8", b'{"type": "synthesize", "data": {"text": "\xff\xfe"}}\n', "bad_event", True),
    ("unknown event type", header({"type": "transcribe"}), "unknown_event", False),
    ("text missing", header({"type": "synthesize", "data": {}}), "invalid_text", False),
    ("text not a string", header({"type": "synthesize", "data": {"text": 5}}), "invalid_text", False),
    ("text empty", header({"type": "synthesize", "data": {"text": "  "}}), "invalid_text", False),
    ("text with NUL", header({"type": "synthesize", "data": {"text": "a\u0000b"}}), "invalid_text", False),
    ("chunk outside a stream", header({"type": "synthesize-chunk", "data": {"text": "Hi."}}),
     "not_streaming", False),
    ("stop outside a stream", header({"type": "synthesize-stop"}), "not_streaming", False),
]


@pytest.mark.parametrize("case,data,code,closes", BAD_INPUT, ids=[c[0] for c in BAD_INPUT])
def test_bad_input_gets_an_error_event(server, case, data, code, closes):
    with Client(server.port) as c:
        c.send_raw(data)
        type_, event, _ = c.read()
        assert (type_, event["code"]) == ("error", code), event
        assert event["text"]
        if closes:
            assert c.closed_by_server()
        else:  # the stream is still in step: the next event is answered
            c.send("ping")
            assert c.read()[0] == "pong"
    assert server.alive()
    assert synthesize(server.port, "Still here.", {"name": "echo"})[-1][0] == "audio-stop"


def test_a_client_that_sends_without_reading_gets_every_answer_in_order(server):
    # The server stops reading it while answers wait, and none is lost when it reads again.
    count = 20000
    with Client(server.port) as c:
        def send_all():
            c.send_raw(b"".join(header({"type": "ping", "data": {"text": str(i)}}) if i % 100
                                else header({"type": "describe"}) for i in range(count)))
        sender = threading.Thread(target=send_all)
        sender.start()
        time.sleep(1.0)
        for i in range(count):
            type_, data, _ = c.read()
            assert (type_, data.get("text")) == (("pong", str(i)) if i % 100 else ("info", None)), i
        sender.join(30)


def test_payload_of_an_event_is_read_past(server):
    with Client(server.port) as c:
        c.send("ping", {"text": "p"}, payload=b"\0\n{" * 1000)
        assert c.read() == ("pong", {"text": "p"}, b"")


def test_event_in_pieces_is_one_event(server, voices):
    with Client(server.port) as c:
        body = json.dumps({"text": TEXT, "voice": {"name": "echo"}}).encode()
        data = header({"type": "synthesize", "data_length": len(body)}) + body
        for i in range(len(data)):
            c.send_raw(data[i:i + 1])
        assert only_group(c.read_until("audio-stop")) == library_pcm(voices, "echo", TEXT)


def test_text_over_the_limit(voices):
    s = Server(CLI, ["--voices", voices, "--max-input", "40"])
    try:
        events = synthesize(s.port, "x" * 41, {"name": "echo"})
        assert [(e[0], e[1]["code"]) for e in events] == [("error", "text_too_long")]
        assert only_group(synthesize(s.port, "y" * 40, {"name": "echo"}))
        with Client(s.port) as c:  # a stream counts all its text
            c.send("synthesize-start", {"voice": {"name": "echo"}})
            c.send("synthesize-chunk", {"text": "One two three. Four five six. "})  # 30
            c.send("synthesize-chunk", {"text": "Seven eight nine. "})  # 48
            c.send("synthesize-chunk", {"text": "Ten."})
            c.send("synthesize-stop")
            events = c.read_until("synthesize-stopped")
            while events[-1][0] != "synthesize-stopped":
                events.append(c.read())
        codes = [e[1].get("code") for e in events if e[0] == "error"]
        assert codes == ["text_too_long"]
        assert len(groups(events)) <= 1  # at most the sentence complete before the limit
    finally:
        assert s.stop() == 0, s.log()


def test_connections_over_the_limit_get_an_error_and_are_closed(voices):
    s = Server(CLI, ["--voices", voices, "--max-connections", "2"])
    try:
        first, second = Client(s.port), Client(s.port)
        for c in (first, second):  # both are being served
            c.send("ping")
            assert c.read()[0] == "pong"
        with Client(s.port) as third:
            type_, data, _ = third.read()
            assert (type_, data["code"]) == ("error", "busy")
            assert third.closed_by_server()
        first.close()
        deadline = time.monotonic() + 10
        while True:  # its place is free once the server has seen it go
            with Client(s.port) as again:
                again.send("ping")
                try:
                    if again.read()[0] == "pong":
                        break
                except Closed:
                    pass
            assert time.monotonic() < deadline
            time.sleep(0.1)
        second.close()
    finally:
        assert s.stop() == 0, s.log()


def test_idle_connections_time_out(voices):
    s = Server(CLI, ["--voices", voices, "--idle-timeout", "1"])
    try:
        for data in [b"", b'{"type": "synth', header({"type": "synthesize", "data_length": 100})]:
            with Client(s.port) as c:
                c.send_raw(data)
                started = time.monotonic()
                assert c.closed_by_server(limit=10)
                assert time.monotonic() - started < 8
        with Client(s.port) as c:  # an open stream that goes silent
            c.send("synthesize-start")
            assert c.closed_by_server(limit=10)
    finally:
        assert s.stop() == 0, s.log()


# --- many clients, clients that leave, stopping ------------------------------------------------

def test_32_clients_at_once_each_get_what_one_alone_gets(server, voices):
    alone_plain = only_group(synthesize(server.port, TEXT, {"name": "demo"}))
    results = [None] * 32
    barrier = threading.Barrier(32)

    def client(i):
        barrier.wait()
        if i % 2 == 0:
            results[i] = groups(synthesize(server.port, TEXT, {"name": "demo"}))
            return
        with Client(server.port) as c:
            c.send("synthesize-start", {"voice": {"name": "demo"}})
            for s in SENTENCES:
                c.send("synthesize-chunk", {"text": s + " "})
            c.send("synthesize-stop")
            results[i] = groups(c.read_until("synthesize-stopped"))

    threads = [threading.Thread(target=client, args=(i,)) for i in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    streamed = [library_pcm(voices, "demo", s) for s in SENTENCES]
    for i, r in enumerate(results):
        assert r is not None, i
        assert [g[2] for g in r] == ([alone_plain] if i % 2 == 0 else streamed), i


def test_a_client_that_leaves_cancels_its_synthesis(voices):
    # One worker: a long text whose reader leaves must free it for the next client, and not
    # only at the deadline.
    s = Server(CLI, ["--voices", voices, "--workers", "1", "--timeout", "120"])
    try:
        long_text = " ".join("This is sentence number %d of a long reply." % i for i in range(2000))
        c = Client(s.port)
        c.send("synthesize", {"text": long_text, "voice": {"name": "demo"}})
        assert c.read()[0] == "audio-start"
        c.read()
        time.sleep(0.5)  # the job fills what a reader that does not read may hold
        c.close()
        assert s.wait_for_log(r"synthesize voice=demo \d+ bytes \(client left\)"), s.log()
        started = time.monotonic()
        assert only_group(synthesize(s.port, TEXT, {"name": "echo"}))
        assert time.monotonic() - started < 20
    finally:
        assert s.stop() == 0, s.log()


def test_sigterm_finishes_the_answer_in_flight(voices):
    s = Server(CLI, ["--voices", voices])
    with Client(s.port) as c:
        c.send("synthesize-start", {"voice": {"name": "demo"}})
        c.send("synthesize-chunk", {"text": SENTENCES[0] + " " + SENTENCES[1][:8]})
        first = c.read_until("audio-stop")  # the stream is in flight
        s.proc.send_signal(15)
        assert s.wait_for_log("finishing the requests in flight")
        c.send("synthesize-chunk", {"text": SENTENCES[1][8:]})
        c.send("synthesize-stop")
        events = first + c.read_until("synthesize-stopped")
        assert len(groups(events)) == 2
    assert s.stop() == 0, s.log()
    with pytest.raises(OSError):
        Client(s.port, timeout=2)


# --- beside HTTP; zeroconf ---------------------------------------------------------------------

def test_serve_runs_wyoming_beside_http(voices):
    s = Server(CLI, ["--voices", voices, "--wyoming-port", "0"], job=("serve",))
    try:
        assert s.http_port is not None
        with urllib.request.urlopen("http://127.0.0.1:%d/health" % s.http_port, timeout=30) as r:
            assert json.load(r)["status"] == "ok"
        assert only_group(synthesize(s.port, TEXT, {"name": "demo"})) == library_pcm(voices, "demo", TEXT)
    finally:
        assert s.stop() == 0, s.log()


FAKE_PUBLISHER = """#!/bin/sh
# Records its arguments, one a line, and stays until it is stopped, as the real one does.
for a in "$@"; do printf '%s\\n' "$a"; done > "$ZEROCONF_RECORD"
trap 'echo stopped >> "$ZEROCONF_RECORD"; exit 0' TERM
while :; do sleep 0.1; done
"""


def test_zeroconf_announces_while_serving(voices, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake = bin_dir / "avahi-publish-service"
    fake.write_text(FAKE_PUBLISHER)
    fake.chmod(fake.stat().st_mode | stat.S_IEXEC)
    record = tmp_path / "record"
    env = dict(os.environ, PATH=str(bin_dir) + ":" + os.environ["PATH"], ZEROCONF_RECORD=str(record))
    name = "Kitchen; touch $HOME/x `id`"  # one argument, never a shell's words
    s = Server(CLI, ["--voices", voices, "--zeroconf", "--zeroconf-name", name], env=env)
    try:
        assert s.wait_for_log("listening on tcp")
        deadline = time.monotonic() + 20
        while not record.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert record.read_text().splitlines() == [name, "_wyoming._tcp", str(s.port)]
    finally:
        assert s.stop() == 0, s.log()
    assert record.read_text().splitlines()[-1] == "stopped"


def test_zeroconf_without_avahi_still_serves(voices, tmp_path):
    env = dict(os.environ, PATH=str(tmp_path))  # no avahi-publish-service on it
    s = Server(CLI, ["--voices", voices, "--zeroconf"], env=env)
    try:
        assert s.wait_for_log("not announced over zeroconf: cannot run avahi-publish-service"), s.log()
        assert synthesize(s.port, TEXT, {"name": "echo"})[-1][0] == "audio-stop"
    finally:
        assert s.stop() == 0, s.log()
