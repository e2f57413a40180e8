# SPDX-License-Identifier: GPL-3.0-or-later
"""sd_brimlark under the real speech daemon, with a private configuration (its own
configuration and log directories, socket and home in a temporary directory; audio sent to
the daemon, which plays it on ALSA's null device), through spd-say and the daemon's own
Python client."""

import os
import shutil
import subprocess
import threading
import time

import pytest

import speechd

# The client's reader thread ends with an exception when its connection closes.
pytestmark = pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")

# Far longer than the synthesis of a few seconds: ALSA's null device plays at once, so only
# synthesis paces the daemon, and the stop must land before the text is done on any machine.
LONG_TEXT = " ".join("This is sentence number %d of a long text that goes on." % i for i in range(1, 700))


@pytest.fixture(scope="module")
def daemon(tmp_path_factory, module_path, shipped_voices):
    root = tmp_path_factory.mktemp("speechd")
    conf = root / "conf"
    (conf / "modules").mkdir(parents=True)
    (root / "log").mkdir()
    (root / "modules").mkdir()
    (root / "home").mkdir()
    (conf / "modules" / "brimlark.conf").write_text(
        'BrimlarkVoiceDir "%s"\nBrimlarkVoices en-us it\n' % shipped_voices)
    (conf / "speechd.conf").write_text(
        'LogLevel 4\n'
        'AudioOutputMethod "alsa"\n'
        'AudioALSADevice "null"\n'
        'AddModule "brimlark" "%s" "%s" "%s"\n'
        'DefaultModule brimlark\n'
        % (module_path, conf / "modules" / "brimlark.conf", root / "log" / "brimlark.log"))
    socket = root / "speechd.sock"
    env = dict(os.environ, HOME=str(root / "home"), XDG_CONFIG_HOME=str(root / "home"),
               XDG_RUNTIME_DIR=str(root), SPEECHD_ADDRESS="unix_socket:%s" % socket)
    proc = subprocess.Popen(
        ["speech-dispatcher", "-s", "-t", "0", "-C", str(conf), "-m", str(root / "modules"),
         "-S", str(socket), "-L", str(root / "log"), "-P", str(root / "speechd.pid")],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while not socket.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert socket.exists(), "the daemon did not open its socket"
    yield {"env": env, "address": "unix_socket:%s" % socket, "root": root}
    proc.terminate()
    proc.wait(timeout=20)


def spd_say(daemon, *args, timeout=60):
    return subprocess.run(["spd-say", "-o", "brimlark"] + list(args), env=daemon["env"],
                          capture_output=True, text=True, timeout=timeout)


def module_log(daemon):
    path = daemon["root"] / "log" / "brimlark.log"
    return path.read_text(errors="replace") if path.exists() else ""


def test_spd_say_speaks_and_lists(daemon):
    for args in (["-w", "Hello from the speech daemon."],
                 ["-w", "-r", "50", "Faster now."],
                 ["-w", "-l", "it", "Buongiorno."],
                 ["-w", "-i", "-50", "-p", "20", "Quieter and higher."]):
        r = spd_say(daemon, *args)
        assert r.returncode == 0, (args, r.stderr)
    assert "speaking with it:" in module_log(daemon)
    r = spd_say(daemon, "-L")
    assert r.returncode == 0, r.stderr
    assert "en-us" in r.stdout and "it" in r.stdout, r.stdout


def test_marks_and_stop_through_the_client(daemon):
    events = []
    done = threading.Event()
    lock = threading.Lock()

    def on_event(kind, index_mark=None):
        with lock:
            events.append((kind, index_mark, time.monotonic()))
        if kind in (speechd.CallbackType.END, speechd.CallbackType.CANCEL):
            done.set()

    client = speechd.SSIPClient("brimlark-test", address=daemon["address"], autospawn=False)
    try:
        client.set_output_module("brimlark")
        client.set_data_mode(speechd.DataMode.SSML)
        client.speak('<speak>First part.<mark name="one"/> Second part.<mark name="two"/></speak>',
                     callback=on_event,
                     event_types=(speechd.CallbackType.BEGIN, speechd.CallbackType.END,
                                  speechd.CallbackType.INDEX_MARK, speechd.CallbackType.CANCEL))
        assert done.wait(30), events
        marks = [m for k, m, _ in events if k == speechd.CallbackType.INDEX_MARK]
        assert marks == ["one", "two"], events
        assert events[-1][0] == speechd.CallbackType.END

        # STOP during a long text: the client hears of the cancel promptly.
        events.clear()
        done.clear()
        client.set_data_mode(speechd.DataMode.TEXT)
        client.speak(LONG_TEXT, callback=on_event,
                     event_types=(speechd.CallbackType.BEGIN, speechd.CallbackType.END,
                                  speechd.CallbackType.CANCEL))
        # The client registers the callback only once speak() has returned, so under load the
        # message's BEGIN can come before it and be lost: wait for it a little, not for ever.
        deadline = time.monotonic() + 3
        while not any(k == speechd.CallbackType.BEGIN for k, _, _ in events) and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.5)
        sent = time.monotonic()
        client.stop()
        assert done.wait(10), events
        kind, _, at = events[-1]
        assert kind == speechd.CallbackType.CANCEL, events
        # Far below the rest of the text (tens of minutes of speech): the stop did not wait for it.
        assert at - sent < 2.0, "the cancel came %.0f ms after the stop" % ((at - sent) * 1000)
    finally:
        client.close()
    # The module stays up for the next message.
    assert spd_say(daemon, "-w", "Still here.").returncode == 0


def test_spd_say_stop_and_ssml(daemon):
    subprocess.Popen(["spd-say", "-o", "brimlark", LONG_TEXT], env=daemon["env"]).wait(timeout=30)
    time.sleep(0.8)
    assert spd_say(daemon, "-S").returncode == 0
    r = spd_say(daemon, "-w", "-x", '<speak>Marked<mark name="m"/> text.</speak>')
    assert r.returncode == 0, r.stderr
    r = spd_say(daemon, "-w", "-c", "A")
    assert r.returncode == 0, r.stderr
    r = spd_say(daemon, "-w", "-k", "shift_a")
    assert r.returncode == 0, r.stderr
