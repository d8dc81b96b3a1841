"""Real kairon daemons on one network converge on their master's clock.

Rounds are started with TEST from an operator peer instead of waiting the
master's 240 s."""

import time
import unittest

from lab import Lab
from slavelab import AnsweringPeer, start


class Network:
    """One master-capable host and plain slaves on one network, the master
    started first; offsets in ms."""

    def __init__(self, lab, offsets, slew="instant", loss=0):
        self.lab = lab
        self.net = lab.network("10.63.0.0/24", name="lan")
        names = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta"]
        self.hosts = [lab.host(n, self.net, offset_ms=o, slew=slew)
                      for n, o in zip(names, offsets)]
        self.ophost = lab.host("op", self.net)
        lab.build()
        self.op = AnsweringPeer(self.ophost, port=526)
        self.master, self.slaves = self.hosts[0], self.hosts[1:]
        start(self.master, "-M", "-t")
        self.master.wait_syslog(r"^This machine is master$", timeout=20)
        for h in self.slaves:
            start(h)
        for h in self.slaves:
            h.wait_syslog(r"^slave to alpha$", timeout=20)
        # A SLAVEUP is sent once: losses start when the network has formed.
        if loss:
            lab.loss(loss)

    def rounds_done(self):
        return self.master.trace().count("measurements finished at")

    def round(self, timeout=20, resend=None):
        """Starts a round and waits until its measurements are over."""
        done = self.rounds_done()
        deadline = time.monotonic() + timeout
        while self.rounds_done() == done:
            self.op.send("TEST", self.master, seq=0)
            wait = resend or timeout
            end = min(deadline, time.monotonic() + wait)
            while self.rounds_done() == done and time.monotonic() < end:
                time.sleep(0.1)
            if time.monotonic() >= deadline:
                raise AssertionError("no round within %gs" % timeout)

    def distances(self):
        m = self.master.offset_ms()
        return [abs(h.offset_ms() - m) for h in self.slaves]


class Convergence(unittest.TestCase):
    def test_two_rounds_bring_clocks_within_10ms(self):
        with Lab() as lab:
            n = Network(lab, [0, 3000, 1200, 2100, 450])   # 3 s apart at most
            for _ in range(2):
                n.round()
            # The corrections of the second round follow its measurements.
            lab.wait(lambda: max(n.distances()) < 10, timeout=5,
                     what="every clock within 10 ms of the master: %s" % n.distances())

    def test_kernel_slew_shrinks_every_offset(self):
        with Lab() as lab:
            n = Network(lab, [0, 60, -70, 90, -45], slew="kernel")
            history = [n.distances()]
            for _ in range(3):
                n.round()
                time.sleep(2)
                history.append(n.distances())
            for i, h in enumerate(n.slaves):
                series = [d[i] for d in history]
                self.assertTrue(all(b < a for a, b in zip(series, series[1:])),
                                "%s: %s" % (h.name, series))

    def test_converges_with_20_percent_loss(self):
        with Lab() as lab:
            n = Network(lab, [0, 900, -600, 400], loss=20)
            deadline = time.monotonic() + 60
            while max(n.distances()) >= 10:
                self.assertLess(time.monotonic(), deadline,
                                "no convergence under loss: %s" % n.distances())
                n.round(timeout=30, resend=3)
                time.sleep(1)


class SlaveBeforeMaster(unittest.TestCase):
    def test_host_started_before_master_is_corrected_at_once(self):
        with Lab() as lab:
            net = lab.network("10.64.0.0/24", name="lan")
            early = lab.host("early", net, offset_ms=2000, slew="instant")
            boss = lab.host("boss", net, slew="instant")
            start(early, "-t")
            # Nobody answers: early runs the slave loop without a slave
            # network (its first duty comes 3 s after the loop's start).
            early.wait_trace(r"^Looking for nets to master$", timeout=20)
            self.assertNotRegex(early.trace(), r"\tnets=1 masters=0 slaves=1 ")
            start(boss, "-M", "-t")
            boss.wait_syslog(r"^This machine is master$", timeout=20)
            early.wait_syslog(r"^slave to boss$", timeout=10)
            # The master's first round (3 s after it took over) corrects it.
            lab.wait(lambda: abs(early.offset_ms() - boss.offset_ms()) < 10, timeout=10,
                     what="early corrected (%.1f ms off)" % (early.offset_ms() - boss.offset_ms()))
            self.assertFalse([t for t in boss.syslog() if "no reply" in t], boss.syslog())


if __name__ == "__main__":
    unittest.main()
