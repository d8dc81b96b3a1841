#!/usr/bin/env python3
"""Map transfer benchmark, run by hand (see README.md):

    sudo python3 bench/mapferry/bench_mapferry.py BUILD_DIR [--size-mib N]

Runs in private namespaces (its own loopback and rpcbind) and reports
  - a 1 GiB map fetched over TCP against a raw TCP copy of the same file
    between two plain processes (the limit), measured in the same run;
  - 20 concurrent transfers against 20 concurrent raw copies;
  - the peak memory of a transfer child for a 1 MiB and a 1 GiB map.
All files are removed afterwards.  Progress goes to standard error, the
figures to standard output.
"""

import argparse
import os
import resource
import select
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
parser.add_argument("--pin", metavar="SENDERS:RECEIVERS",
                    help="CPU lists (taskset -c) for the sending side (the daemon, its children, the raw "
                         "sender) and the receiving side (the clients, the raw receivers), e.g. 0-3:4-7")
opts = parser.parse_args()

# Paths as the user gave them, against the directory we were started from.
BUILD = os.path.abspath(opts.build)
for var, default in (("MAPFERRY", ("mapferry", "mapferry")),
                     ("MAPFERRY_FETCH", ("mapferry", "mapferry-fetch"))):
    os.environ[var] = os.path.abspath(os.environ.get(var) or os.path.join(BUILD, *default))
RAWCOPY = os.path.join(BUILD, "bench", "mapferry", "mapferry_rawcopy")

import harness as h  # noqa: E402

MIB = 1024 * 1024
SEND_PIN, RECV_PIN = opts.pin.split(":") if opts.pin else (None, None)


def pinned(cpus, argv):
    return (["taskset", "-c", cpus] if cpus else []) + list(argv)


def cpu_ticks():
    """Per CPU: (all ticks, idle ticks)."""
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            name, *fields = line.split()
            if name.startswith("cpu") and name[3:].isdigit():
                v = [int(x) for x in fields]
                out[int(name[3:])] = (sum(v), v[3] + v[4])
    return out


def cpu_list(spec):
    cpus = []
    for part in spec.split(","):
        lo, _, hi = part.partition("-")
        cpus += range(int(lo), int(hi or lo) + 1)
    return cpus


def machine_load(seconds=1.0):
    """The load average, and how busy the pinned CPUs are before we run."""
    a = cpu_ticks()
    time.sleep(seconds)
    b = cpu_ticks()
    busy = {c: 1 - (b[c][1] - a[c][1]) / max(1, b[c][0] - a[c][0]) for c in b}
    text = "load average %s; all %d CPUs %.0f %% busy" % (
        " ".join(open("/proc/loadavg").read().split()[:3]), len(busy), 100 * sum(busy.values()) / len(busy))
    for label, spec in (("senders", SEND_PIN), ("receivers", RECV_PIN)):
        if spec:
            cpus = cpu_list(spec)
            text += "; %s' CPUs %s %.0f %% busy" % (label, spec, 100 * sum(busy[c] for c in cpus) / len(cpus))
    return text
T0 = time.monotonic()
DEADLINE = 600   # seconds for any transfer; a GiB takes about one


def progress(text):
    print("[%6.1f s] %s" % (time.monotonic() - T0, text), file=sys.stderr, flush=True)


def check_built():
    """Fails at once, before any map is made, when a program is missing."""
    if not os.path.isdir(BUILD):
        sys.exit("bench_mapferry.py: no build directory %s: build the project first" % BUILD)
    for path in (h.DAEMON, h.FETCH, RAWCOPY):
        if not os.access(path, os.X_OK):
            sys.exit("bench_mapferry.py: %s is not built: cmake --build %s --target mapferry "
                     "mapferry-fetch mapferry_rawcopy" % (path, BUILD))
    if os.geteuid() != 0:
        sys.exit("bench_mapferry.py: run me as root: it makes namespaces of its own")


class DaemonWatch:
    """The detached daemon, as the benchmark's waits see it: as the first
    process of the pid namespace we are its parent once it has detached."""

    def __init__(self, env, daemon):
        self.env = env
        self.daemon = daemon

    def check(self, during):
        try:
            pid, status = os.waitpid(self.daemon.pid, os.WNOHANG)
        except ChildProcessError:
            pid, status = (0, None) if self.daemon.alive() else (self.daemon.pid, None)
        if pid == 0:
            return
        if status is None:
            how = "has exited"
        elif os.WIFSIGNALED(status):
            how = "was killed by signal %d" % os.WTERMSIG(status)
        else:
            how = "exited with status %d" % os.waitstatus_to_exitcode(status)
        lines = self.env.syslog.messages()[-10:]
        sys.exit("bench_mapferry.py: mapferry (pid %d) %s while waiting for %s\n%s"
                 % (self.daemon.pid, how, during,
                    "its last syslog lines:\n" + "\n".join("    " + l for l in lines)
                    if lines else "it logged nothing"))


def wait_all(procs, what, watch=None, timeout=DEADLINE):
    """Waits for every process to end (woken by each end, so that timings
    stay exact), no longer than the daemon lives nor than timeout."""
    deadline = time.monotonic() + timeout
    pending = {os.pidfd_open(p.pid): p for p in procs}
    try:
        while pending:
            poller = select.poll()
            for fd in pending:
                poller.register(fd, select.POLLIN)
            for fd, _ in poller.poll(200):
                pending.pop(fd)
                os.close(fd)
            if not pending:
                break
            if watch is not None:
                watch.check(what)
            if time.monotonic() > deadline:
                for p in pending.values():
                    p.kill()
                sys.exit("bench_mapferry.py: timed out after %d s waiting for %s" % (timeout, what))
    finally:
        for fd in pending:
            os.close(fd)
    for p in procs:
        p.wait()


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


def fetch_many(count, mapname, size, watch):
    procs = [subprocess.Popen(pinned(RECV_PIN, [h.FETCH, "dom", mapname, mapname, "/dev/null"]), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(count)]
    wait_all(procs, "%d transfer(s) of %s" % (count, mapname), watch)
    for p in procs:
        out, err = p.communicate()
        if p.returncode != 0 or ("%d bytes" % size) not in out:
            # A client fails at once when the daemon is gone: say so first.
            time.sleep(0.1)
            watch.check("a transfer of %s" % mapname)
            raise SystemExit("fetch failed: %s %s" % (out, err))


def raw_many(count, path):
    port = free_port()
    sender = subprocess.Popen(pinned(SEND_PIN, [RAWCOPY, "send", str(port), path, str(count)]),
                              stdout=subprocess.PIPE, text=True)
    if not select.select([sender.stdout], [], [], 30)[0] or not sender.stdout.readline():
        sender.kill()
        raise SystemExit("the raw sender did not start within 30 s (status %s)" % sender.wait())
    t0 = time.perf_counter()
    receivers = [subprocess.Popen(pinned(RECV_PIN, [RAWCOPY, "recv", str(port), "/dev/null"]))
                 for _ in range(count)]
    wait_all(receivers, "%d raw copies of %s" % (count, path))
    elapsed = time.perf_counter() - t0
    if any(r.returncode != 0 for r in receivers):
        raise SystemExit("raw receive failed")
    before = children_cpu()
    wait_all([sender], "the raw sender to end")
    if sender.returncode != 0:
        raise SystemExit("raw send failed")
    return elapsed, children_cpu() - before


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


def children_cpu():
    """CPU seconds of our children that have ended, their own children with them."""
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def process_cpu(pid):
    """CPU seconds of a running process and of the children it has reaped."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().split(") ")[1].split()
    return sum(int(v) for v in fields[11:15]) / os.sysconf("SC_CLK_TCK")


def ferry_run(count, mapname, size, watch):
    """Seconds and CPU seconds (the daemon's side, the clients') of one run."""
    daemon = watch.daemon
    c0, d0 = children_cpu(), process_cpu(daemon.pid)
    took = timed(lambda: fetch_many(count, mapname, size, watch))
    # The last children are reaped a moment after their callers have all.
    deadline = time.monotonic() + 30
    while daemon.children() and time.monotonic() < deadline:
        time.sleep(0.01)
    return took, process_cpu(daemon.pid) - d0, children_cpu() - c0


def raw_run(count, path):
    c0 = children_cpu()
    took, sender_cpu = raw_many(count, path)
    return took, sender_cpu, children_cpu() - c0 - sender_cpu


def report(label, count, size, ferry, raw):
    """Rates from the medians, the median of the ratios of runs made side
    by side, and the CPU each contender spent per GiB."""
    f_rate = count * size / best([r[0] for r in ferry]) / MIB
    r_rate = count * size / best([r[0] for r in raw]) / MIB
    pairs = [r[0] / f[0] for f, r in zip(ferry, raw)]
    gib = count * size / (1024 * MIB)
    print("   %-23s: %8.0f MiB/s  (%.2f s)" % ("mapferry" + label, f_rate, best([r[0] for r in ferry])))
    print("   %-23s: %8.0f MiB/s  (%.2f s)" % ("raw copy" + label, r_rate, best([r[0] for r in raw])))
    print("   ratio of the medians   : %8.2f;  median of the ratios of runs side by side: %.2f  (%s)"
          % (f_rate / r_rate, best(pairs), " ".join("%.2f" % p for p in pairs)))
    for name, runs in (("mapferry", ferry), ("raw copy", raw)):
        print("   CPU per GiB, %-9s: sending side %.2f s, receiving side %.2f s, both %.2f s"
              % (name, best([r[1] for r in runs]) / gib, best([r[2] for r in runs]) / gib,
                 best([r[1] + r[2] for r in runs]) / gib))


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
        chunk = recv_some(s, n - len(buf))
        if not chunk:
            raise SystemExit("connection closed mid-transfer")
        buf += chunk
    return buf


def recv_some(s, n):
    try:
        return s.recv(n)
    except socket.timeout:
        raise SystemExit("no data from the transfer child for %d s" % s.gettimeout()) from None


def child_peak(daemon, watch, mapname, size):
    """Largest resident size of the child serving one transfer, sampled while
    it is busy (VmHWM would show the peak it inherited from the daemon)."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(60)
    s.connect(("127.0.0.1", h.daemon_port("tcp")))
    h.tcp_send_record(s, h.call_message(77, 1, h.request_args(mapname, "dom", mapname)))
    deadline = time.time() + 10
    kids = []
    while not kids and time.time() < deadline:
        kids = daemon.children()
        watch.check("the child serving %s" % mapname)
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
            chunk = recv_some(s, min(left, 1 << 20))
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
    check_built()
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
    progress("making maps: %d MiB, 1 MiB, %d MiB" % (opts.size_mib, opts.concurrent_mib))
    make_file(big, size)
    make_file(small, MIB)
    make_file(conc, opts.concurrent_mib * MIB)
    if opts.against:
        print("\nthis build against %s, transfers alternating" % opts.against)
        compare(env, size, opts.concurrent_mib * MIB)
        return
    progress("starting %s" % h.DAEMON)
    daemon = env.start(prefix=pinned(SEND_PIN, []))
    print("before: " + machine_load())
    watch = DaemonWatch(env, daemon)

    print("\n1. one %d MiB map over TCP on loopback (median of %d runs)" % (opts.size_mib, opts.runs))
    # Turn about, so that both see the same changes of the machine's load.
    ferry, raw = [], []
    for r in range(1, opts.runs + 1):
        progress("1. one %d MiB map: mapferry, run %d of %d" % (opts.size_mib, r, opts.runs))
        ferry.append(ferry_run(1, "big.byname", size, watch))
        progress("1. one %d MiB map: raw copy, run %d of %d" % (opts.size_mib, r, opts.runs))
        raw.append(raw_run(1, big))
    report("", 1, size, ferry, raw)

    n = 20
    csize = opts.concurrent_mib * MIB
    print("\n2. %d concurrent transfers of a %d MiB map (median of %d runs)" % (n, opts.concurrent_mib, opts.runs))
    ferry, raw = [], []
    for r in range(1, opts.runs + 1):
        progress("2. %d x %d MiB: mapferry, run %d of %d" % (n, opts.concurrent_mib, r, opts.runs))
        ferry.append(ferry_run(n, "conc.byname", csize, watch))
        progress("2. %d x %d MiB: raw copies, run %d of %d" % (n, opts.concurrent_mib, r, opts.runs))
        raw.append(raw_run(n, conc))
    report(", aggregate", n, csize, ferry, raw)
    print("after: " + machine_load())

    print("\n3. memory of a transfer child, largest seen during the transfer")
    print("   (resident size, most of it shared with the daemon; and its private part)")
    # Small socket buffers in this private network namespace keep a child
    # busy long enough to be sampled even for a 1 MiB map.
    with open("/proc/sys/net/ipv4/tcp_wmem", "w") as f:
        f.write("4096 16384 65536")
    peaks = {}
    for label, name, sz in (("1 MiB", "small.byname", MIB), ("%d MiB" % opts.size_mib, "big.byname", size)):
        progress("3. memory of the child serving the %s map" % label)
        rss, private, got = child_peak(daemon, watch, name, sz)
        peaks[label] = private
        print("   %-9s map: VmRSS %6d KiB, private %6d KiB   (%d bytes received)" % (label, rss, private, got))
    values = list(peaks.values())
    print("   private, large/small: %6.2f" % (values[1] / values[0]))
    print("   daemon itself     : VmRSS %6d KiB" % status_kib(daemon.pid, "VmRSS"))


if __name__ == "__main__":
    main()
