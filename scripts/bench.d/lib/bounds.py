#!/usr/bin/env python3
"""What the bounds of one ozn binary hold under abuse, measured on loopback.

    bounds.py OZN DEMOPEER [SCENARIO ...]

Each scenario starts the binary against the demo peer serving data made for it, applies one
bounded load (stalled readers, unfinished headers, a stuck standard output), reads the memory
figures from /proc/PID/status, and prints one Markdown row: | scenario | figures |. Every process
it starts is stopped by pid at the end. Scenarios: readers, listing, bigrecord, aliases,
metrics, stdout (all when none is named).
"""
import fcntl
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

OZN, PEER = sys.argv[1], sys.argv[2]
WORK = tempfile.mkdtemp(prefix="ozn-bounds-")
PROCS = []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def mib(b):
    return b / (1024.0 * 1024.0)


def start_peer(data):
    path = os.path.join(WORK, "data-%d.json" % len(PROCS))
    with open(path, "w") as f:
        json.dump(data, f)
    port = free_port()
    p = subprocess.Popen([PEER, "--port", str(port), "--data", path],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    PROCS.append(p)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return port
        except OSError:
            time.sleep(0.05)
    raise SystemExit("demo peer did not start")


class Ozn:
    def __init__(self, peer_port, env, stdout=None, preexec=None):
        self.http, self.dns = free_port(), free_port()
        self.metrics = free_port()
        e = {"PATH": os.environ["PATH"], "HOME": WORK,
             "DAEMON_URL": "http://127.0.0.1:%d" % peer_port,
             "HSD_URL": "http://127.0.0.1:%d/" % peer_port,
             "HTTP_PORT": str(self.http), "DNS_PORT": str(self.dns)}
        e.update(env)
        if e.get("METRICS_PORT") == "auto":
            e["METRICS_PORT"] = str(self.metrics)
        self.log = os.path.join(WORK, "ozn-%d.log" % len(PROCS))
        out = stdout if stdout is not None else open(self.log, "w")
        self.p = subprocess.Popen([OZN], env=e, stdout=out, stderr=subprocess.STDOUT,
                                  preexec_fn=preexec)
        PROCS.append(self.p)
        self.pid = self.p.pid

    def lines(self, text):
        try:
            with open(self.log) as f:
                return sum(1 for line in f if text in line)
        except OSError:
            return 0

    def wait_line(self, text, count=1, limit=300):
        end = time.time() + limit
        while time.time() < end:
            if self.lines(text) >= count:
                return True
            time.sleep(0.05)
        return False

    def wait_http(self, limit=300):
        end = time.time() + limit
        while time.time() < end:
            try:
                socket.create_connection(("127.0.0.1", self.http), 0.2).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def rss(self):
        return status(self.pid, "VmRSS")

    def hwm(self):
        return status(self.pid, "VmHWM")

    def stop(self):
        self.p.kill()
        self.p.wait()


def stalled(port, request, count):
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        try:
            s.sendall(request)
        except OSError:
            pass
        socks.append(s)
    return socks


def closed(socks):
    n = 0
    for s in socks:
        s.setblocking(False)
        try:
            while True:
                b = s.recv(1 << 20)
                if not b:
                    n += 1
                    break
        except BlockingIOError:
            pass
        except OSError:
            n += 1
    return n


def names_data(count, txt):
    return {"treeroot": "r",
            "aliases": [{"alias": "n%d" % i} for i in range(count)],
            "records": {"n%d" % i: {"records": [
                {"type": "GLUE4", "ns": "ns.n.", "address": "192.0.2.1"},
                {"type": "TXT", "txt": [txt]}]} for i in range(count)}}


LISTING = b"GET /names HTTP/1.1\r\nHost: x\r\n\r\n"


def row(name, figures):
    print("| %s | %s |" % (name, figures), flush=True)


def scenario_readers():
    # One stalled /names reader opened after each pass; passes replace every record.
    port = start_peer(names_data(4000, "t" * 2000))
    o = Ozn(port, {"CHECK_INTERVAL": "1", "HTTP_MEMORY_BUDGET": "16"})
    o.wait_http()
    o.wait_line("names loaded", 3)
    figures = ["RSS %.0f" % mib(o.rss())]
    socks = []
    passes = o.lines("names loaded")
    for n in range(1, 26):
        o.wait_line("names loaded", passes + 1, 60)
        passes = o.lines("names loaded")
        socks += stalled(o.http, LISTING, 1)
        if n % 5 == 0:
            figures.append("%d: %.0f" % (n, mib(o.rss())))
    shut = closed(socks)
    for s in socks:
        s.close()
    o.wait_line("names loaded", passes + 3, 60)
    figures.append("closed by the server %d of 25; after they went %.0f MiB" % (shut, mib(o.rss())))
    o.stop()
    row("stalled /names readers, one after each pass (4,000 names of 2 KB, CHECK_INTERVAL=1, "
        "budget 16 MiB): RSS in MiB at 0, 5, ... 25 readers", ", ".join(figures))


def scenario_listing():
    port = start_peer(names_data(2000, "<" * 1275))
    o = Ozn(port, {"CHECK_INTERVAL": "1", "HTTP_MEMORY_BUDGET": "16"})
    o.wait_http()
    o.wait_line("names loaded", 3)
    base = o.rss()
    socks = []
    passes = o.lines("names loaded")
    for _ in range(12):
        o.wait_line("names loaded", passes + 1, 60)
        passes = o.lines("names loaded")
        socks += stalled(o.http, LISTING, 1)
    o.wait_line("names loaded", passes + 2, 60)
    rise = o.rss() - base
    shut = closed(socks)
    o.stop()
    row("12 stalled /names readers across passes (2,000 names, 15.3 MB listing, budget 16 MiB)",
        "RSS +%.0f MiB, %d closed by the server" % (mib(rise), shut))


def scenario_bigrecord():
    data = {"treeroot": "r", "aliases": [{"alias": "big"}],
            "records": {"big": {"records": [{"type": "TXT", "txt": ["<" * (40 << 20)]}]}}}
    port = start_peer(data)
    for what, request in (("/names", LISTING),
                          ("/resolve", b"GET /resolve?name=big HTTP/1.1\r\nHost: x\r\n\r\n")):
        o = Ozn(port, {"CHECK_INTERVAL": "3600", "HTTP_MEMORY_BUDGET": "64"})
        o.wait_http()
        base = o.hwm()
        socks = stalled(o.http, request, 8)
        time.sleep(6)
        row("one 40 MiB TXT of < (240 MiB escaped), 8 stalled %s readers at once, budget 64 MiB"
            % what, "RSS %.0f MiB, peak +%.0f MiB" % (mib(o.rss()), mib(o.hwm() - base)))
        for s in socks:
            s.close()
        o.stop()
    # A lone reply over half the budget: 8,388,610 '<' make a reply of 50,331,702 bytes.
    data["records"]["big"]["records"][0]["txt"] = ["<" * 8388610]
    o = Ozn(start_peer(data), {"CHECK_INTERVAL": "3600", "HTTP_MEMORY_BUDGET": "64"})
    o.wait_http()
    s = socket.create_connection(("127.0.0.1", o.http))
    s.sendall(b"GET /resolve?name=big HTTP/1.1\r\nHost: x\r\n\r\n")
    got = b""
    s.settimeout(10)
    try:
        while True:
            b = s.recv(1 << 20)
            if not b:
                break
            got += b
            head = got.find(b"\r\n\r\n")
            if head >= 0:
                length = int(got[:head].split(b"Content-Length: ")[1].split(b"\r\n")[0])
                if len(got) - head - 4 >= length:
                    break
    except (OSError, IndexError):
        pass
    head = got.find(b"\r\n\r\n")
    announced = got[:head].split(b"Content-Length: ")[1].split(b"\r\n")[0].decode() if head > 0 else "?"
    row("a lone /resolve reply of %s bytes, budget 64 MiB" % announced,
        "%d body bytes delivered" % (len(got) - head - 4 if head > 0 else 0))
    o.stop()


def scenario_aliases():
    figures = []
    for count in (250_000, 300_000, 1_000_000, 4_194_304):
        data = {"treeroot": "r", "aliases": [{"alias": "a"}] * count, "records": {}}
        o = Ozn(start_peer(data), {"CHECK_INTERVAL": "3600"})
        o.wait_line("names loaded", 1, 300)
        with open(o.log) as f:
            syncing = [line for line in f if "Syncing" in line][0]
        figures.append("%d: %s, peak %.0f MiB" % (
            count, "synced" if "in aliasMap)" in syncing and " 0 in aliasMap" not in syncing
            else "fell back to the built-in names", mib(o.hwm())))
        o.stop()
    row("alias listings of {\"alias\":\"a\"} entries", "; ".join(figures))


def scenario_metrics():
    port = start_peer(names_data(10, "t"))
    block = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"h" * 1_000_000
    for which in ("metrics", "API"):
        o = Ozn(port, {"CHECK_INTERVAL": "3600", "HTTP_MEMORY_BUDGET": "32",
                       "HTTP_HEADER_TIMEOUT": "5", "METRICS_PORT": "auto"})
        o.wait_http()
        target = o.metrics if which == "metrics" else o.http
        base = o.hwm()
        start = time.time()
        socks = []
        for _ in range(300):
            s = socket.socket()
            s.connect(("127.0.0.1", target))
            try:
                s.sendall(block)
            except OSError:
                pass
            socks.append(s)
        peak = o.hwm() - base
        time.sleep(max(0, start + 8 - time.time()))
        still = len(socks) - closed(socks)
        for s in socks:
            s.close()
        row("300 unfinished 1 MB header blocks on the %s port, budget 32 MiB, header limit 5 s"
            % which, "peak +%.0f MiB, %d open at 8 s" % (mib(peak), still))
        o.stop()
    # Idle connections on the metrics port under a 200-descriptor limit.
    def limit():
        import resource
        resource.setrlimit(resource.RLIMIT_NOFILE, (200, 200))
    o = Ozn(port, {"CHECK_INTERVAL": "3600", "METRICS_PORT": "auto"}, preexec=limit)
    o.wait_http()
    socks = [socket.create_connection(("127.0.0.1", o.metrics)) for _ in range(400)]
    time.sleep(1)
    try:
        s = socket.create_connection(("127.0.0.1", o.http), 2)
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        s.settimeout(3)
        answer = s.recv(100).split(b"\r\n")[0].decode() or "no answer"
    except OSError as e:
        answer = "no answer (%s)" % e.__class__.__name__
    row("400 idle connections on the metrics port, 200-descriptor limit", "API: %s" % answer)
    for s in socks:
        s.close()
    o.stop()


def scenario_stdout():
    # Standard output a one-page pipe nobody reads, a pass every second.
    r, w = os.pipe()
    fcntl.fcntl(w, 1031, 4096)  # F_SETPIPE_SZ
    port = start_peer(names_data(10, "t"))
    o = Ozn(port, {"CHECK_INTERVAL": "1", "METRICS_PORT": "auto",
                   "DAEMON_URL": "http://127.0.0.1:%d/%s" % (free_port(), "p" * 16000),
                   "HSD_URL": "http://127.0.0.1:%d/" % port}, stdout=w)
    os.close(w)
    seen = b""
    end = time.time() + 60
    while b"HTTP API listening" not in seen and time.time() < end:
        seen += os.read(r, 65536)

    def passes():
        try:
            s = socket.create_connection(("127.0.0.1", mport), 2)
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            body = b""
            while True:
                b = s.recv(65536)
                if not b:
                    break
                body += b
            for line in body.decode().splitlines():
                if line.startswith("ozn_sync_passes_total"):
                    return int(float(line.split()[1]))
        except OSError:
            pass
        return -1
    mport = o.metrics
    before = passes()
    time.sleep(20)
    row("standard output a one-page pipe nobody reads, a pass a second, 16 kB lines",
        "%d passes in 20 s" % (passes() - before))
    o.stop()
    os.close(r)


def main():
    wanted = sys.argv[3:] or ["readers", "listing", "bigrecord", "aliases", "metrics", "stdout"]
    try:
        for name in wanted:
            globals()["scenario_" + name]()
    finally:
        for p in PROCS:
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
                p.wait()
        subprocess.run(["rm", "-rf", WORK])


main()
