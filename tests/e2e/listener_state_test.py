#!/usr/bin/env python3
"""The built binary with a DNS listener that cannot start, under a stand-in service manager (a
datagram socket of the test's own named in NOTIFY_SOCKET) and with metrics on: the UDP port taken
(DNS down on both transports), the TCP port taken (DNS over TCP down), and nothing taken. Each
time the listener gauges say which serves, the STATUS line says what is down right after the DNS
start, READY=1 still comes, and /health keeps its meaning (ok, with the demo peer).

usage: listener_state_test.py OZN DEMOPEER DEMO_NAMES_JSON
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

OZN, DEMOPEER, NAMES = sys.argv[1:4]
work = tempfile.mkdtemp(prefix="ozn-listener-")
children = []


def fail(msg):
    print("FAIL: " + msg)
    if not os.path.isdir(work):
        sys.exit(1)
    for name in sorted(os.listdir(work)):
        if name.endswith(".log"):
            print("--- " + name)
            with open(os.path.join(work, name), errors="replace") as f:
                print("".join("  | " + line for line in f.readlines()[-30:]))
    sys.exit(1)


def free_port():
    for _ in range(200):
        s4, s6 = socket.socket(), socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s4.bind(("127.0.0.1", 0))
            port = s4.getsockname()[1]
            s6.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            s4.close()
            s6.close()
    fail("no free port")


def hold(port, kind):
    """Binds port on every address, IPv4 and IPv6, for the rest of the test."""
    held = []
    stype = socket.SOCK_DGRAM if kind == "udp" else socket.SOCK_STREAM
    for family, addr in ((socket.AF_INET6, "::"), (socket.AF_INET, "0.0.0.0")):
        s = socket.socket(family, stype)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        try:
            s.bind((addr, port))
        except OSError:
            if family == socket.AF_INET6:
                continue
            raise
        if stype == socket.SOCK_STREAM:
            s.listen(8)
        held.append(s)
    return held


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def gauges(text):
    return {m.group(1): float(m.group(2))
            for m in re.finditer(r"^(ozn_(?:dns|http)_listener_up(?:\{[^}]*\})?) (\S+)$", text, re.M)}


def run(name, held_kind, want_gauges, want_note, want_line):
    dns, http, metrics = free_port(), free_port(), free_port()
    held = hold(dns, held_kind) if held_kind else []
    path = os.path.join(work, name + ".sock")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(path)
    notify.settimeout(0.2)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work,
           "DNS_PORT": str(dns), "HTTP_PORT": str(http), "METRICS_PORT": str(metrics),
           "CHECK_INTERVAL": "3600", "NOTIFY_SOCKET": path,
           "DAEMON_URL": "http://127.0.0.1:%d" % peer, "HSD_URL": "http://127.0.0.1:%d/" % peer}
    log = open(os.path.join(work, name + ".log"), "w")
    p = subprocess.Popen([OZN], env=env, stdout=log, stderr=subprocess.STDOUT)
    children.append(p)
    states = []
    end = time.monotonic() + 30
    while "READY=1" not in states and time.monotonic() < end:
        try:
            states += notify.recv(4096).decode().splitlines()
        except socket.timeout:
            if p.poll() is not None:
                fail("%s: ozn ended with %s" % (name, p.returncode))
    if "READY=1" not in states:
        fail("%s: no READY=1; got %s" % (name, states))
    status = [s[len("STATUS="):] for s in states if s.startswith("STATUS=")]
    want = ["running the first sync pass", "6 names loaded, tree root read"]
    if want_note:
        want.append("6 names loaded, tree root read; " + want_note)
    if status != want:
        fail("%s: STATUS lines %s, want %s" % (name, status, want))
    code, text = get("http://127.0.0.1:%d/metrics" % metrics)
    got = gauges(text)
    if code != 200 or got != want_gauges:
        fail("%s: gauges %s, want %s" % (name, got, want_gauges))
    code, body = get("http://127.0.0.1:%d/health" % http)
    if code != 200 or '"status":"ok"' not in body:
        fail("%s: /health %d %s" % (name, code, body))
    with open(os.path.join(work, name + ".log")) as f:
        lines = f.read().splitlines()
    if want_line and not any(re.fullmatch(want_line.replace("PORT", str(dns)), l) for l in lines):
        fail("%s: no line like %s" % (name, want_line))
    p.terminate()
    p.wait(10)
    for s in held:
        s.close()
    notify.close()
    print("%s: ok (%s)" % (name, status[-1]))


peer_port = free_port()
peer_proc = subprocess.Popen([DEMOPEER, "--port", str(peer_port), "--data", NAMES],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
children.append(peer_proc)
peer = peer_port
try:
    if b"listening" not in peer_proc.stdout.readline():
        fail("demo peer did not start")
    up = {'ozn_dns_listener_up{transport="udp"}': 1, 'ozn_dns_listener_up{transport="tcp"}': 1,
          "ozn_http_listener_up": 1}
    run("serving", None, up, None, None)
    run("udp-taken", "udp",
        dict(up, **{'ozn_dns_listener_up{transport="udp"}': 0,
                    'ozn_dns_listener_up{transport="tcp"}': 0}),
        "DNS down", r"WARNING: DNS server failed to start: dns\.bind: bind :PORT failed: Address already in use")
    run("tcp-taken", "tcp", dict(up, **{'ozn_dns_listener_up{transport="tcp"}': 0}),
        "DNS over TCP down",
        r"\[\d\d:\d\d:\d\d\] DNS TCP error: listen tcp :PORT: Address already in use")
    print("ok: listener gauges and STATUS follow the DNS listeners; READY=1 and /health unchanged")
finally:
    for c in children:
        if c.poll() is None:
            c.kill()
            c.wait()
    shutil.rmtree(work, ignore_errors=True)
