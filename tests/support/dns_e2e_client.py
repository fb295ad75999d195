#!/usr/bin/env python3
"""Small DNS client for the end-to-end tests of the built binary.

Each command prints one result line and exits 0 when the behaviour holds, 1 otherwise. Every wait
is bounded, so a misbehaving server fails the test instead of hanging it.
"""
import socket
import struct
import sys
import time


def query(name, qtype, qid):
    wire = b"".join(bytes([len(l)]) + l.encode() for l in name.strip(".").split(".") if l) + b"\0"
    return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + wire + struct.pack(">HH", qtype, 1)


def framed(msg):
    return struct.pack(">H", len(msg)) + msg


def read_exactly(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def read_msg(sock):
    head = read_exactly(sock, 2)
    if head is None:
        return None
    return read_exactly(sock, struct.unpack(">H", head)[0])


def closed_within(sock, seconds):
    """True when the peer closes the connection before the bound runs out."""
    sock.settimeout(seconds)
    try:
        while True:
            if not sock.recv(512):
                return True
    except socket.timeout:
        return False
    except OSError:
        return True


def source(port, ip):
    """A UDP query sent to ip is answered from ip."""
    family = socket.AF_INET6 if ":" in ip else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.settimeout(5)
    s.sendto(query("qova.", 6, 0x5151), (ip, port))
    data, src = s.recvfrom(4096)
    ok = src[0] == ip and data[:2] == b"\x51\x51"
    print("reply from %s" % src[0])
    return ok


def tcp_first_timeout(port):
    """A connection that sends nothing is closed by the server."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    ok = closed_within(s, 15)
    print("closed" if ok else "still open")
    return ok


def tcp_idle(port):
    """After one reply, a silent connection is closed; before that the reply arrives."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(framed(query("qova.", 6, 0x6161)))
    reply = read_msg(s)
    if reply is None or reply[:2] != b"\x61\x61":
        print("no reply")
        return False
    ok = closed_within(s, 25)
    print("closed after idle" if ok else "still open")
    return ok


def tcp_limit(port):
    """129 pipelined queries: 128 replies, then the connection is closed."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"".join(framed(query("qova.", 6, i)) for i in range(129)))
    for i in range(128):
        reply = read_msg(s)
        if reply is None or struct.unpack(">H", reply[:2])[0] != i:
            print("reply %d missing" % i)
            return False
    ok = read_msg(s) is None
    print("128 replies, then closed" if ok else "a 129th reply")
    return ok


def hold_udp(port, seconds):
    """Holds the UDP port on loopback for a bounded time (the test kills it sooner)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    print("holding", flush=True)
    time.sleep(seconds)
    return True


def main(argv):
    cmd, port = argv[1], int(argv[2])
    if cmd == "source":
        return source(port, argv[3])
    if cmd == "tcp-first-timeout":
        return tcp_first_timeout(port)
    if cmd == "tcp-idle":
        return tcp_idle(port)
    if cmd == "tcp-limit":
        return tcp_limit(port)
    if cmd == "hold-udp":
        return hold_udp(port, float(argv[3]))
    print("unknown command %s" % cmd)
    return False


if __name__ == "__main__":
    try:
        sys.exit(0 if main(sys.argv) else 1)
    except Exception as e:  # a failed socket call is a failed check, with its reason shown
        print("error: %s" % e)
        sys.exit(1)
