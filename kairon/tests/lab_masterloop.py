"""The master silencing rivals: candidates (ELECTION), forwarded loop probes
(LOOP), other masters (CONFLICT); its own probes change nothing."""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from lab import Lab  # noqa: E402
from masterlab import Sim, run_round, start_master  # noqa: E402


class MasterRivals(unittest.TestCase):
    def test_rivals(self):
        with Lab() as lab:
            net1 = lab.network("10.1.0.0/24")
            net2 = lab.network("10.2.0.0/24")
            master = lab.host("master", net1, net2)
            slave = lab.host("slave", net1)
            rivalhost = lab.host("rival", net1)
            other = lab.host("other", net2)
            sim = Sim(slave)
            cand = Sim(slave, name="cand", port=526)
            mute = Sim(slave, name="mute", mode=None, port=527)
            looper = Sim(slave, name="looper", port=528)
            deaf = Sim(slave, name="deaf", mode=None, port=529)
            listener = Sim(other, mode=None)
            _, trace = start_master(master)
            self.assertIsNotNone(sim.recv("MASTERUP", timeout=10))
            self.assertIsNotNone(listener.recv("MASTERUP", timeout=10))
            sim.send("SLAVEUP", master, seq=1)
            trace.wait(r"^readmsg: LOOP ")

            # Probes go out on every network after each round.
            listener.drain()
            run_round(sim, master, trace)
            probe = listener.recv("LOOP", timeout=2)
            self.assertIsNotNone(probe)
            self.assertEqual((probe.hops, probe.name), (10, "master"))

            # The master hears its own probe and does nothing about it; a
            # probe carrying its name is its own whatever the sender.
            trace.set_mark()
            sim.drain()
            sim.send("LOOP", master, hops=9, name="master")
            time.sleep(1.5)
            self.assertNotIn("measurements starting", trace.since())
            self.assertIsNone(sim.recv("QUIT", timeout=0))

            # A candidate on a mastered network is enrolled and told to quit,
            # and a round follows at once.
            trace.set_mark()
            cand.send("ELECTION", master)
            self.assertIsNotNone(cand.recv("QUIT", timeout=3))
            text = trace.wait(r"^measurements finished").string
            self.assertIn(" cand\n", text)

            # Another host's probe on a mastered network: QUIT, then as TEST.
            trace.set_mark()
            looper.send("LOOP", master, hops=10)
            self.assertIsNotNone(looper.recv("QUIT", timeout=3))
            trace.wait(r"^\tnets = 2, masters = 2, slaves = 0, ignored = 0$")
            trace.wait(r"^measurements finished")
            trace.set_mark()
            deaf.send("LOOP", master, hops=10)
            master.wait_syslog(r"^loop breakage: no reply from deaf=%s to QUIT$" % re.escape(slave.addr))
            trace.wait(r"^remove deaf$")

            # CONFLICT: every other master answering RESOLVE is told to quit,
            # three times at most; then MASTERUP and a round.
            rival = Sim(rivalhost, mode="master")
            sim.drain()
            trace.set_mark()
            sim.send("CONFLICT", master)
            # Three QUITs (by seq: a late acknowledgement may cost a resend).
            quits = set()
            while len(quits) < 3:
                m = rival.recv("QUIT", timeout=10)
                self.assertIsNotNone(m, quits)
                quits.add(m.seq)
            self.assertIsNotNone(sim.recv("MASTERUP", timeout=3))
            text = trace.wait(r"^measurements finished").string
            self.assertIn(" rival\n", text)
            self.assertEqual({m.seq for m in rival.collect(0.3, "QUIT")} - quits, set())
            self.assertEqual(trace.count(r"^acksend: to broadcast: RESOLVE "), 3)

            # A candidate that does not acknowledge costs a single try.  (It
            # stays enrolled, so it comes last: its corrections are retried.)
            mute.send("ELECTION", master)
            master.wait_syslog(r"^election error by mute$")
            self.assertEqual(len([m for m in mute.collect(1.0) if m.type == "QUIT"]), 1)


if __name__ == "__main__":
    unittest.main()
