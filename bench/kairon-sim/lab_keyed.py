"""lab_keyed.py [ROUNDS] [EVERY_S] [--series DIR]: real daemons in the lab
(veth, the kernel's receive time stamps, the lab's virtual clocks): a master
and six slaves, all with -R and drifts spread over +-80 ppm, keyed (-K) and
the same without keys, the two labs side by side in one run so that both
see the same load.

Rounds are asked for with a TEST every EVERY_S seconds (60 by default).  The
daemon's own cadence is four minutes; a minute keeps a run near ten minutes
and still leaves room for what a round has to do: the first correction of a
clock started 19 ms off (some 23 ms with the master's own move) slews in at
500 us/s in about 46 s, before the next round, and 80 ppm over a minute is
4.8 ms, so the clocks stay within a millisecond only if -R has learned their
rates.  Each slave's offset from the master is read from the lab's record
of the clocks every 0.2 s.  Printed per run: the largest |offset| from the
fourth round on, per slave and for each round, how each slave was measured
(exchange or ICMP) and the frequency -R set.  --series DIR writes every
sample and every host's trace there, as JSON, for a closer look.

By hand only (root; KAIRON names the daemon, LAB_BUILD_DIR the lab tools,
as in the tests), not a test."""

import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "tests", "lab"),
                os.path.join(HERE, "..", "..", "kairon", "tests")]

import keyedlab as kl  # noqa: E402
from lab import Lab  # noqa: E402

DRIFTS = [0, -80, 80, -48, 48, -16, 16]   # master first; evenly over +-80 ppm
OFFSETS = [0, 18, -12, 7, -19, 3, 14]     # ms at the start
NAMES = ["master"] + ["s%d" % i for i in range(1, 7)]
SUBNETS = {True: "10.135.0.0/24", False: "10.136.0.0/24"}
FROM_ROUND = 4
SAMPLE_S = 0.2


def measured_by(trace, name):
    """How often the master measured name by the exchange and by ICMP."""
    tail = r"\s+\S+\s+%s$" % re.escape(name)
    exchanged = len(re.findall(r"^exchanged delta .*" + tail, trace, re.M))
    icmp = len(re.findall(r"^measured delta .*" + tail, trace, re.M))
    return exchanged, icmp


def start(l, keyed):
    net = l.network(SUBNETS[keyed])
    hosts = [l.host(n, net, offset_ms=o, drift_ppm=d) for n, o, d in zip(NAMES, OFFSETS, DRIFTS)]
    op = l.host("op", net)
    l.build()
    master, slaves = hosts[0], hosts[1:]
    extra = ["-K", kl.write_keyfile(os.path.join(l.dir, "keys"), kl.KEY1)] if keyed else []
    master.start_kairon("-M", "-R", "-t", *extra)
    master.wait_syslog("This machine is master", timeout=60)
    for h in slaves:
        h.start_kairon("-R", "-t", *extra)
    for h in slaves:
        master.wait_trace(r"^readmsg: SLAVEUP 1 0 +\S+ +%s$" % h.name, timeout=60)
    return hosts, op


def asktest(peer, op, master, keyed, n):
    msg = kl.message("TEST", seq=7000 + n, name="op")
    if keyed:
        msg = kl.sign(msg, kl.KEY1, (op.addr, peer.port), master.addr)
    peer.send(0, master, raw=msg.hex())


def run(keyed, rounds, every):
    """One lab; returns what main prints, and the samples."""
    with Lab() as l:
        hosts, op = start(l, keyed)
        master, slaves = hosts[0], hosts[1:]
        peer = l.peer(op, name="op")
        t0 = time.monotonic()
        worst = [{h.name: 0.0 for h in slaves} for _ in range(rounds + 1)]  # [round][slave] ms
        samples = []
        for n in range(1, rounds + 1):
            asktest(peer, op, master, keyed, n)
            end = time.monotonic() + every
            while time.monotonic() < end:
                m = master.offset_us()
                row = {h.name: (h.offset_us() - m) / 1000 for h in slaves}
                samples.append([round(time.monotonic() - t0, 3), n, row])
                for name, ms in row.items():
                    worst[n][name] = max(worst[n][name], abs(ms))
                time.sleep(SAMPLE_S)
        trace = master.trace()
        return {
            "keyed": keyed,
            "worst": worst,
            "measured": {h.name: measured_by(trace, h.name) for h in slaves},
            "frequency": {h.name: h.frequency_ppm() for h in hosts},
            "drift": {h.name: h.drift_ppm() for h in hosts},
            "samples": samples,
            "traces": {h.name: h.trace() for h in hosts},
        }


def report(r, rounds, every):
    label = "keyed" if r["keyed"] else "unkeyed"
    slaves = NAMES[1:]
    late = {s: max(r["worst"][n][s] for n in range(FROM_ROUND, rounds + 1)) for s in slaves}
    print("%s, -R: %d rounds %g s apart; largest |offset| from round %d: %.3f ms" %
          (label, rounds, every, FROM_ROUND, max(late.values())))
    print("  per slave (ms):", " ".join("%s %.3f" % (s, late[s]) for s in slaves))
    print("  per round, largest over the slaves (ms):",
          " ".join("%d:%.3f" % (n, max(r["worst"][n].values())) for n in range(1, rounds + 1)))
    print("  measured (exchange/ICMP):",
          " ".join("%s %d/%d" % (s, *r["measured"][s]) for s in slaves))
    print("  frequency set (ppm; drift):",
          " ".join("%s %+.1f (%+g)" % (h, r["frequency"][h], r["drift"][h]) for h in NAMES),
          flush=True)


def main():
    args = sys.argv[1:]
    series = None
    if "--series" in args:
        i = args.index("--series")
        series = args[i + 1]
        del args[i:i + 2]
    if args and args[0] == "--one":
        # One lab in a process of its own, so that the two run side by side.
        r = run(args[1] == "keyed", int(args[2]), float(args[3]))
        sys.stdout.write("\n" + json.dumps(r) + "\n")
        return
    rounds = int(args[0]) if args else 10
    every = float(args[1]) if len(args) > 1 else 60
    procs = [subprocess.Popen([sys.executable, __file__, "--one", mode, str(rounds), str(every)],
                              stdout=subprocess.PIPE, text=True)
             for mode in ("keyed", "unkeyed")]
    results = []
    for p in procs:
        out, _ = p.communicate()
        if p.returncode != 0:
            sys.exit("lab_keyed.py: a lab failed (status %d)" % p.returncode)
        results.append(json.loads(out.strip().splitlines()[-1]))
    for r in results:
        report(r, rounds, every)
        if series:
            os.makedirs(series, exist_ok=True)
            name = "keyed" if r["keyed"] else "unkeyed"
            with open(os.path.join(series, name + ".json"), "w") as f:
                json.dump(r, f)


if __name__ == "__main__":
    main()
