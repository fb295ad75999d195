#!/usr/bin/env python3
"""Loopback clients for the resource-exhaustion scripts: fill the server's descriptors with idle
connections, flood it with UDP queries, and check that DNS (UDP, TCP) and HTTP still answer.

Every wait is bounded; every subcommand prints one summary line and exits 0 on success."""
import resource
import select
import socket
import struct
import sys
import threading
import time

HOST = "127.0.0.1"


def raise_fd_limit(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < want:
        want = hard
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


def dns_query(qid, name="probe.qova.", qtype=1):
    out = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\x00" + struct.pack(">HH", qtype, 1)


def is_reply(msg, qid):
    # A reply to qid: QR set; any rcode is an answer (the cache may be empty).
    return len(msg) >= 12 and struct.unpack(">H", msg[:2])[0] == qid and msg[2] & 0x80


def recv_exact(sock, n, deadline):
    buf = b""
    while len(buf) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        r, _, _ = select.select([sock], [], [], left)
        if not r:
            return None
        chunk = sock.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def ask_udp(port, qid, timeout=3.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.settimeout(timeout)
        s.sendto(dns_query(qid), (HOST, port))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                msg, _ = s.recvfrom(65535)
            except socket.timeout:
                return False
            if is_reply(msg, qid):
                return True
        return False
    finally:
        s.close()


def ask_tcp(port, qid, timeout=5.0):
    try:
        s = socket.create_connection((HOST, port), timeout=timeout)
    except OSError:
        return False
    try:
        q = dns_query(qid)
        s.sendall(struct.pack(">H", len(q)) + q)
        deadline = time.monotonic() + timeout
        head = recv_exact(s, 2, deadline)
        if head is None:
            return False
        body = recv_exact(s, struct.unpack(">H", head)[0], deadline)
        return body is not None and is_reply(body, qid)
    except OSError:
        return False
    finally:
        s.close()


def ask_http(port, timeout=5.0):
    try:
        s = socket.create_connection((HOST, port), timeout=timeout)
    except OSError:
        return False
    try:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        deadline = time.monotonic() + timeout
        data = b""
        while b"\r\n" not in data:
            chunk = recv_exact(s, 1, deadline)
            if chunk is None:
                return False
            data += chunk
        return data.startswith(b"HTTP/1.1 200") or data.startswith(b"HTTP/1.1 503")
    except OSError:
        return False
    finally:
        s.close()


def served_within(check, seconds):
    """True once check() succeeds; tries until the bound."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.2)
    return False


def open_idle(port, count):
    conns = []
    for _ in range(count):
        try:
            s = socket.create_connection((HOST, port), timeout=2)
        except OSError:
            break
        conns.append(s)
    return conns


def cmd_fd_limit(dns_port, http_port, count, kinds):
    """Idle connections past the server's descriptor limit on each port named in kinds, in turn:
    while they are held, probes may fail; once they go, every transport is served again."""
    raise_fd_limit(count * 2 + 64)
    report = []
    ports = {"http": http_port, "dns-tcp": dns_port}
    for name in kinds:
        port = ports[name]
        idle = open_idle(port, count)
        if len(idle) < count // 2:
            print(f"FAIL: only {len(idle)} idle connections to {name}")
            return 1
        # The server reaches its limit: a fresh client is refused service or waits.
        time.sleep(1.0)
        # Both are asked, so each listener meets the limit that the other one caused.
        http_ok = ask_http(http_port, timeout=1.0)
        tcp_ok = ask_tcp(dns_port, 1, timeout=1.0)
        starved = not (http_ok and tcp_ok)
        for s in idle:
            s.close()
        checks = {
            "http": lambda: ask_http(http_port),
            "dns-tcp": lambda: ask_tcp(dns_port, 2),
            "dns-udp": lambda: ask_udp(dns_port, 3),
        }
        for what, check in checks.items():
            if not served_within(check, 20):
                print(f"FAIL: {what} not served after {len(idle)} idle {name} connections went")
                return 1
        report.append(f"{name}: {len(idle)} idle, starved={starved}")
    print("ok: " + "; ".join(report))
    return 0


def cmd_udp_flood(dns_port, http_port, seconds):
    """One source floods UDP queries; TCP DNS and HTTP clients must all be answered meanwhile."""
    stop = threading.Event()
    sent = [0]

    def flood():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setblocking(False)
        q = dns_query(0x4242)
        while not stop.is_set():
            try:
                s.sendto(q, (HOST, dns_port))
                sent[0] += 1
            except (BlockingIOError, OSError):
                pass
            # Drain replies so the socket buffer never decides the outcome.
            try:
                while True:
                    s.recvfrom(65535)
            except (BlockingIOError, OSError):
                pass
        s.close()

    threads = [threading.Thread(target=flood) for _ in range(2)]
    for t in threads:
        t.start()
    tcp_ok = tcp_bad = http_ok = http_bad = 0
    end = time.monotonic() + seconds
    qid = 1
    try:
        while time.monotonic() < end:
            if ask_tcp(dns_port, qid):
                tcp_ok += 1
            else:
                tcp_bad += 1
            if ask_http(http_port):
                http_ok += 1
            else:
                http_bad += 1
            qid = qid % 60000 + 1
    finally:
        stop.set()
        for t in threads:
            t.join()
    udp_after = served_within(lambda: ask_udp(dns_port, 7), 10)
    line = (f"udp sent={sent[0]} tcp ok={tcp_ok} failed={tcp_bad} "
            f"http ok={http_ok} failed={http_bad} udp after={udp_after}")
    if tcp_bad or http_bad or tcp_ok == 0 or http_ok == 0 or not udp_after:
        print("FAIL: " + line)
        return 1
    print("ok: " + line)
    return 0


def cmd_idle_tcp(dns_port, http_port, count, bound):
    """count idle DNS TCP connections: the server closes every one by its first-message limit."""
    raise_fd_limit(count + 256)
    conns = open_idle(dns_port, count)
    if len(conns) < count:
        print(f"FAIL: opened only {len(conns)} of {count} connections")
        for s in conns:
            s.close()
        return 1
    opened = time.monotonic()
    open_set = set(conns)
    deadline = opened + bound
    poller = select.poll()
    by_fd = {}
    for s in conns:
        poller.register(s.fileno(), select.POLLIN | select.POLLHUP | select.POLLERR)
        by_fd[s.fileno()] = s
    last = opened
    while open_set and time.monotonic() < deadline:
        for fd, _ in poller.poll(200):
            s = by_fd.get(fd)
            if s is None or s not in open_set:
                continue
            try:
                data = s.recv(512)
            except OSError:
                data = b""
            if not data:
                open_set.discard(s)
                poller.unregister(fd)
                last = time.monotonic()
    left = len(open_set)
    for s in conns:
        s.close()
    served = served_within(lambda: ask_tcp(dns_port, 9), 10) and served_within(
        lambda: ask_http(http_port), 10)
    line = (f"{count} idle connections, {count - left} closed by the server, "
            f"last after {last - opened:.1f} s, served after: {served}")
    if left or not served:
        print("FAIL: " + line)
        return 1
    print("ok: " + line)
    return 0


def main(argv):
    cmd = argv[1]
    dns_port, http_port = int(argv[2]), int(argv[3])
    if cmd == "fd-limit":
        kinds = argv[5].split(",") if len(argv) > 5 else ["http", "dns-tcp"]
        return cmd_fd_limit(dns_port, http_port, int(argv[4]), kinds)
    if cmd == "udp-flood":
        return cmd_udp_flood(dns_port, http_port, float(argv[4]))
    if cmd == "idle-tcp":
        return cmd_idle_tcp(dns_port, http_port, int(argv[4]), float(argv[5]))
    if cmd == "probe":
        ok = ask_udp(dns_port, 11) and ask_tcp(dns_port, 12) and ask_http(http_port)
        print("ok" if ok else "FAIL: probe")
        return 0 if ok else 1
    print(f"unknown command {cmd}")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
