#!/usr/bin/env python3
"""One kairon synchronisation round over 10, 100 and 1000 controlled hosts,
against the limit measured in the same run (see README.md).

    sudo python3 bench/kairon-round/run.py [--build DIR] [--sizes 10,100,1000] [--rounds 5]

Progress goes to standard error, the figures to standard output.
"""
import argparse
import os
import queue
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "lab"))
from lab import Lab, LabError  # noqa: E402

T0 = time.monotonic()

# Deadlines, in seconds, far beyond what each step takes on a loaded machine.
MASTER_DEADLINE = 60    # the daemon announces itself as master (about 6 s)
ENROL_DEADLINE = 60     # 1000 hosts enrol in about 1 s
ROUND_DEADLINE = 60     # a round over 1000 hosts takes about 0.1 s
LIMIT_DEADLINE = 120


def progress(text):
    print("[%6.1f s] %s" % (time.monotonic() - T0, text), file=sys.stderr, flush=True)


def built_files(build):
    """What the run needs from the build directory."""
    return [os.path.join(build, "kairon", "kairon"),
            os.path.join(build, "tests", "lab", "labhost"),
            os.path.join(build, "tests", "lab", "libvclock.so"),
            os.path.join(build, "bench", "kairon-round", "kairon_roundlimit")]


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", help="the build directory (default: build in the source tree; "
                   "without --build, LAB_BUILD_DIR and KAIRON are honoured)")
    p.add_argument("--sizes", default="10,100,1000", help="numbers of controlled hosts, rising")
    p.add_argument("--rounds", type=int, default=5, help="measured rounds per size")
    p.add_argument("--keyed", action="store_true",
                   help="run it twice, without keys and with every host keyed (-K), and compare")
    args = p.parse_args(argv)
    args.build_given = args.build is not None
    # As the user gave it: the lab runs its commands from other directories.
    args.build = os.path.abspath(args.build if args.build_given else os.path.join(ROOT, "build"))
    try:
        args.sizes = [int(s) for s in args.sizes.split(",")]
    except ValueError:
        p.error("--sizes: numbers separated by commas, not %r" % args.sizes)
    if any(n < 1 for n in args.sizes) or args.sizes != sorted(set(args.sizes)):
        p.error("--sizes: rising numbers of hosts, at least 1")
    if args.rounds < 1:
        p.error("--rounds: at least 1")
    if not os.path.isdir(args.build):
        p.error("no build directory %s: build the project first (cmake -S %s -B %s && cmake --build %s)"
                % (args.build, ROOT, args.build, args.build))
    missing = [f for f in built_files(args.build) if not os.path.exists(f)]
    if missing:
        p.error("%s is not built in %s: build the project first (cmake --build %s)"
                % (os.path.relpath(missing[0], args.build), args.build, args.build))
    return args


def kairon_pid(root_pid):
    """The kairon process below the lab's exec wrapper."""
    todo = [root_pid]
    while todo:
        pid = todo.pop()
        try:
            with open("/proc/%d/comm" % pid) as f:
                if f.read().strip() == "kairon":
                    return pid
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            continue
    raise LabError("no kairon process under %d" % root_pid)


def memory(pid):
    """VmHWM (peak resident), VmSize and VmRSS of the process, in kB."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.split()[0] if v.split() else ""
    return int(fields["VmHWM"]), int(fields["VmSize"]), int(fields["VmRSS"])


def libraries(pid):
    """The shared objects mapped into the process, by file name."""
    names = set()
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            path = line.split()[5] if len(line.split()) > 5 else ""
            if ".so" in os.path.basename(path):
                names.add(os.path.basename(path))
    return sorted(names)


def cpu_us(pid):
    """User and system time the process has used, in microseconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) * 1e6 / os.sysconf("SC_CLK_TCK")


class Sim:
    """simslaves.py in a lab host; every answer awaited with a deadline, and
    no longer than the daemon lives."""

    def __init__(self, host, master_addr, addrs, key=None):
        env = {"SIMSLAVES_KEY": "%d:%s" % (key[0], key[1])} if key else None
        self.proc = host.popen([sys.executable, os.path.join(HERE, "simslaves.py"), master_addr] + addrs,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1,
                               env=env)
        host.lab._procs.append(self.proc)
        self.daemon = None
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.expect("ready", 30, "the simulated hosts to start")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.split())
        self.lines.put(None)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def expect(self, word, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=0.1)
                break
            except queue.Empty:
                pass
            if self.daemon is not None:
                self.daemon.check("waiting for %s" % what)
            if time.monotonic() >= deadline:
                raise LabError("timed out after %d s waiting for %s" % (timeout, what))
        if line is None:
            raise LabError("simslaves.py ended (status %s) while waiting for %s"
                           % (self.proc.wait(5), what))
        if not line or line[0] != word:
            raise LabError("simslaves.py: expected %s, got %r" % (word, line))
        return line[1:]

    def round(self, what):
        self.ask("round")
        us, corrected = self.expect("round", ROUND_DEADLINE, what)
        return int(us), int(corrected)


def limit_run(master, tool, addrs):
    """One bare run of the limit over addrs: (microseconds, answers)."""
    try:
        out = master.run([tool] + addrs, clock=False, timeout=LIMIT_DEADLINE)
    except subprocess.TimeoutExpired:
        raise LabError("the limit over %d hosts did not end within %d s" % (len(addrs), LIMIT_DEADLINE))
    if out.returncode != 0:
        raise LabError("%s exited with status %d: %s" % (tool, out.returncode, out.stderr.strip()))
    took, answered = (int(x) for x in out.stdout.split())
    return took, answered


def main():
    args = parse_args()
    lab_tools = os.path.join(args.build, "tests", "lab")
    daemon_path = os.path.join(args.build, "kairon", "kairon")
    if args.build_given:
        os.environ["LAB_BUILD_DIR"], os.environ["KAIRON"] = lab_tools, daemon_path
    else:
        os.environ.setdefault("LAB_BUILD_DIR", lab_tools)
        os.environ.setdefault("KAIRON", daemon_path)
    if os.geteuid() != 0:
        sys.exit("run.py: run me as root: the lab builds network namespaces")
    try:
        plain, plain_idle = run(args)
        if args.keyed:
            keyed, keyed_idle = run(args, KEY)
            print("keyed round against the unkeyed one (same run; cpu: the daemon's user and "
                  "system time per round)")
            print("%6s %11s %11s %6s %11s %11s %6s" % ("hosts", "unkeyed us", "keyed us", "ratio",
                                                     "unkeyed cpu", "keyed cpu", "ratio"))
            for a, b in zip(plain, keyed):
                print("%6d %11.0f %11.0f %6.2f %11.0f %11.0f %6.2f" % (
                    a[0], a[6], b[6], b[6] / a[6], a[8], b[8], b[8] / a[8] if a[8] else float("nan")))
            for name, idle, rows in (("unkeyed", plain_idle, plain), ("keyed", keyed_idle, keyed)):
                print("%s: VmHWM/VmRSS kB idle %d/%d, at %d hosts %d/%d" % (
                    name, idle[0], idle[1], rows[-1][0], rows[-1][4], rows[-1][9]))
    except LabError as e:
        sys.exit("run.py: %s" % e)


KEY = (1, "00112233445566778899aabbccddeeff")


def run(args, key=None):
    """One lab, one master (keyed with key when given): the rows it printed
    and the idle daemon's VmHWM and VmRSS."""
    limit_tool = os.path.join(args.build, "bench", "kairon-round", "kairon_roundlimit")
    sizes = args.sizes
    most = max(sizes)
    # Simulated hosts: addresses 10.5.1.0 on, all in one lab host whose
    # responder answers their ICMP timestamps from a clock 40 ms ahead.
    addrs = ["10.5.%d.%d" % (1 + i // 250, 1 + i % 250) for i in range(most)]
    progress("building the lab: a master and %d simulated hosts" % most)
    with Lab() as lab:
        net = lab.network("10.5.0.0/16")
        master = lab.host("master", net)
        slaves = lab.host("slaves", net, offset_ms=40)
        lab.build()
        batch = "".join("addr add %s/16 dev eth0\n" % a for a in addrs)
        r = slaves.run(["ip", "-batch", "-"], input=batch, clock=False)
        if r.returncode != 0:
            raise LabError("ip: %s" % r.stderr)
        sim = Sim(slaves, master.addr, addrs, key)
        options = ["-M"]
        if key:
            keyfile = os.path.join(lab.dir, "keys")
            with open(keyfile, "w") as f:
                f.write("%d %s\n" % key)
            os.chmod(keyfile, 0o600)
            options += ["-K", keyfile]
        progress("starting %s %s in master" % (os.environ["KAIRON"], " ".join(options)))
        daemon = master.start_kairon(*options)
        sim.daemon = daemon
        sim.ask("waitmaster")
        sim.expect("master", MASTER_DEADLINE, "the daemon in master to announce itself as master")
        progress("the daemon is master")
        pid = kairon_pid(daemon.pid)
        idle_hwm, idle_size, idle_rss = memory(pid)
        mapped = libraries(pid)

        rows = []
        for n in sizes:
            progress("size %d: enrolling" % n)
            sim.ask("enrol %d" % (n - int(rows[-1][0]) if rows else n))
            sim.expect("enrolled", ENROL_DEADLINE, "%d hosts to enrol" % n)
            time.sleep(0.5)
            progress("size %d: first round (not counted)" % n)
            # Every new host gets its first SETTIME; warms the caches.
            sim.round("the first round over %d hosts to end" % n)
            rounds = []
            cpu_before = cpu_us(pid)
            for r in range(1, args.rounds + 1):
                progress("size %d: round %d of %d" % (n, r, args.rounds))
                rounds.append(sim.round("round %d over %d hosts to end (the master's loop probe)"
                                        % (r, n)))
            if any(c != n for _, c in rounds):
                print("warning: rounds corrected %s hosts, not %d" % ([c for _, c in rounds], n))
            round_us = statistics.median(us for us, _ in rounds)
            round_cpu = (cpu_us(pid) - cpu_before) / args.rounds
            limits = []
            for r in range(1, 4):
                progress("size %d: limit, run %d of 3" % (n, r))
                took, answered = limit_run(master, limit_tool, addrs[:n])
                if answered != n:
                    print("warning: the limit run had %d of %d answers" % (answered, n))
                limits.append(took)
            limit_us = min(limits)
            daemon.check("measuring %d hosts" % n)
            hwm, size, rss = memory(pid)
            rows.append((n, round_us / n, limit_us / n, round_us / limit_us, hwm, size, round_us, limit_us,
                         round_cpu, rss))

        print("kairon%s round over N controlled hosts (median of %d rounds; limit: best of 3 bare runs)"
              % (" -K" if key else "", args.rounds))
        print("%6s %14s %14s %7s %10s %10s %10s" % ("hosts", "round us/host", "limit us/host", "ratio",
                                                    "VmHWM kB", "VmRSS kB", "VmSize kB"))
        print("%6s %14s %14s %7s %10d %10d %10d" % ("idle", "", "", "", idle_hwm, idle_rss, idle_size))
        for n, per, lim, ratio, hwm, size, _, _, _, rss in rows:
            print("%6d %14.0f %14.0f %7.2f %10d %10d %10d" % (n, per, lim, ratio, hwm, rss, size))
        print("libraries mapped when idle: %s" % " ".join(mapped))
        # A round also has a fixed cost (the loop's last poll before it, the
        # clock adjustment, the loop probes): what each further host adds.
        for a, b in zip(rows, rows[1:]):
            extra = (b[6] - a[6]) / (b[0] - a[0])
            extra_limit = (b[7] - a[7]) / (b[0] - a[0])
            print("from %d to %d hosts: %.0f us per further host, limit %.0f, ratio %.2f"
                  % (a[0], b[0], extra, extra_limit, extra / extra_limit if extra_limit > 0 else float("nan")))
        first = rows[0]
        print("fixed cost of a round: about %.1f ms" % ((first[6] - first[0] * first[2]) / 1000))
        return rows, (idle_hwm, idle_rss)


if __name__ == "__main__":
    main()
