"""The same small scenario in the real lab and in the simulator: a master
and four slaves whose clocks are seconds apart, slews applied at once, three
rounds started by TEST.  Both must take the same roles, correct the same
hosts in the same rounds, and leave offsets that agree within the
measurement grain (ICMP timestamps count whole milliseconds, corrections go
in steps of 5 ms)."""

import re
import sys
import unittest

from lab import Lab
from sim import Scenario
from slavelab import settle

MASTER = "alpha"
SLAVES = {"beta": 3000, "gamma": 1200, "delta": -2100, "epsilon": 450}
ROUNDS = 3
GRAIN_MS = 6


def corrections(trace):
    """Per stretch of the master's trace (before the first round, then one
    per round): the sorted (host, ADJTIME or SETTIME) it sent."""
    stretches = [[]]
    for line in trace.splitlines():
        if line.startswith("measurements starting at"):
            stretches.append([])
        m = re.match(r"^acksend: to (\S+): (ADJTIME|SETTIME) ", line)
        if m:
            stretches[-1].append((m.group(1), m.group(2)))
    return [sorted(s) for s in stretches]


def roles(syslog_of):
    return {h: [t for t in syslog_of(h) if t == "This machine is master" or t.startswith("slave to")]
            for h in [MASTER] + list(SLAVES)}


def in_lab():
    with Lab() as lab:
        net = lab.network("10.71.0.0/24", name="lan")
        master = lab.host(MASTER, net, slew="instant")
        slaves = {n: lab.host(n, net, offset_ms=o, slew="instant") for n, o in SLAVES.items()}
        op = lab.peer(lab.host("op", net), name="op")
        master.start_kairon("-M", "-t")
        master.wait_syslog(r"^This machine is master$", timeout=30)
        # Its first round (3 s later) has nobody to measure; then its loop probe.
        master.wait_trace(r"no ack: LOOP", timeout=15)
        for name, h in slaves.items():
            h.start_kairon()
            h.wait_syslog(r"^slave to %s$" % MASTER, timeout=30)
        offsets = []
        for k in range(ROUNDS):
            loops = master.trace().count("no ack: LOOP")
            op.send("TEST", master, seq=k)
            # A round ends with the master's loop probe, heard back.
            master.lab.wait(lambda: master.trace().count("no ack: LOOP") > loops, timeout=30,
                            what="round %d of %s" % (k + 1, MASTER))
            m = settle(lab, master)
            offsets.append({n: settle(lab, h) - m for n, h in slaves.items()})
        return corrections(master.trace()), roles(lambda h: lab[h].syslog()), offsets


def in_simulator():
    s = Scenario(duration="200s", start_jitter=0)
    lan = s.network("lan", "10.71.0.0/24", delay="100us")
    master = s.host(MASTER, lan, slew="instant")
    slaves = [s.host(n, lan, offset="%dms" % o, slew="instant") for n, o in SLAVES.items()]
    op = s.host("op", lan)
    s.at(0, "start", master, "-M", "-t")
    # Master at about 6.2 s, its empty first round 3 s later; the slaves one
    # after the other, as in the lab.
    for i, h in enumerate(slaves):
        s.at(20 + i, "start", h)
    times = []
    for k in range(ROUNDS):
        t = 60 + 30 * k
        s.at(t, "run", op, "kaironctl", "test", master)
        s.at(t + 10, "sample")
        times.append(t + 10)
    r = s.run()
    r.check(settle_s=0, bound_ms=10000)
    offsets = []
    for t in times:
        got = r.at(t, why="action")
        offsets.append({n: got[n][4] for n in SLAVES})
    return corrections(r.trace(MASTER)), roles(r.syslog), offsets


class CrossCheck(unittest.TestCase):
    def test_lab_and_simulator_agree(self):
        lab_corr, lab_roles, lab_off = in_lab()
        sim_corr, sim_roles, sim_off = in_simulator()
        self.assertEqual(sim_roles, lab_roles)
        self.assertEqual(sim_roles[MASTER], ["This machine is master"])
        self.assertEqual(len(lab_corr), ROUNDS + 1, lab_corr)
        self.assertEqual(sim_corr, lab_corr)
        # Everyone was set on joining, then corrected in every round.
        self.assertEqual(sim_corr[0], sorted((n, "SETTIME") for n in SLAVES))
        for k in range(1, ROUNDS + 1):
            self.assertEqual([n for n, _ in sim_corr[k]], sorted(SLAVES))
        for k in range(ROUNDS):
            print("round %d: lab %s, simulator %s" % (
                k + 1, " ".join("%s %+.3f" % (n, lab_off[k][n]) for n in SLAVES),
                " ".join("%s %+.3f" % (n, sim_off[k][n]) for n in SLAVES)), file=sys.stderr)
            for n in SLAVES:
                self.assertLess(abs(lab_off[k][n] - sim_off[k][n]), GRAIN_MS,
                                "round %d, %s: lab %.3f ms, simulator %.3f ms" %
                                (k + 1, n, lab_off[k][n], sim_off[k][n]))


if __name__ == "__main__":
    unittest.main()
