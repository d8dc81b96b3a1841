#!/usr/bin/env python3
"""One kairon synchronisation round over 10, 100 and 1000 controlled hosts,
against the limit measured in the same run (see README.md).

    sudo python3 bench/kairon-round/run.py [--build DIR] [--sizes 10,100,1000] [--rounds 5]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build"), help="the build directory")
    p.add_argument("--sizes", default="10,100,1000", help="numbers of controlled hosts, rising")
    p.add_argument("--rounds", type=int, default=5, help="measured rounds per size")
    return p.parse_args()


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
    raise RuntimeError("no kairon process under %d" % root_pid)


def memory(pid):
    """VmHWM (peak resident) and VmSize of the process, in kB."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.split()[0] if v.split() else ""
    return int(fields["VmHWM"]), int(fields["VmSize"])


class Sim:
    def __init__(self, host, master_addr, addrs):
        self.proc = host.popen([sys.executable, os.path.join(HERE, "simslaves.py"), master_addr] + addrs,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        host.lab._procs.append(self.proc)
        self.expect("ready")

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def expect(self, word):
        line = self.proc.stdout.readline().split()
        if not line or line[0] != word:
            raise RuntimeError("simslaves: expected %s, got %r" % (word, line))
        return line[1:]

    def round(self):
        self.ask("round")
        us, corrected = self.expect("round")
        return int(us), int(corrected)


def main():
    args = parse_args()
    os.environ.setdefault("LAB_BUILD_DIR", os.path.join(args.build, "tests", "lab"))
    os.environ.setdefault("KAIRON", os.path.join(args.build, "kairon", "kairon"))
    sys.path.insert(0, os.path.join(ROOT, "tests", "lab"))
    from lab import Lab
    limit_tool = os.path.join(args.build, "bench", "kairon-round", "kairon_roundlimit")
    sizes = [int(s) for s in args.sizes.split(",")]
    most = max(sizes)

    # Simulated hosts: addresses 10.5.1.0 on, all in one lab host whose
    # responder answers their ICMP timestamps from a clock 40 ms ahead.
    addrs = ["10.5.%d.%d" % (1 + i // 250, 1 + i % 250) for i in range(most)]
    with Lab() as lab:
        net = lab.network("10.5.0.0/16")
        master = lab.host("master", net)
        slaves = lab.host("slaves", net, offset_ms=40)
        lab.build()
        batch = "".join("addr add %s/16 dev eth0\n" % a for a in addrs)
        r = slaves.run(["ip", "-batch", "-"], input=batch, clock=False)
        if r.returncode != 0:
            raise RuntimeError("ip: %s" % r.stderr)
        sim = Sim(slaves, master.addr, addrs)
        daemon = master.start_kairon("-M")
        sim.ask("waitmaster")
        sim.expect("master")
        pid = kairon_pid(daemon.pid)
        idle_hwm, idle_size = memory(pid)

        rows = []
        for n in sizes:
            sim.ask("enrol %d" % (n - int(rows[-1][0]) if rows else n))
            sim.expect("enrolled")
            time.sleep(0.5)
            sim.round()   # every new host gets its first SETTIME; warms the caches
            rounds = [sim.round() for _ in range(args.rounds)]
            if any(c != n for _, c in rounds):
                print("warning: rounds corrected %s hosts, not %d" % ([c for _, c in rounds], n))
            round_us = statistics.median(us for us, _ in rounds)
            limits = []
            for _ in range(3):
                out = master.run([limit_tool] + addrs[:n], clock=False, timeout=120)
                took, answered = (int(x) for x in out.stdout.split())
                if answered != n:
                    print("warning: the limit run had %d of %d answers" % (answered, n))
                limits.append(took)
            limit_us = min(limits)
            hwm, size = memory(pid)
            rows.append((n, round_us / n, limit_us / n, round_us / limit_us, hwm, size, round_us, limit_us))

        print("kairon round over N controlled hosts (median of %d rounds; limit: best of 3 bare runs)"
              % args.rounds)
        print("%6s %14s %14s %7s %12s %12s" % ("hosts", "round us/host", "limit us/host", "ratio",
                                              "VmHWM kB", "VmSize kB"))
        print("%6s %14s %14s %7s %12d %12d" % ("idle", "", "", "", idle_hwm, idle_size))
        for n, per, lim, ratio, hwm, size, _, _ in rows:
            print("%6d %14.0f %14.0f %7.2f %12d %12d" % (n, per, lim, ratio, hwm, size))
        # A round also has a fixed cost (the loop's last poll before it, the
        # clock adjustment, the loop probes): what each further host adds.
        for a, b in zip(rows, rows[1:]):
            extra = (b[6] - a[6]) / (b[0] - a[0])
            extra_limit = (b[7] - a[7]) / (b[0] - a[0])
            print("from %d to %d hosts: %.0f us per further host, limit %.0f, ratio %.2f"
                  % (a[0], b[0], extra, extra_limit, extra / extra_limit if extra_limit > 0 else float("nan")))
        first = rows[0]
        print("fixed cost of a round: about %.1f ms" % ((first[6] - first[0] * first[2]) / 1000))


if __name__ == "__main__":
    main()
