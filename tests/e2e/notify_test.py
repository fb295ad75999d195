#!/usr/bin/env python3
"""The built binary under a stand-in service manager: a datagram socket of the test's own named in
NOTIFY_SOCKET. READY=1 comes once, after the first pass has ended and after the HTTP listening line,
and the HTTP API answers as soon as it has come; every pass is followed by its STATUS line. Without
NOTIFY_SOCKET the output is what it was, and a socket that cannot be reached costs one warning line.

usage: notify_test.py OZN DEMOPEER DEMO_NAMES_JSON
"""
import os
import re
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

OZN, DEMOPEER, NAMES = sys.argv[1:4]
STAMP = re.compile(r"^\[\d\d:\d\d:\d\d\] ")
CACHE_LINE = re.compile(r"^\[\d\d:\d\d:\d\d\] Cache: (\d+) names loaded$")
PASS_STATUS = re.compile(r"^STATUS=(\d+) names loaded, (tree root read|no tree root)$")
FIRST_PASS_DELAY = 1.0  # seconds the first peer connection is held back

children = []


def fail(msg, events=None):
    print(f"FAIL: {msg}")
    for kind, text in events or []:
        print(f"  | {kind:6} {text}")
    sys.exit(1)


def free_ports(n):
    socks = [socket.socket() for _ in range(n)]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def slow_first_proxy(listen_port, target_port):
    """Forwards loopback TCP to target_port; the first connection waits FIRST_PASS_DELAY before
    it is forwarded, so the first sync pass lasts at least that long."""
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", listen_port))
    lsock.listen(64)

    def pipe(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def serve():
        first = True
        while True:
            client, _ = lsock.accept()
            if first:
                time.sleep(FIRST_PASS_DELAY)
                first = False
            upstream = socket.create_connection(("127.0.0.1", target_port))
            threading.Thread(target=pipe, args=(client, upstream), daemon=True).start()
            threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()


def start_ozn(env_extra, http_port, dns_port):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": work,
        "HTTP_PORT": str(http_port),
        "DNS_PORT": str(dns_port),
        "CHECK_INTERVAL": "1",
        # The node behind the slow proxy, the chain daemon direct.
        "DAEMON_URL": f"http://127.0.0.1:{peer_port}",
        "HSD_URL": f"http://127.0.0.1:{proxy_port}/",
    }
    env.update(env_extra)
    p = subprocess.Popen([OZN], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    children.append(p)
    os.set_blocking(p.stdout.fileno(), False)
    return p


class Watch:
    """Ozn's output lines and the datagrams, in one list in the order they can be told apart:
    before a datagram is recorded every line already written is read, so a line printed before
    the datagram was sent always comes first in the list."""

    def __init__(self, proc, dgram):
        self.proc, self.dgram = proc, dgram
        self.events, self.partial = [], b""
        self.sel = selectors.DefaultSelector()
        self.sel.register(proc.stdout, selectors.EVENT_READ, "line")
        if dgram:
            self.sel.register(dgram, selectors.EVENT_READ, "notify")

    def drain_lines(self):
        while True:
            try:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
            except BlockingIOError:
                return
            if not chunk:
                return
            self.partial += chunk
            *lines, self.partial = self.partial.split(b"\n")
            self.events += [("line", ln.decode(errors="replace")) for ln in lines]

    def until(self, done, timeout):
        end = time.monotonic() + timeout
        while not done(self.events):
            left = end - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                return False
            for key, _ in self.sel.select(min(left, 0.2)):
                self.drain_lines()
                if key.data == "notify":
                    msg = self.dgram.recv(4096).decode(errors="replace")
                    self.events.append(("notify", msg))
        return True


def count(events, kind, pattern):
    return sum(1 for k, t in events if k == kind and re.search(pattern, t))


def health(port):
    """The status and body of /health, or None and the reason when there is no answer."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=5) as r:
            return r.status, r.read()
    except OSError as e:
        return None, str(e)


work = tempfile.mkdtemp(prefix="ozn-notify-")
try:
    peer_port, proxy_port, http1, dns1, http2, dns2, http3, dns3 = free_ports(8)
    peer = subprocess.Popen(
        [DEMOPEER, "--port", str(peer_port), "--data", NAMES],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
    )
    children.append(peer)
    if b"listening" not in peer.stdout.readline():
        fail("demo peer did not start")
    slow_first_proxy(proxy_port, peer_port)

    # With a manager listening.
    sock_path = os.path.join(work, "notify")
    dgram = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    dgram.bind(sock_path)
    ozn = start_ozn({"NOTIFY_SOCKET": sock_path}, http1, dns1)
    w = Watch(ozn, dgram)
    ready_seen = lambda ev: ("notify", "READY=1") in ev
    if not w.until(ready_seen, 60):
        fail("no READY=1", w.events)
    ready_at = w.events.index(("notify", "READY=1"))
    before = [t for _, t in w.events[:ready_at]]
    if f"HTTP API listening on :{http1}" not in before:
        fail("READY=1 before the HTTP listening line", w.events)
    if not any(CACHE_LINE.match(t) for t in before):
        fail("READY=1 before the first pass ended", w.events)
    if not any(PASS_STATUS.match(t) for t in before):
        fail("the first pass's STATUS did not come before READY=1", w.events)
    # The API answers at once: connections queue from the moment READY is sent.
    status, body = health(http1)
    if status != 200 or b'"status":"ok"' not in body:
        fail(f"health right after READY: {status} {body!r}", w.events)
    # Three passes in all, each with its STATUS.
    if not w.until(lambda ev: count(ev, "notify", PASS_STATUS.pattern) >= 3, 60):
        fail("fewer than three pass reports", w.events)
    ozn.kill()
    ozn.wait()
    w.drain_lines()
    ev = w.events

    notes = [t for k, t in ev if k == "notify"]
    if notes[0] != "STATUS=running the first sync pass":
        fail("the first report is not the first pass's start", ev)
    if notes.count("READY=1") != 1:
        fail("READY=1 not exactly once", ev)
    # Each pass's report follows its closing line and gives its count.
    passes = 0
    last_count = None
    for kind, text in ev:
        if kind == "line" and (m := CACHE_LINE.match(text)):
            passes += 1
            last_count = m.group(1)
        elif kind == "notify" and (m := PASS_STATUS.match(text)):
            if passes == 0:
                fail("a pass report before any pass ended", ev)
            if m.group(1) != last_count or m.group(2) != "tree root read":
                fail(f"report {text!r} after 'Cache: {last_count} names loaded'", ev)
            passes -= 1
    if int(last_count or 0) == 0:
        fail("the demo names were not loaded", ev)
    lines_with = [STAMP.sub("", t) for k, t in ev if k == "line"]

    # Without NOTIFY_SOCKET: the same lines, in the same order, and nothing more.
    ozn = start_ozn({}, http2, dns2)
    w = Watch(ozn, None)
    if not w.until(lambda ev: count(ev, "line", "Cache: ") >= 2, 60):
        fail("no second pass without NOTIFY_SOCKET", w.events)
    ozn.kill()
    ozn.wait()
    unport = lambda ls, http, dns: [l.replace(str(http), "HTTP").replace(str(dns), "DNS") for l in ls]
    lines_without = unport([STAMP.sub("", t) for _, t in w.events], http2, dns2)
    lines_with = unport(lines_with, http1, dns1)
    n = min(len(lines_with), len(lines_without))
    if lines_without[:n] != lines_with[:n] or count(w.events, "line", "^WARNING") != 0:
        fail(
            "output differs without NOTIFY_SOCKET",
            [("with", l) for l in lines_with[:n]] + [("w/o", l) for l in lines_without],
        )

    # A socket nobody listens on: one warning after the listening line, and serving goes on.
    ozn = start_ozn({"NOTIFY_SOCKET": os.path.join(work, "missing")}, http3, dns3)
    w = Watch(ozn, None)
    warning = "WARNING: notify: sending to NOTIFY_SOCKET: No such file or directory"
    if not w.until(lambda ev: ("line", warning) in ev, 60):
        fail("no warning for an unreachable NOTIFY_SOCKET", w.events)
    status, _ = health(http3)
    ozn.kill()
    ozn.wait()
    w.drain_lines()
    lines = [t for _, t in w.events]
    if status != 200 or lines.index(warning) < lines.index(f"HTTP API listening on :{http3}"):
        fail(f"warning order or health {status}", w.events)
    if lines.count(warning) != 1:
        fail("the warning repeats", w.events)
    print("notify: ok")
finally:
    for c in children:
        if c.poll() is None:
            c.kill()
            c.wait()
    for name in os.listdir(work):
        os.unlink(os.path.join(work, name))
    os.rmdir(work)
