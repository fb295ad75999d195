#!/usr/bin/env python3
"""Data files for the side-by-side benchmark, matching what ozn-demopeer --generate serves.

  gen.py zone N FILE            zone file of qova. with N names (A, AAAA, TXT each)
  gen.py queries N COUNT FILE   mixed query file: 70 % A, 10 % AAAA, 10 % TXT, 10 % NXDOMAIN
  gen.py aqueries N COUNT FILE  A hits only, spread over all N names
  gen.py ptrqueries N COUNT FILE  PTR questions for the names' A addresses
  gen.py curlcfg N URL FILE [FROM]  curl -K config: N sequential getnameresource POSTs, for
                                the names from number FROM on
  gen.py stamp [IN [OUT]]       copies IN to OUT (stdin, stdout), each line prefixed by the
                                wall time at which it arrived
  gen.py cputicks PID           CPU seconds (user + system) of PID and all its descendants
  gen.py rss PID                VmRSS of PID in bytes
  gen.py rsspeak PID STOPFILE   the highest VmRSS of PID, sampled every 10 ms until STOPFILE
                                exists (or PID ends)
  gen.py hold PORT N SECONDS PATH  N connections to 127.0.0.1:PORT that each ask GET PATH and
                                never read, held SECONDS, then closed; prints how many were
                                opened
  gen.py expect I               name, A, AAAA (RFC 5952 form) and TXT of generated name I
"""
import ipaddress
import os
import random
import sys
import time


def name(i):
    return "name%07d" % i


def a_addr(i):
    return "10.%d.%d.%d" % ((i >> 16) & 255, (i >> 8) & 255, i & 255)


def aaaa_addr(i):
    return "2001:db8::%x:%x" % ((i >> 16) & 0xFFFF, i & 0xFFFF)


def txt(i):
    return "v=bench %012d" % i


def zone(n, path):
    with open(path, "w") as f:
        f.write("$ORIGIN qova.\n$TTL 300\n")
        f.write("@ IN SOA ns1.qova. hostmaster.qova. 1 3600 600 86400 300\n")
        for i in range(n):
            nm = name(i)
            f.write('%s IN A %s\n%s IN AAAA %s\n%s IN TXT "%s"\n'
                    % (nm, a_addr(i), nm, aaaa_addr(i), nm, txt(i)))


def queries(n, count, path):
    rnd = random.Random(20261221)
    lines = []
    for k in range(count):
        kind = k % 10  # exact shares, then shuffled
        if kind == 9:
            lines.append("miss%07d.qova. A" % rnd.randrange(10_000_000))
            continue
        nm = name(rnd.randrange(n)) + ".qova."
        lines.append(nm + (" AAAA" if kind == 7 else " TXT" if kind == 8 else " A"))
    rnd.shuffle(lines)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def aqueries(n, count, path):
    rnd = random.Random(7)
    with open(path, "w") as f:
        for _ in range(count):
            f.write("%s.qova. A\n" % name(rnd.randrange(n)))


def ptrqueries(n, count, path):
    rnd = random.Random(11)
    with open(path, "w") as f:
        for _ in range(count):
            o = a_addr(rnd.randrange(n)).split(".")
            f.write("%s.in-addr.arpa. PTR\n" % ".".join(reversed(o)))


def curlcfg(n, url, path, first=0):
    with open(path, "w") as f:
        for i in range(first, first + n):
            if i > first:
                f.write("next\n")
            f.write('url = "%s"\n' % url)
            f.write('data = "{\\"method\\":\\"getnameresource\\",\\"params\\":[\\"%s\\"]}"\n'
                    % name(i))
            f.write('header = "Content-Type: application/json"\n')
            f.write('user = "x:"\n')
            f.write('output = "/dev/null"\n')
            f.write('write-out = "%{num_connects}\\n"\n')


def stamp(src=None, dst=None):
    # Opening a FIFO here, not in the shell, lets its writer start only once this reader runs,
    # so no line waits for the interpreter to start and gets a late stamp.
    inp = open(src, "rb", buffering=0) if src else sys.stdin.buffer
    out = open(dst, "w") if dst else sys.stdout
    pending = b""
    while True:
        chunk = inp.read(65536)
        if not chunk:
            break
        t = time.time()
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for line in lines:
            out.write("%.6f %s\n" % (t, line.decode("utf-8", "replace")))
        out.flush()
    if pending:
        out.write("%.6f %s\n" % (time.time(), pending.decode("utf-8", "replace")))
    out.flush()


def tree(pid):
    """pid and its descendants, from the parent links in /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def cputicks(pid):
    total = 0
    for p in tree(pid):
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    print("%.3f" % (total / os.sysconf("SC_CLK_TCK")))


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                print(int(line.split()[1]) * 1024)
                return 0
    return 1


def read_rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def rsspeak(pid, stopfile):
    peak = 0
    while not os.path.exists(stopfile):
        try:
            peak = max(peak, read_rss(pid))
        except OSError:
            break
        time.sleep(0.01)
    print(peak)


def hold(port, n, seconds, path):
    # A small receive window, set before connecting, so the server's writes stall early and
    # what it keeps for the connection shows in its own memory, not in the kernel's buffers.
    import socket
    conns = []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(("GET %s HTTP/1.1\r\nHost: bench\r\n\r\n" % path).encode())
        except OSError:
            s.close()
            continue
        conns.append(s)
    print(len(conns), flush=True)
    time.sleep(seconds)
    for s in conns:
        s.close()


def expect(i):
    print(name(i), a_addr(i), ipaddress.IPv6Address(aaaa_addr(i)), txt(i).replace(" ", "_"))


def main(argv):
    cmd = argv[1] if len(argv) > 1 else ""
    if cmd == "zone":
        zone(int(argv[2]), argv[3])
    elif cmd == "queries":
        queries(int(argv[2]), int(argv[3]), argv[4])
    elif cmd == "aqueries":
        aqueries(int(argv[2]), int(argv[3]), argv[4])
    elif cmd == "ptrqueries":
        ptrqueries(int(argv[2]), int(argv[3]), argv[4])
    elif cmd == "curlcfg":
        curlcfg(int(argv[2]), argv[3], argv[4], int(argv[5]) if len(argv) > 5 else 0)
    elif cmd == "stamp":
        stamp(*argv[2:4])
    elif cmd == "cputicks":
        cputicks(int(argv[2]))
    elif cmd == "expect":
        expect(int(argv[2]))
    elif cmd == "rss":
        return rss(int(argv[2]))
    elif cmd == "rsspeak":
        rsspeak(int(argv[2]), argv[3])
    elif cmd == "hold":
        hold(int(argv[2]), int(argv[3]), float(argv[4]), argv[5])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
