#!/usr/bin/env python3
"""Map transfer benchmark, run by hand (see README.md):

    sudo python3 bench/mapferry/bench_mapferry.py BUILD_DIR [--size-mib N]

Runs in private namespaces (its own loopback and rpcbind) and reports
  - a 1 GiB map fetched over TCP against a raw TCP copy of the same file
    between two plain processes (the limit), measured in the same run;
  - 20 concurrent transfers against 20 concurrent raw copies;
  - the peak memory of a transfer child for a 1 MiB and a 1 GiB map.
All files are removed afterwards.
"""

import argparse
import os
import socket
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "mapferry", "tests"))

parser = argparse.ArgumentParser()
parser.add_argument("build")
parser.add_argument("--size-mib", type=int, default=1024, help="size of the large map")
parser.add_argument("--runs", type=int, default=3)
parser.add_argument("--concurrent-mib", type=int, default=256, help="map size for the concurrent runs")
parser.add_argument("--against", metavar="OTHER_BUILD",
                    help="also compare with the daemon of another build, transfer by transfer")
parser.add_argument("--pairs", type=int, default=9, help="alternating transfers per daemon with --against")
opts = parser.parse_args()

BUILD = os.path.abspath(opts.build)
os.environ.setdefault("MAPFERRY", os.path.join(BUILD, "mapferry", "mapferry"))
os.environ.setdefault("MAPFERRY_FETCH", os.path.join(BUILD, "mapferry", "mapferry-fetch"))
RAWCOPY = os.path.join(BUILD, "bench", "mapferry", "mapferry_rawcopy")

import harness as h  # noqa: E402

MIB = 1024 * 1024


def make_file(path, size):
    chunk = os.urandom(MIB)
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(chunk)
        f.write(chunk[: size % MIB])
    with open(path, "rb") as f:  # into the page cache for both contenders
        while f.read(16 * MIB):
            pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def fetch_many(count, mapname, size):
    procs = [subprocess.Popen([h.FETCH, "dom", mapname, mapname, "/dev/null"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(count)]
    for p in procs:
        out, err = p.communicate()
        if p.returncode != 0 or ("%d bytes" % size) not in out:
            raise SystemExit("fetch failed: %s %s" % (out, err))


def raw_many(count, path):
    port = free_port()
    sender = subprocess.Popen([RAWCOPY, "send", str(port), path, str(count)], stdout=subprocess.PIPE, text=True)
    sender.stdout.readline()
    t0 = time.perf_counter()
    receivers = [subprocess.Popen([RAWCOPY, "recv", str(port), "/dev/null"]) for _ in range(count)]
    for r in receivers:
        if r.wait() != 0:
            raise SystemExit("raw receive failed")
    elapsed = time.perf_counter() - t0
    if sender.wait() != 0:
        raise SystemExit("raw send failed")
    return elapsed


def fetch_from(port, count, mapname, size):
    procs = [subprocess.Popen([h.FETCH, "-p", str(port), "dom", mapname, mapname, "/dev/null"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(count)]
    for p in procs:
        out, err = p.communicate()
        if p.returncode != 0 or ("%d bytes" % size) not in out:
            raise SystemExit("fetch failed: %s %s" % (out, err))


def compare(env, size, csize):
    """This build's daemon against another's, both running, their transfers
    alternating so that both see the same load on a shared machine."""
    other = os.path.join(os.path.abspath(opts.against), "mapferry", "mapferry")
    ports = {"this": free_port(), "other": free_port()}
    h.DAEMON, this = other, h.DAEMON
    env.start("-p", str(ports["other"]))
    h.DAEMON = this
    env.start("-p", str(ports["this"]))
    n = 20
    for label, count, name, sz in (("one %d MiB map" % opts.size_mib, 1, "big.byname", size),
                                   ("%d concurrent %d MiB maps" % (n, opts.concurrent_mib), n, "conc.byname", csize)):
        times = {"this": [], "other": []}
        for i in range(opts.pairs):
            order = ("this", "other") if i % 2 == 0 else ("other", "this")
            for which in order:
                times[which].append(timed(lambda: fetch_from(ports[which], count, name, sz)))
        rate = {k: count * sz / best(v) / MIB for k, v in times.items()}
        print("   %-28s this %6.0f MiB/s, other %6.0f MiB/s, ratio %.3f  (medians of %d)"
              % (label, rate["this"], rate["other"], rate["this"] / rate["other"], opts.pairs))


def best(values):
    return statistics.median(values)


def private_kib(pid):
    """Memory of a process that it shares with no other (its own copies)."""
    total = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    total += int(line.split()[1])
    except OSError:
        return None
    return total


def sample(pid):
    return status_kib(pid, "VmRSS"), private_kib(pid)


def status_kib(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise SystemExit("connection closed mid-transfer")
        buf += chunk
    return buf


def child_peak(daemon, mapname, size):
    """Largest resident size of the child serving one transfer, sampled while
    it is busy (VmHWM would show the peak it inherited from the daemon)."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", h.daemon_port("tcp")))
    h.tcp_send_record(s, h.call_message(77, 1, h.request_args(mapname, "dom", mapname)))
    deadline = time.time() + 10
    kids = []
    while not kids and time.time() < deadline:
        kids = daemon.children()
        time.sleep(0.01)
    if not kids:
        raise SystemExit("no transfer child")
    child = kids[0]
    time.sleep(0.3)
    samples = [sample(child)]
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * MIB)
    got, total = 0, size
    marks = [total // 2, total * 9 // 10]
    last = False
    while not last:
        (mark,) = struct.unpack(">I", recv_exact(s, 4))
        last = bool(mark & 0x80000000)
        left = mark & 0x7FFFFFFF
        while left:
            chunk = s.recv(min(left, 1 << 20))
            if not chunk:
                raise SystemExit("connection closed mid-transfer")
            left -= len(chunk)
            got += len(chunk)
            while marks and got >= marks[0]:
                marks.pop(0)
                samples.append(sample(child))
        if not last:
            samples.append(sample(child))
    s.close()
    samples = [v for v in samples if None not in v]
    return max(v[0] for v in samples), max(v[1] for v in samples), got


def main():
    h.enter_namespaces()
    env = h.Env(conf="127.0.0.0/255.0.0.0:*:none\n")
    try:
        run(env)
    finally:
        env.cleanup()


def run(env):
    size = opts.size_mib * MIB
    dom = env.domain()
    big = os.path.join(dom, "big.byname")
    small = os.path.join(dom, "small.byname")
    conc = os.path.join(dom, "conc.byname")
    print("making maps: %d MiB, 1 MiB, %d MiB" % (opts.size_mib, opts.concurrent_mib))
    make_file(big, size)
    make_file(small, MIB)
    make_file(conc, opts.concurrent_mib * MIB)
    if opts.against:
        print("\nthis build against %s, transfers alternating" % opts.against)
        compare(env, size, opts.concurrent_mib * MIB)
        return
    daemon = env.start()

    print("\n1. one %d MiB map over TCP on loopback (median of %d runs)" % (opts.size_mib, opts.runs))
    ferry = [timed(lambda: fetch_many(1, "big.byname", size)) for _ in range(opts.runs)]
    raw = [raw_many(1, big) for _ in range(opts.runs)]
    f_rate, r_rate = size / best(ferry) / MIB, size / best(raw) / MIB
    print("   mapferry + client : %8.0f MiB/s  (%.2f s)" % (f_rate, best(ferry)))
    print("   raw TCP copy      : %8.0f MiB/s  (%.2f s)" % (r_rate, best(raw)))
    print("   ratio             : %8.2f" % (f_rate / r_rate))

    n = 20
    csize = opts.concurrent_mib * MIB
    print("\n2. %d concurrent transfers of a %d MiB map (median of %d runs)" % (n, opts.concurrent_mib, opts.runs))
    ferry = [timed(lambda: fetch_many(n, "conc.byname", csize)) for _ in range(opts.runs)]
    raw = [raw_many(n, conc) for _ in range(opts.runs)]
    f_rate, r_rate = n * csize / best(ferry) / MIB, n * csize / best(raw) / MIB
    print("   mapferry, aggregate: %8.0f MiB/s  (%.2f s)" % (f_rate, best(ferry)))
    print("   raw copies, aggregate: %6.0f MiB/s  (%.2f s)" % (r_rate, best(raw)))
    print("   ratio              : %8.2f" % (f_rate / r_rate))

    print("\n3. memory of a transfer child, largest seen during the transfer")
    print("   (resident size, most of it shared with the daemon; and its private part)")
    # Small socket buffers in this private network namespace keep a child
    # busy long enough to be sampled even for a 1 MiB map.
    with open("/proc/sys/net/ipv4/tcp_wmem", "w") as f:
        f.write("4096 16384 65536")
    peaks = {}
    for label, name, sz in (("1 MiB", "small.byname", MIB), ("%d MiB" % opts.size_mib, "big.byname", size)):
        rss, private, got = child_peak(daemon, name, sz)
        peaks[label] = private
        print("   %-9s map: VmRSS %6d KiB, private %6d KiB   (%d bytes received)" % (label, rss, private, got))
    values = list(peaks.values())
    print("   private, large/small: %6.2f" % (values[1] / values[0]))
    print("   daemon itself     : VmRSS %6d KiB" % status_kib(daemon.pid, "VmRSS"))


if __name__ == "__main__":
    main()
