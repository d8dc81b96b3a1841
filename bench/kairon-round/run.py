#!/usr/bin/env python3
"""One kairon synchronisation round over 10, 100 and 1000 controlled hosts,
against the limit measured in the same run (see README.md).

    sudo python3 bench/kairon-round/run.py [--build DIR] [--sizes 10,100,1000] [--rounds 5] [--keyed] [--smaps]

Progress goes to standard error, the figures to standard output.
"""
import argparse
import contextlib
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
            os.path.join(build, "bench", "kairon-round", "kairon_roundlimit"),
            os.path.join(build, "bench", "kairon-round", "kairon_simslaves")]


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", help="the build directory (default: build in the source tree; "
                   "without --build, LAB_BUILD_DIR and KAIRON are honoured)")
    p.add_argument("--sizes", default="10,100,1000", help="numbers of controlled hosts, rising")
    p.add_argument("--rounds", type=int, default=5, help="measured rounds per size")
    p.add_argument("--smaps", action="store_true",
                   help="print the daemon's /proc/PID/smaps by mapping, idle and at the last size")
    p.add_argument("--keyed", action="store_true",
                   help="two labs side by side, without keys and with every host keyed (-K), "
                   "their rounds taken in turn, and compared")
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
    """VmHWM (peak resident), VmRSS and VmSize of the process, in kB."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.split()[0] if v.split() else ""
    return int(fields["VmHWM"]), int(fields["VmRSS"]), int(fields["VmSize"])


def libraries(pid):
    """The shared objects mapped into the process, by file name."""
    names = set()
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            fields = line.split()
            name = os.path.basename(fields[5]) if len(fields) > 5 else ""
            if ".so" in name:
                names.add(name)
    return sorted(names)


# What the lab adds to a daemon that a real installation never has: the
# virtual clock's preloaded library and its shared state file.
LAB_MAPPINGS = ("libvclock.so", "vclock")
SMAPS_FIELDS = ("Rss", "Pss", "Private_Dirty", "Shared_Clean", "Anonymous")


def smaps(pid):
    """/proc/PID/smaps summed by mapping name (a file's base name, [heap],
    [stack], [anon] for unnamed ones): {name: {field: kB}}."""
    by_name = {}
    current = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            fields = line.split()
            if not fields[0].endswith(":"):  # a mapping's header: range perms offset dev inode [name]
                name = fields[5] if len(fields) > 5 else "[anon]"
                name = name if name.startswith("[") else os.path.basename(name)
                current = by_name.setdefault(name, dict.fromkeys(SMAPS_FIELDS, 0))
            elif fields[0][:-1] in SMAPS_FIELDS:
                current[fields[0][:-1]] += int(fields[1])
    return by_name


def installed_rss(mappings):
    """The resident kB of the mappings a daemon has outside the lab."""
    return sum(m["Rss"] for name, m in mappings.items() if name not in LAB_MAPPINGS)


def print_smaps(label, when, mappings):
    print("%s %s: /proc/PID/smaps by mapping, kB" % (label, when))
    print("%-24s" % "mapping" + "".join("%14s" % f for f in SMAPS_FIELDS))
    total = dict.fromkeys(SMAPS_FIELDS, 0)
    for name, m in sorted(mappings.items(), key=lambda kv: -kv[1]["Rss"]):
        if m["Rss"]:
            lab = " (lab)" if name in LAB_MAPPINGS else ""
            print("%-24s" % (name + lab)[:24] + "".join("%14d" % m[f] for f in SMAPS_FIELDS))
        for f in SMAPS_FIELDS:
            total[f] += m[f]
    print("%-24s" % "total" + "".join("%14d" % total[f] for f in SMAPS_FIELDS))


def cpu_ns(pid):
    """The time the process has run on a CPU, in ns (the scheduler's count,
    finer than the clock ticks of its user and system time)."""
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])


class Sim:
    """The simulated hosts (kairon_simslaves) in a lab host; every answer
    awaited with a deadline, and no longer than the daemon lives."""

    def __init__(self, host, tool, master_addr, addrs, key=None, tap=False):
        env = {"SIMSLAVES_KEY": "%d:%s" % (key[0], key[1])} if key else {}
        if tap:
            env["SIMSLAVES_TAP"] = "1"
        self.proc = host.popen([tool, master_addr] + addrs,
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
            raise LabError("kairon_simslaves ended (status %s) while waiting for %s"
                           % (self.proc.wait(5), what))
        if not line or line[0] != word:
            raise LabError("kairon_simslaves: expected %s, got %r" % (word, line))
        return line[1:]

    def round(self, what):
        """One round: its microseconds, the hosts corrected, the microseconds
        the master's requests spent in this lab host before their answers,
        and the exchange replies."""
        self.ask("round")
        return tuple(int(x) for x in self.expect("round", ROUND_DEADLINE, what))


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
        with contextlib.ExitStack() as labs:
            benches = [Bench(labs, args, None, args.keyed)]
            if args.keyed:
                benches.append(Bench(labs, args, KEY, True))
            measure_all(args, benches)
        for b in benches:
            b.report(args)
        if args.keyed:
            compare(*benches)
        report_memory(args, benches)
    except LabError as e:
        sys.exit("run.py: %s" % e)


KEY = (1, "00112233445566778899aabbccddeeff")


class Bench:
    """One lab: a master (keyed with key when given) and its simulated hosts,
    with what was measured in it, by size."""

    def __init__(self, labs, args, key, paired):
        self.key = key
        self.label = "keyed" if key else "unkeyed"
        self.tag = " (%s)" % self.label if paired else ""  # for the progress lines
        # Simulated hosts: addresses 10.5.1.0 on, all in one lab host whose
        # responder answers their ICMP timestamps from a clock 40 ms ahead.
        self.addrs = ["10.5.%d.%d" % (1 + i // 250, 1 + i % 250) for i in range(max(args.sizes))]
        progress("building the lab%s: a master and %d simulated hosts" % (self.tag, len(self.addrs)))
        lab = labs.enter_context(Lab())
        net = lab.network("10.5.0.0/16")
        self.master = lab.host("master", net)
        slaves = lab.host("slaves", net, offset_ms=40)
        lab.build()
        batch = "".join("addr add %s/16 dev eth0\n" % a for a in self.addrs)
        r = slaves.run(["ip", "-batch", "-"], input=batch, clock=False)
        if r.returncode != 0:
            raise LabError("ip: %s" % r.stderr)
        tool = os.path.join(args.build, "bench", "kairon-round", "kairon_simslaves")
        self.sim = Sim(slaves, tool, self.master.addr, self.addrs, key, tap=paired)
        options = ["-M"]
        if key:
            keyfile = os.path.join(lab.dir, "keys")
            with open(keyfile, "w") as f:
                f.write("%d %s\n" % key)
            os.chmod(keyfile, 0o600)
            options += ["-K", keyfile]
        progress("starting %s %s in master%s" % (os.environ["KAIRON"], " ".join(options), self.tag))
        self.daemon = self.master.start_kairon(*options)
        self.sim.daemon = self.daemon
        self.enrolled = 0
        self.rows = []

    def await_master(self):
        self.sim.ask("waitmaster")
        self.sim.expect("master", MASTER_DEADLINE, "the daemon in master to announce itself as master")
        progress("the daemon is master%s" % self.tag)
        self.pid = kairon_pid(self.daemon.pid)
        self.idle = memory(self.pid)
        self.mapped = libraries(self.pid)
        self.idle_smaps = smaps(self.pid)

    def enrol(self, n):
        progress("size %d: enrolling%s" % (n, self.tag))
        self.sim.ask("enrol %d" % (n - self.enrolled))
        self.sim.expect("enrolled", ENROL_DEADLINE, "%d hosts to enrol" % n)
        self.enrolled = n

    def round(self, n, what):
        """One round: (microseconds, corrected hosts, microseconds the
        requests spent in the simulated hosts' lab host, exchange replies,
        the daemon's CPU microseconds)."""
        before = cpu_ns(self.pid)
        us, corrected, inside, replies = self.sim.round("%s over %d hosts to end (the master's loop "
                                                      "probe)" % (what, n))
        return us, corrected, inside, replies, (cpu_ns(self.pid) - before) / 1000

    def limit(self, n, limit_tool):
        limits = []
        for r in range(1, 4):
            progress("size %d: limit, run %d of 3%s" % (n, r, self.tag))
            took, answered = limit_run(self.master, limit_tool, self.addrs[:n])
            if answered != n:
                print("warning: the limit run had %d of %d answers" % (answered, n))
            limits.append(took)
        return min(limits)

    def record(self, n, rounds, limit_us, load):
        if any(r[1] != n for r in rounds):
            print("warning: %s rounds corrected %s hosts, not %d" % (self.label, [r[1] for r in rounds], n))
        self.daemon.check("measuring %d hosts" % n)
        hwm, rss, size = memory(self.pid)
        self.last_smaps = smaps(self.pid)
        med = [statistics.median(r[i] for r in rounds) for i in range(5)]
        round_us = med[0]
        self.rows.append(dict(n=n, per=round_us / n, lim=limit_us / n, ratio=round_us / limit_us, hwm=hwm,
                              rss=rss, size=size, round_us=round_us, limit_us=limit_us,
                              master_us=statistics.median(r[0] - r[2] for r in rounds),
                              replies=med[3] / n, cpu_us=med[4], load=load))

    def report(self, args):
        print("kairon%s round over N controlled hosts (median of %d rounds; limit: best of 3 bare runs)"
              % (" -K" if self.key else "", args.rounds))
        print("%6s %14s %14s %7s %10s %10s %10s" % ("hosts", "round us/host", "limit us/host", "ratio",
                                                    "VmHWM kB", "VmRSS kB", "VmSize kB"))
        print("%6s %14s %14s %7s %10d %10d %10d" % ("idle", "", "", "", *self.idle))
        for r in self.rows:
            print("%6d %14.0f %14.0f %7.2f %10d %10d %10d" % (r["n"], r["per"], r["lim"], r["ratio"], r["hwm"],
                                                              r["rss"], r["size"]))
        print("libraries mapped when idle: %s" % " ".join(self.mapped))
        # A round also has a fixed cost (the loop's last poll before it, the
        # clock adjustment, the loop probes): what each further host adds.
        for a, b in zip(self.rows, self.rows[1:]):
            extra = (b["round_us"] - a["round_us"]) / (b["n"] - a["n"])
            extra_limit = (b["limit_us"] - a["limit_us"]) / (b["n"] - a["n"])
            print("from %d to %d hosts: %.0f us per further host, limit %.0f, ratio %.2f"
                  % (a["n"], b["n"], extra, extra_limit,
                     extra / extra_limit if extra_limit > 0 else float("nan")))
        first = self.rows[0]
        print("fixed cost of a round: about %.1f ms"
              % ((first["round_us"] - first["n"] * first["lim"]) / 1000))


def measure_all(args, benches):
    """Every size in every lab; with two labs their rounds are taken in turn,
    each lab first in every other pair, so that the machine's load falls on
    both alike."""
    limit_tool = os.path.join(args.build, "bench", "kairon-round", "kairon_roundlimit")
    for b in benches:
        b.await_master()
    for n in args.sizes:
        for b in benches:
            b.enrol(n)
        time.sleep(0.5)
        load = os.getloadavg()[0]
        for b in benches:
            progress("size %d: first round (not counted)%s" % (n, b.tag))
            # Every new host gets its first SETTIME; warms the caches.
            b.round(n, "the first round")
        rounds = {b.label: [] for b in benches}
        for r in range(1, args.rounds + 1):
            order = benches if r % 2 else benches[::-1]
            for b in order:
                progress("size %d: round %d of %d%s" % (n, r, args.rounds, b.tag))
                rounds[b.label].append(b.round(n, "round %d" % r))
        load = (load + os.getloadavg()[0]) / 2
        for b in benches:
            b.record(n, rounds[b.label], b.limit(n, limit_tool), load)


def ratio(a, b):
    return b / a if a else float("nan")


def compare(plain, keyed):
    print("keyed round against the unkeyed one (same run, rounds in turn; medians; master: the "
          "round less the time its requests waited in the simulated hosts' lab host for their "
          "answers; cpu: the daemon's, per round; xreplies: exchange replies per host)")
    print("%6s %5s %10s %10s %6s %10s %10s %6s %9s %9s %6s %8s" % (
        "hosts", "load", "unkeyed us", "keyed us", "ratio", "unk master", "keyed mast", "ratio",
        "unk cpu", "keyed cpu", "ratio", "xreplies"))
    for a, b in zip(plain.rows, keyed.rows):
        print("%6d %5.1f %10.0f %10.0f %6.2f %10.0f %10.0f %6.2f %9.0f %9.0f %6.2f %8.2f" % (
            a["n"], a["load"], a["round_us"], b["round_us"], ratio(a["round_us"], b["round_us"]),
            a["master_us"], b["master_us"], ratio(a["master_us"], b["master_us"]), a["cpu_us"], b["cpu_us"],
            ratio(a["cpu_us"], b["cpu_us"]), b["replies"]))
    for bench in (plain, keyed):
        print("%s: VmHWM/VmRSS kB idle %d/%d, at %d hosts %d/%d" % (
            bench.label, bench.idle[0], bench.idle[1], bench.rows[-1]["n"], bench.rows[-1]["hwm"],
            bench.rows[-1]["rss"]))


def report_memory(args, benches):
    """The resident set without the lab's own mappings (what an installed
    daemon would use), and with --smaps the whole breakdown."""
    for b in benches:
        n = b.rows[-1]["n"]
        if args.smaps:
            print_smaps(b.label, "idle", b.idle_smaps)
            print_smaps(b.label, "at %d hosts" % n, b.last_smaps)
        print("%s: VmRSS kB without the lab's mappings idle %d, at %d hosts %d" % (
            b.label, installed_rss(b.idle_smaps), n, installed_rss(b.last_smaps)))


if __name__ == "__main__":
    main()
