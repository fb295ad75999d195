#!/usr/bin/env python3
"""Loopback clients for the resource-exhaustion scripts: fill the server's descriptors with idle
connections, flood it with UDP queries, and check that DNS (UDP, TCP) and HTTP still answer; and
the hostile DNS clients: pipelined bursts past the message limit, clients that never read their
replies, replies too large for a datagram, and bursts from one source prefix.

Every wait is bounded; every subcommand prints one summary line and exits 0 on success."""
import errno
import json
import os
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


TYPE_TXT = 16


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


# --- Hostile DNS clients ------------------------------------------------------------------------

# Names the demo peer serves for them, by the size of their TXT reply in bytes: one of about
# 1.6 KB, one of 60 KB, one over the IPv4 datagram limit only and one over both limits.
SIZED_NAMES = {"mid": 1600, "wide": 60341, "edge": 65520, "big": 65531}
SMALL_NAME = "small"


def txt_reply_size(name, strings):
    # Header, question and one TXT record, owner names written in full: "N.qova." is len(N) + 7.
    return 12 + 2 * (len(name) + 7) + 4 + 10 + sum(1 + len(t) for t in strings)


def txt_strings(name, size):
    """TXT strings of 'x' that make the TXT reply for name exactly size bytes."""
    left = size - txt_reply_size(name, [])
    out = []
    while left > 256:
        take = 251 if left - 251 >= 1 else left - 1
        out.append("x" * (take - 1))
        left -= take
    out.append("x" * (left - 1))
    assert txt_reply_size(name, out) == size
    return out


def cmd_peer_data(path):
    """Writes the demo peer's data file: the sized names and a small one, all listed as aliases."""
    records = {SMALL_NAME: {"records": [{"type": "TXT", "txt": ["small"]}]}}
    for name, size in SIZED_NAMES.items():
        records[name] = {"records": [{"type": "TXT", "txt": txt_strings(name, size)}]}
    aliases = [{"alias": n, "address": "X", "comment": ""} for n in records]
    with open(path, "w") as f:
        json.dump({"treeroot": "ab" * 32, "aliases": aliases, "records": records}, f)
    print("ok: " + " ".join(f"{n}={s}" for n, s in SIZED_NAMES.items()))
    return 0


def parse_header(msg):
    qid, flags, qd, an, ns, ar = struct.unpack(">HHHHHH", msg[:12])
    return {"id": qid, "tc": bool(flags & 0x0200), "qr": bool(flags & 0x8000),
            "rcode": flags & 0xF, "qd": qd, "an": an, "ns": ns, "ar": ar}


def tcp_frame(msg):
    return struct.pack(">H", len(msg)) + msg


def read_replies(sock, bound):
    """Reads length-prefixed replies until the server closes. Returns (sizes, how): how is "clean"
    for an orderly end of stream, "reset" when the connection was reset, "open" at the bound."""
    sizes, buf = [], b""
    deadline = time.monotonic() + bound
    how = "open"
    while time.monotonic() < deadline:
        r, _, _ = select.select([sock], [], [], max(0.0, deadline - time.monotonic()))
        if not r:
            continue
        try:
            chunk = sock.recv(1 << 20)
        except (ConnectionResetError, BrokenPipeError):
            how = "reset"
            break
        if not chunk:
            how = "clean"
            break
        buf += chunk
        while len(buf) >= 2 and len(buf) >= 2 + struct.unpack(">H", buf[:2])[0]:
            n = struct.unpack(">H", buf[:2])[0]
            sizes.append(n)
            buf = buf[2 + n:]
    return sizes, how


def cmd_tcp_pipeline(dns_port, name, count):
    """count queries in one write on one connection, read after a pause through a small receive
    buffer, as a client on a slower path would: 128 replies, then an orderly close."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.settimeout(5)
        s.connect((HOST, dns_port))
        s.sendall(b"".join(tcp_frame(dns_query(i + 1, name + ".qova.", TYPE_TXT))
                           for i in range(count)))
        time.sleep(0.5)  # the server writes meanwhile, as far as the buffers let it
        sizes, how = read_replies(s, 30)
    finally:
        s.close()
    line = f"{count} pipelined queries for {name}: {len(sizes)} replies, close {how}"
    if len(sizes) != 128 or how != "clean":
        print("FAIL: " + line)
        return 1
    print("ok: " + line)
    return 0


def open_sockets(pid):
    try:
        return sum(1 for fd in os.listdir(f"/proc/{pid}/fd")
                   if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"))
    except OSError:
        return -1


def cmd_tcp_never_read(dns_port, http_port, pid, name, clients, queries, bound):
    """clients connections each send queries queries for a large answer and never read: the
    server closes every one within bound seconds, its descriptors go back to where they were,
    and every other client is served meanwhile."""
    raise_fd_limit(clients + 256)
    before = open_sockets(pid)
    frames = b"".join(tcp_frame(dns_query(i + 1, name + ".qova.", TYPE_TXT))
                      for i in range(queries))
    conns = []
    for _ in range(clients):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # fills at once
        s.settimeout(5)
        s.connect((HOST, dns_port))
        s.sendall(frames)
        conns.append(s)
    opened = time.monotonic()
    time.sleep(0.5)
    held = open_sockets(pid)
    served = ask_udp(dns_port, 21) and ask_tcp(dns_port, 22) and ask_http(http_port)
    poller = select.poll()
    by_fd = {}
    for s in conns:
        poller.register(s.fileno(), select.POLLERR | select.POLLHUP | select.POLLRDHUP)
        by_fd[s.fileno()] = s
    left = set(by_fd)
    last = 0.0
    while left and time.monotonic() < opened + bound:
        for fd, _ in poller.poll(200):
            if fd in left:
                left.discard(fd)
                poller.unregister(fd)
                last = time.monotonic() - opened
    for s in conns:
        s.close()
    after = open_sockets(pid)
    for _ in range(50):
        if after <= before:
            break
        time.sleep(0.1)
        after = open_sockets(pid)
    served_after = served_within(lambda: ask_tcp(dns_port, 23), 10)
    line = (f"{clients} clients x {queries} queries for {name} never read: "
            f"{clients - len(left)} closed by the server (last after {last:.1f} s), "
            f"server sockets {before} -> {held} held -> {after} after, "
            f"others served meanwhile: {served}, after: {served_after}")
    if left or not served or not served_after:
        print("FAIL: " + line)
        return 1
    print("ok: " + line)
    return 0


def udp_ask(family, host, port, msg, timeout=3.0, source=None):
    s = socket.socket(family, socket.SOCK_DGRAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        if source:
            s.bind((source, 0))
        s.settimeout(timeout)
        s.sendto(msg, (host, port))
        return s.recvfrom(65535)[0]
    except OSError:
        return None
    finally:
        s.close()


def tcp_ask(host, port, msg, timeout=5.0):
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(tcp_frame(msg))
        deadline = time.monotonic() + timeout
        head = recv_exact(s, 2, deadline)
        return None if head is None else recv_exact(s, struct.unpack(">H", head)[0], deadline)


def cmd_udp_too_large(dns_port):
    """Each sized TXT name over UDP, IPv4 and IPv6 (when the host has it): whole up to the
    family's datagram limit, else a header-only reply with TC set and the question; over TCP the
    whole answer in every case."""
    families = [(socket.AF_INET, "127.0.0.1", 65507)]
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as t:
            t.bind(("::1", 0))
        families.append((socket.AF_INET6, "::1", 65527))
    except OSError:
        pass
    rows, bad = [], False
    for name, size in SIZED_NAMES.items():
        q = dns_query(0x5151, name + ".qova.", TYPE_TXT)
        for family, host, limit in families:
            got = udp_ask(family, host, dns_port, q)
            want_tc = size > limit
            if got is None:
                rows.append(f"{name} {size} B udp {host}: no reply")
                bad = True
                continue
            h = parse_header(got)
            ok = h["id"] == 0x5151 and h["tc"] == want_tc and h["qd"] == 1
            ok = ok and (len(got) == size if not want_tc else
                         h["an"] == 0 and got[12:] == q[12:])
            rows.append(f"{name} {size} B udp {host}: {len(got)} B tc={int(h['tc'])}")
            bad = bad or not ok
        full = tcp_ask("127.0.0.1", dns_port, q)
        tcp_ok = full is not None and len(full) == size and parse_header(full)["an"] == 1
        rows.append(f"{name} tcp: {len(full) if full else 0} B")
        bad = bad or not tcp_ok
    print(("FAIL: " if bad else "ok: ") + "; ".join(rows))
    return 1 if bad else 0


def burst(dns_port, source, name, count, gap):
    """count UDP queries from source, gap seconds apart, while a reader counts the replies: full
    ones, TC ones and bytes; replies still missing half a second after the last query are
    dropped. Returns (full, tc, dropped, received bytes, seconds from first to last query)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    s.bind((source, 0))
    s.setblocking(False)
    seen, full, tc, nbytes = set(), 0, 0, 0

    def drain(wait):
        nonlocal full, tc, nbytes
        end = time.monotonic() + wait
        while True:
            left = end - time.monotonic()
            r, _, _ = select.select([s], [], [], max(0.0, left))
            if not r:
                if left <= 0:
                    return
                continue
            try:
                msg = s.recv(65535)
            except BlockingIOError:
                continue
            h = parse_header(msg)
            if h["id"] in seen or not h["qr"]:
                continue
            seen.add(h["id"])
            nbytes += len(msg)
            if h["tc"]:
                tc += 1
            else:
                full += 1

    start = time.monotonic()
    for i in range(count):
        s.sendto(dns_query(i + 1, name + ".qova.", TYPE_TXT), (HOST, dns_port))
        drain(gap)
    elapsed = time.monotonic() - start
    drain(0.5)
    s.close()
    return full, tc, count - full - tc, nbytes, elapsed


def cmd_rrl(dns_port, rate, slip, count):
    """A burst from 127.0.0.2 against RRL_RATE rate and RRL_SLIP slip: rate replies (plus what
    refills while it is sent) go out whole, of the rest every slip-th is TC and the others are
    dropped; then half a bucket from 127.1.0.1, another /24, all whole (a whole bucket's last
    token may go to no one when the workers' clock readings cross). With rate 0 (off) nothing is
    limited."""
    full, tc, dropped, _, elapsed = burst(dns_port, "127.0.0.2", SMALL_NAME, count, 0)
    other = burst(dns_port, "127.1.0.1", SMALL_NAME, max(rate // 2, 1) if rate else count, 0)
    line = (f"rate {rate} slip {slip}: 127.0.0.2 sent {count} -> full {full}, tc {tc}, "
            f"dropped {dropped} ({elapsed * 1000:.0f} ms); 127.1.0.1 sent {other[0] + other[1] + other[2]}"
            f" -> full {other[0]}, tc {other[1]}, dropped {other[2]}")
    if rate == 0:
        ok = full == count and tc == 0 and dropped == 0
    else:
        limited = count - full
        # The startup probe from 127.0.0.1 (the same /24) may have taken one token.
        ok = rate - 1 <= full <= rate + int(elapsed * rate) + 1
        ok = ok and tc == (limited // slip if slip else 0) and dropped == limited - tc
    ok = ok and other[1] == 0 and other[2] == 0
    print(("ok: " if ok else "FAIL: ") + line)
    return 0 if ok else 1


def cmd_reflection(dns_port, rate, count):
    """A 30-byte query for the 60 KB name, count times from one source: with RRL_RATE rate the
    bytes sent back are bounded by what the rate lets through (the TC replies are small)."""
    full, tc, dropped, nbytes, elapsed = burst(dns_port, "127.0.0.2", "wide", count, 0.002)
    qlen = len(dns_query(1, "wide.qova.", TYPE_TXT))
    bound = (rate + int(elapsed * rate) + 1) * SIZED_NAMES["wide"] + tc * 64
    line = (f"{count} queries of {qlen} B for wide in {elapsed:.2f} s, rate {rate}: "
            f"{nbytes} B back ({nbytes / (count * qlen):.0f}x), full {full}, tc {tc}, "
            f"dropped {dropped}; bound {bound} B")
    ok = nbytes <= bound and full >= 1
    print(("ok: " if ok else "FAIL: ") + line)
    return 0 if ok else 1


def main(argv):
    cmd = argv[1]
    if cmd == "peer-data":
        return cmd_peer_data(argv[2])
    dns_port = int(argv[2])
    if cmd == "tcp-pipeline":
        return cmd_tcp_pipeline(dns_port, argv[3], int(argv[4]))
    if cmd == "udp-too-large":
        return cmd_udp_too_large(dns_port)
    if cmd == "rrl":
        return cmd_rrl(dns_port, int(argv[3]), int(argv[4]), int(argv[5]))
    if cmd == "reflection":
        return cmd_reflection(dns_port, int(argv[3]), int(argv[4]))
    http_port = int(argv[3])
    if cmd == "tcp-never-read":
        return cmd_tcp_never_read(dns_port, http_port, int(argv[4]), argv[5], int(argv[6]),
                                  int(argv[7]), float(argv[8]))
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
