#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Three "brimlark serve" backends behind nginx with deploy/nginx/brimlark.conf, on
loopback ports; 16 clients send speech requests while one backend is killed (SIGKILL) and
started again. Checks that every completed response equals that text's audio from a
backend asked directly, that the only failures are requests that were streaming from the
killed backend at the moment it died (and counts them), and that the restarted backend
takes requests again.

    nginx_fleet.py BRIMLARK_CLI VOICE_DIR SOURCE_DIR

Exits 77 (skipped) when nginx is not installed. Every process it starts is stopped when it
ends, whatever the outcome.
"""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

CLIENTS = 16
BACKENDS = 3
KILLED = 1                # the index of the backend that is killed
KILL_AFTER = 120          # completed requests before the kill
RESTART_AFTER = 80        # completed requests between the kill and the restart
SERVED_AFTER_RESTART = 10 # requests the restarted backend must answer
MAX_REQUESTS = 3000       # a bound on the whole run
MAX_SECONDS = 60
VOICE = "echo"            # deterministic: the same text gives the same bytes


def free_ports(count):
    socks = [socket.socket() for _ in range(count)]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def texts():
    # Different lengths, so that requests overlap unevenly, as real ones do.
    return [" ".join(f"Sentence {i} of text {t}, which the fleet speaks." for i in range(n))
            for t, n in enumerate((20, 60, 90, 120, 40, 150, 75, 110))]


def speech_body(text):
    return json.dumps({"input": text, "voice": VOICE, "response_format": "wav"})


def post(port, text, timeout=30):
    """(status, headers, body) of one request; raises on a broken response."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", "/v1/audio/speech", body=speech_body(text),
                     headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        conn.close()


def wait_until(predicate, seconds, what):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if predicate():
            return
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


def healthy(port):
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
        conn.request("GET", "/health")
        ok = conn.getresponse().status == 200
        conn.close()
        return ok
    except OSError:
        return False


class Fleet:
    def __init__(self, cli, voice_dir, source_dir, work):
        self.cli, self.voice_dir, self.work = cli, voice_dir, work
        self.source_dir = source_dir
        self.backends = [None] * BACKENDS
        self.nginx = None
        *self.ports, self.front = free_ports(BACKENDS + 1)

    def start_backend(self, k):
        log = open(os.path.join(self.work, f"backend-{k}.log"), "ab")
        env = dict(os.environ, BRIMLARK_VOICES=self.voice_dir)
        self.backends[k] = subprocess.Popen(
            [self.cli, "serve", "--port", str(self.ports[k]), "--voice", VOICE,
             "--workers", "2", "--max-per-ip", "0", "--grace", "5", "-q"],
            stdout=log, stderr=log, stdin=subprocess.DEVNULL, env=env)
        log.close()
        wait_until(lambda: healthy(self.ports[k]), 20, f"backend {k} on port {self.ports[k]}")

    def start_nginx(self):
        """The shipped configuration with this test's ports and paths, in a main file of
        the test's own (pid, logs and temporary files in its directory)."""
        with open(os.path.join(self.source_dir, "deploy", "nginx", "brimlark.conf")) as f:
            conf = f.read()
        for k, port in enumerate(self.ports):
            conf = conf.replace(f"127.0.0.1:{5001 + k} ", f"127.0.0.1:{port} ")
        conf = conf.replace("listen 80;", f"listen 127.0.0.1:{self.front};")
        conf = conf.replace("listen [::]:80;\n", "")
        conf = conf.replace("/var/log/nginx/", self.work + "/")
        if f"127.0.0.1:{self.front}" not in conf or "127.0.0.1:5001" in conf:
            raise RuntimeError("deploy/nginx/brimlark.conf no longer has the lines this test "
                               "rewrites (listen 80, servers on 127.0.0.1:5001-5003)")
        with open(os.path.join(self.work, "brimlark.conf"), "w") as f:
            f.write(conf)
        temp = os.path.join(self.work, "nginx-temp")
        os.makedirs(temp, mode=0o777)
        os.chmod(temp, 0o777)  # the workers run as nobody
        main = f"""
pid {self.work}/nginx.pid;
error_log {self.work}/nginx-error.log warn;
worker_processes 2;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    include {self.work}/brimlark.conf;
}}
"""
        with open(os.path.join(self.work, "nginx.conf"), "w") as f:
            f.write(main)
        check = subprocess.run(["nginx", "-t", "-q", "-c", f"{self.work}/nginx.conf",
                                "-p", self.work], capture_output=True, text=True)
        if check.returncode != 0:
            raise RuntimeError("nginx -t: " + check.stderr.strip())
        self.nginx = subprocess.Popen(
            ["nginx", "-c", f"{self.work}/nginx.conf", "-p", self.work, "-g", "daemon off;"],
            stdin=subprocess.DEVNULL)
        wait_until(lambda: healthy(self.front), 10, f"nginx on port {self.front}")

    def stop(self):
        procs = [p for p in [self.nginx, *self.backends] if p is not None]
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM if p is not self.nginx else signal.SIGQUIT)
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


class Run:
    """The clients' shared state: what every request got, and the run's phases."""

    def __init__(self, fleet, expected):
        self.fleet, self.expected = fleet, expected
        self.lock = threading.Lock()
        self.results = []      # (start, end, text index, status, upstream, outcome)
        self.completed = 0
        self.stop = threading.Event()
        self.kill_time = None
        self.restart_time = None

    def client(self, number):
        n = number
        while not self.stop.is_set():
            with self.lock:
                if len(self.results) + CLIENTS >= MAX_REQUESTS:
                    return
            t = n % len(self.expected)
            n += CLIENTS + 1
            start = time.monotonic()
            status, upstream, outcome = None, "", "ok"
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.fleet.front, timeout=30)
                conn.request("POST", "/v1/audio/speech", body=speech_body(self.expected[t][0]),
                             headers={"Content-Type": "application/json"})
                response = conn.getresponse()
                status = response.status
                upstream = response.getheader("X-Brimlark-Upstream", "")
                body = response.read()
                conn.close()
                if status != 200:
                    outcome = f"status {status}"
                elif body != self.expected[t][1]:
                    outcome = "WRONG"
            except (OSError, http.client.HTTPException) as e:
                outcome = f"broken: {type(e).__name__}"
            with self.lock:
                self.results.append((start, time.monotonic(), t, status, upstream, outcome))
                self.completed += outcome == "ok"


def main():
    cli, voice_dir, source_dir = sys.argv[1:4]
    if shutil.which("nginx") is None and os.path.exists("/usr/sbin/nginx"):
        os.environ["PATH"] += ":/usr/sbin"
    if shutil.which("nginx") is None:
        print("skipped: nginx is not installed (scripts/setup-cluster.sh installs it)")
        return 77
    work = tempfile.mkdtemp(prefix="brimlark-fleet.")
    os.chmod(work, 0o755)
    fleet = Fleet(cli, voice_dir, source_dir, work)
    # ctest's timeout sends SIGTERM: stop the fleet on the way out then too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    ok = False
    try:
        for k in range(BACKENDS):
            fleet.start_backend(k)
        fleet.start_nginx()
        expected = []
        for text in texts():
            status, _, body = post(fleet.ports[0], text)
            if status != 200:
                raise RuntimeError(f"a backend answered {status} to a plain request")
            expected.append((text, body))
        ok = exercise(fleet, expected)
    finally:
        fleet.stop()
        if not ok:
            for name in sorted(os.listdir(work)):
                if name.endswith(".log"):
                    with open(os.path.join(work, name), errors="replace") as f:
                        tail = f.readlines()[-15:]
                    print(f"--- {name}\n" + "".join(tail), end="")
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


def exercise(fleet, expected):
    run = Run(fleet, expected)
    threads = [threading.Thread(target=run.client, args=(i,)) for i in range(CLIENTS)]
    began = time.monotonic()
    for t in threads:
        t.start()
    killed_addr = f"127.0.0.1:{fleet.ports[KILLED]}"
    try:
        wait_until(lambda: run.completed >= KILL_AFTER, MAX_SECONDS, f"{KILL_AFTER} responses")
        run.kill_time = time.monotonic()
        fleet.backends[KILLED].kill()
        fleet.backends[KILLED].wait()
        done_at_kill = run.completed
        wait_until(lambda: run.completed >= done_at_kill + RESTART_AFTER, MAX_SECONDS,
                   f"{RESTART_AFTER} responses after the kill")
        fleet.start_backend(KILLED)
        run.restart_time = time.monotonic()

        def served_again():
            with run.lock:
                return sum(1 for r in run.results if r[0] > run.restart_time and r[5] == "ok"
                           and r[4].split(", ")[-1] == killed_addr) >= SERVED_AFTER_RESTART
        wait_until(served_again, MAX_SECONDS, "the restarted backend to take requests")
    finally:
        run.stop.set()
        for t in threads:
            t.join()
    seconds = time.monotonic() - began

    failures = [r for r in run.results if r[5] != "ok"]
    wrong = [r for r in failures if r[5] == "WRONG"]
    # In flight on the killed backend: started before the kill, ended after it, answered
    # 200 by that backend and cut off. Anything else (a 502, a request sent to it after
    # it died) is one that the balancer should have moved to another backend.
    in_flight = [r for r in failures
                 if r[0] < run.kill_time <= r[1] and r[3] == 200 and r[5].startswith("broken")
                 and r[4].split(", ")[-1] == killed_addr]
    others = [r for r in failures if r not in in_flight]
    before_kill = sum(1 for r in run.results if r[1] < run.kill_time and r[4] == killed_addr)
    retried = sum(1 for r in run.results if r[5] == "ok" and ", " in r[4])
    print(f"fleet: {len(run.results)} requests from {CLIENTS} clients in {seconds:.1f} s over "
          f"{BACKENDS} backends; backend {killed_addr} killed after {KILL_AFTER} responses "
          f"and restarted; failed: {len(failures)}, of which cut off while streaming from it: "
          f"{len(in_flight)}; answered by another backend after a failed try: {retried}")
    problems = []
    if wrong:
        problems.append(f"{len(wrong)} completed responses differ from the text's audio")
    for r in others:
        problems.append(f"a request failed that was not in flight on the killed backend: "
                        f"{r[5]} from '{r[4]}', {r[0] - run.kill_time:+.3f} s to "
                        f"{r[1] - run.kill_time:+.3f} s around the kill")
    if before_kill == 0:
        problems.append("the killed backend answered nothing before it was killed")
    for p in problems[:20]:
        print("FAILED:", p)
    return not problems


if __name__ == "__main__":
    sys.exit(main())
