#!/usr/bin/env python3
"""Known traffic for the metrics tests of the built binary, and readers of what it exposes.

  metrics_client.py udp PORT NAME QTYPE COUNT         COUNT queries, a few in flight at once
  metrics_client.py tcp PORT NAME QTYPE COUNT PERCONN COUNT queries, PERCONN per connection
                                                      (closed by us, or by the server at 128)
  metrics_client.py tcpidle PORT NAME                  one query on a connection left open
                                                      until the server closes it (idle time)
  metrics_client.py junk PORT KIND COUNT              COUNT datagrams no reply is due for:
                                                      KIND short (5 bytes) or response (QR set)
  metrics_client.py scrape URL                        the exposition, checked as text/plain 0.0.4
  metrics_client.py value FILE SERIES                 a series' value in a saved exposition
  metrics_client.py prom URL EXPR                     an instant query's values, one per line,
                                                      as "labels value", in sorted order
  metrics_client.py slowpeer PORT DELAY               both peers on PORT, each answer DELAY s late

Every wait is bounded, so a misbehaving server fails the test instead of hanging it. The traffic
commands print the replies they got by rcode ("NOERROR=50") and exit 1 when one is missing.
"""
import http.server
import json
import os
import socket
import socketserver
import struct
import sys
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from dns_e2e_client import query, read_exactly  # noqa: E402  (the DNS wire helpers, shared)

RCODES = ["NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"]
QTYPES = {"A": 1, "NS": 2, "SOA": 6, "TXT": 16, "AAAA": 28}


def rcode_name(reply):
    code = reply[3] & 0x0F
    return RCODES[code] if code < len(RCODES) else "RCODE%d" % code


def report(got, want):
    print(" ".join("%s=%d" % kv for kv in sorted(got.items())) or "none")
    return sum(got.values()) == want


def udp(port, name, qtype, count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    got, sent, window = {}, 0, 16
    while sent < count or sum(got.values()) < sent:
        while sent < count and sent - sum(got.values()) < window:
            s.sendto(query(name, QTYPES[qtype], sent & 0xFFFF), ("127.0.0.1", port))
            sent += 1
        try:
            reply, _ = s.recvfrom(4096)
        except socket.timeout:
            break
        got[rcode_name(reply)] = got.get(rcode_name(reply), 0) + 1
    return report(got, count)


def tcp(port, name, qtype, count, per_conn):
    got, done = {}, 0
    while done < count:
        n = min(per_conn, count - done)
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        msgs = [query(name, QTYPES[qtype], i) for i in range(n)]
        s.sendall(b"".join(struct.pack(">H", len(m)) + m for m in msgs))
        for _ in range(n):
            head = read_exactly(s, 2)
            reply = head and read_exactly(s, struct.unpack(">H", head)[0])
            if not reply:
                return report(got, count)
            got[rcode_name(reply)] = got.get(rcode_name(reply), 0) + 1
        if n == 128:  # the server closes after its 128th reply; wait for that
            s.settimeout(5)
            while s.recv(512):
                pass
        s.close()
        done += n
    return report(got, count)


def tcpidle(port, name):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    m = query(name, QTYPES["A"], 7)
    s.sendall(struct.pack(">H", len(m)) + m)
    head = read_exactly(s, 2)
    if not head or not read_exactly(s, struct.unpack(">H", head)[0]):
        print("no reply")
        return False
    print("open", flush=True)
    s.settimeout(20)
    try:
        closed = s.recv(512) == b""
    except socket.timeout:
        closed = False
    print("closed by the server" if closed else "still open")
    return closed


def junk(port, kind, count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for i in range(count):
        msg = b"\x12\x34\x01\x00\x00" if kind == "short" else b"\x12\x34\x80" + query("qova.", 6, i)[3:]
        s.sendto(msg, ("127.0.0.1", port))
        time.sleep(0.001)
    s.settimeout(0.5)
    try:
        s.recvfrom(4096)
        print("a reply came")
        return False
    except socket.timeout:
        print("no reply, as due")
        return True


def scrape(url):
    with urllib.request.urlopen(url, timeout=5) as r:
        ctype = r.headers.get("Content-Type", "")
        body = r.read().decode()
    if not ctype.startswith("text/plain; version=0.0.4"):
        print("content type %r" % ctype, file=sys.stderr)
        return False
    sys.stdout.write(body)
    return True


def value(path, series):
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            key, _, val = line.rstrip("\n").rpartition(" ")
            if key == series:
                print(val)
                return True
    print("no series %s" % series, file=sys.stderr)
    return False


def prom(url, expr):
    q = urllib.parse.urlencode({"query": expr})
    with urllib.request.urlopen("%s/api/v1/query?%s" % (url, q), timeout=5) as r:
        doc = json.load(r)
    if doc.get("status") != "success":
        print("query failed: %s" % doc, file=sys.stderr)
        return False
    lines = []
    for item in doc["data"]["result"]:
        labels = ",".join("%s=%s" % kv for kv in sorted(item["metric"].items()))
        lines.append("%s %s" % (labels or "-", item["value"][1]))
    for line in sorted(lines):
        print(line)
    return True


def slowpeer(port, delay):
    """The chain lists two aliases, the node has a root and records for one of them."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
            time.sleep(delay)
            if self.path == "/json_rpc":
                out = {"jsonrpc": "2.0", "id": "0", "result": {"aliases": [
                    {"alias": "slowa", "address": "A", "comment": ""},
                    {"alias": "slowb", "address": "B", "comment": "dns=A:@:192.0.2.7"}]}}
            elif "getblockchaininfo" in body:
                out = {"result": {"treeroot": "slowroot"}, "error": None, "id": None}
            elif '"slowa"' in body:
                out = {"result": {"records": [{"type": "GLUE4", "ns": "ns.slowa.", "address": "192.0.2.6"}]},
                       "error": None, "id": None}
            else:
                out = {"result": None, "error": None, "id": None}
            data = json.dumps(out).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", port), Handler)
    print("listening", flush=True)
    server.serve_forever()
    return True


def main(argv):
    cmd = argv[1]
    if cmd == "udp":
        return udp(int(argv[2]), argv[3], argv[4], int(argv[5]))
    if cmd == "tcp":
        return tcp(int(argv[2]), argv[3], argv[4], int(argv[5]), int(argv[6]))
    if cmd == "tcpidle":
        return tcpidle(int(argv[2]), argv[3])
    if cmd == "junk":
        return junk(int(argv[2]), argv[3], int(argv[4]))
    if cmd == "scrape":
        return scrape(argv[2])
    if cmd == "value":
        return value(argv[2], argv[3])
    if cmd == "prom":
        return prom(argv[2], argv[3])
    if cmd == "slowpeer":
        return slowpeer(int(argv[2]), float(argv[3]))
    print("unknown command %s" % cmd, file=sys.stderr)
    return False


if __name__ == "__main__":
    try:
        sys.exit(0 if main(sys.argv) else 1)
    except Exception as e:  # a failed socket call is a failed check, with its reason shown
        print("error: %s" % e, file=sys.stderr)
        sys.exit(1)
