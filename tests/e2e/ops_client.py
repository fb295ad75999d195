#!/usr/bin/env python3
"""Clients for the operations tests of the built binary: slow DNS TCP readers that keep replies in
flight across a stop, UDP bursts counted by truncation, port holders, and a stand-in service
manager's notify socket.

  ops_client.py pipeline PORT NAME QTYPE COUNT DELAY  COUNT pipelined queries on one connection,
                                                      read only after DELAY s; ok when all COUNT
                                                      replies come, in order, then the close
  ops_client.py hold PORT NAME QTYPE COUNT SECONDS    the same queries, never read; the connection
                                                      is kept for SECONDS at most
  ops_client.py udpburst PORT NAME QTYPE COUNT        COUNT UDP queries at once; prints
                                                      "replies=R tc=T"
  ops_client.py holdport PORT KIND SECONDS            binds PORT on every address for KIND udp or
                                                      tcp and keeps it for SECONDS at most
  ops_client.py notify PATH SECONDS                   a datagram socket at PATH; prints each
                                                      datagram received as one line

Every wait is bounded, so a misbehaving server fails the test instead of hanging it. Each command
prints "sent", "holding" or "listening" once it is ready, then its result.
"""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from dns_e2e_client import framed, query, read_msg  # noqa: E402  (the DNS wire helpers, shared)

QTYPES = {"A": 1, "NS": 2, "SOA": 6, "MX": 15, "TXT": 16, "AAAA": 28}


def send_pipelined(port, name, qtype, count):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"".join(framed(query(name, QTYPES[qtype], i)) for i in range(count)))
    print("sent", flush=True)
    return s


def pipeline(port, name, qtype, count, delay):
    s = send_pipelined(port, name, qtype, count)
    time.sleep(delay)
    got = 0
    while got < count:
        reply = read_msg(s)
        if reply is None or struct.unpack(">H", reply[:2])[0] != got:
            break
        got += 1
    closed = read_msg(s) is None
    print("replies=%d closed=%s" % (got, "yes" if closed else "no"), flush=True)
    return got == count and closed


def hold(port, name, qtype, count, seconds):
    s = send_pipelined(port, name, qtype, count)
    time.sleep(seconds)
    s.close()
    return True


def udpburst(port, name, qtype, count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    for i in range(count):
        s.sendto(query(name, QTYPES[qtype], i), ("127.0.0.1", port))
    s.settimeout(2)
    replies = tc = 0
    try:
        while replies < count:
            data, _ = s.recvfrom(70000)
            replies += 1
            tc += 1 if data[2] & 0x02 else 0
    except socket.timeout:
        pass
    print("replies=%d tc=%d" % (replies, tc))
    return True


def holdport(port, kind, seconds):
    socks = []
    stype = socket.SOCK_DGRAM if kind == "udp" else socket.SOCK_STREAM
    for family, addr in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
        try:
            s = socket.socket(family, stype)
        except OSError:
            continue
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
        socks.append(s)
    print("holding", flush=True)
    time.sleep(seconds)
    return True


def notify(path, seconds):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(path)
    print("listening", flush=True)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        s.settimeout(max(0.1, end - time.monotonic()))
        try:
            data = s.recv(4096)
        except socket.timeout:
            break
        for line in data.decode(errors="replace").splitlines():
            print(line, flush=True)
    return True


def main(argv):
    cmd = argv[1]
    if cmd == "pipeline":
        return pipeline(int(argv[2]), argv[3], argv[4], int(argv[5]), float(argv[6]))
    if cmd == "hold":
        return hold(int(argv[2]), argv[3], argv[4], int(argv[5]), float(argv[6]))
    if cmd == "udpburst":
        return udpburst(int(argv[2]), argv[3], argv[4], int(argv[5]))
    if cmd == "holdport":
        return holdport(int(argv[2]), argv[3], float(argv[4]))
    if cmd == "notify":
        return notify(argv[2], float(argv[3]))
    print("unknown command %s" % cmd)
    return False


if __name__ == "__main__":
    try:
        sys.exit(0 if main(sys.argv) else 1)
    except Exception as e:  # a failed socket call is a failed check, with its reason shown
        print("error: %s" % e, flush=True)
        sys.exit(1)
