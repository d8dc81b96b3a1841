"""-R among real daemons: a master and six slaves whose clocks drift up to
80 ppm apart, rounds forced every 60 s with TEST, beside the same network
without -R.  Offsets are read from the lab's clocks four times a second.

Without -R every slave gains up to 80 ppm x 60 s = 4.8 ms between rounds,
and the trimmed small corrections let that grow further.  With -R the
slaves learn their rates, the master its network's, through the real
adjtimex path: every clock then runs at about one rate, and the clocks
stay closer than without it.  On a quiet machine they stay within 3 ms of
the master after a few rounds (the corrections' 5 ms steps and the
millisecond stamps leave about 2 ms); on a loaded one the real ICMP
timestamps come late by milliseconds, so that bound is checked where time
is simulated (sim_rounds), and here only against the network without -R
in the same run."""

import time
import unittest

from lab import Lab
from slavelab import AnsweringPeer, start

DRIFTS = [-80, -48, -16, 16, 48, 80]
NAMES = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta"]
PERIOD = 60      # s between forced rounds
SETTLED = 8      # from the end of this round of the master's on (the first sets the slaves' time)
LAST = 9         # and through the interval after this one
LIMIT_MS = 3.0


class Network:
    def __init__(self, lab, index, learning):
        self.learning = learning
        net = lab.network("10.%d.0.0/24" % (68 + index), name="lan%d" % index)
        self.hosts = [lab.host("%s%d" % (n, index), net, drift_ppm=d)
                      for n, d in zip(NAMES, [0] + DRIFTS)]
        self.master, self.slaves = self.hosts[0], self.hosts[1:]
        self.ophost = lab.host("op%d" % index, net)
        self.worst = {}   # round of the master -> largest distance after it

    def args(self):
        return ["-t"] + (["-R"] if self.learning else [])

    def rounds(self):
        return self.master.trace().count("measurements finished at")

    def sample(self):
        m = self.master.offset_ms()
        far = max(abs(h.offset_ms() - m) for h in self.slaves)
        r = self.rounds()
        self.worst[r] = max(self.worst.get(r, 0), far)

    def settled_worst(self):
        return max(v for r, v in self.worst.items() if r >= SETTLED)

    def report(self):
        return " ".join("%d:%.1f" % kv for kv in sorted(self.worst.items()))


class RateLearning(unittest.TestCase):
    def test_drifting_clocks_learn_one_rate_and_stay_closer_with_R(self):
        with Lab() as lab:
            nets = [Network(lab, 0, True), Network(lab, 1, False)]
            lab.build()
            ops = [AnsweringPeer(n.ophost, port=526) for n in nets]
            for n in nets:
                start(n.master, "-M", *n.args())
            for n in nets:
                n.master.wait_syslog(r"^This machine is master$", timeout=30)
                for h in n.slaves:
                    start(h, *n.args())
            for n in nets:
                for h in n.slaves:
                    h.wait_syslog(r"^slave to %s$" % n.master.name, timeout=30)

            next_round = time.monotonic()
            end = None
            while end is None or time.monotonic() < end:
                now = time.monotonic()
                if end is None and now >= next_round:
                    for n, op in zip(nets, ops):
                        op.send("TEST", n.master, seq=0)
                    next_round += PERIOD
                for n in nets:
                    n.sample()
                if end is None and all(n.rounds() >= LAST for n in nets):
                    end = time.monotonic() + PERIOD
                self.assertLess(now, next_round + 3 * PERIOD, "the rounds do not come: %s"
                                % [n.report() for n in nets])
                time.sleep(0.25)

            learning, plain = nets
            print("largest distance from the master after each round: -R %s; without: %s"
                  % (learning.report(), plain.report()))
            self.assertLess(learning.settled_worst(), plain.settled_worst(),
                            "-R %s; without: %s" % (learning.report(), plain.report()))
            self.assertGreater(plain.settled_worst(), LIMIT_MS, plain.report())

            # Every clock of the network now runs at about one rate: its
            # drift plus the frequency it learned (written to its state file).
            def total(h):
                with open(h.var_lib("kairon", "rate")) as f:
                    return h.drift_ppm() + float(f.read())
            reference = total(learning.master)
            for h in learning.slaves:
                self.assertAlmostEqual(total(h), reference, delta=15, msg=h.name)
            for h in plain.hosts:
                self.assertEqual(h.frequency_ppm(), 0)
            for h in learning.hosts:
                self.assertFalse([t for t in h.syslog() if t.startswith(
                    ("adjtimex", "ignoring /var/lib", "cannot save"))], h.name)


if __name__ == "__main__":
    unittest.main()
