"""The master daemon taking in slaves and running rounds, against simulated
slaves on lab hosts (their clocks answer the master's ICMP timestamps)."""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from lab import Lab  # noqa: E402
from masterlab import Sim, host_time, round_results, roundms, run_round, signed, start_master  # noqa: E402


class MasterRounds(unittest.TestCase):
    def test_enrolment_rounds_and_a_dead_slave(self):
        offsets = {"early": 120, "late": -80, "far": 15000, "behind": -12000}
        with Lab() as lab:
            net = lab.network("10.1.0.0/24")
            master = lab.host("master", net)
            hosts = {n: lab.host(n, net, offset_ms=o) for n, o in offsets.items()}
            sims = {n: Sim(h) for n, h in hosts.items()}
            _, trace = start_master(master)

            # A SLAVEUP answering the MASTERUP (within 3 s) is enrolled quietly.
            self.assertIsNotNone(sims["early"].recv("MASTERUP", timeout=10))
            for n in ("early", "far", "behind"):
                sims[n].send("SLAVEUP", master, seq=11)
            self.assertIsNone(sims["early"].recv("SETTIME", timeout=1.0))
            # Its first round sets its time.
            st = sims["early"].recv("SETTIME", timeout=8)
            self.assertIsNotNone(st, master.trace()[-3000:])
            self.assertAlmostEqual(st.sec + st.usec / 1e6, host_time(master), delta=1.0)
            trace.wait(r"^readmsg: LOOP ")

            # A later SLAVEUP is answered at once with the time; its
            # acknowledgement means the next round only adjusts.
            sent = time.monotonic()
            sims["late"].send("SLAVEUP", master, seq=12)
            st = sims["late"].recv("SETTIME", timeout=5)
            self.assertIsNotNone(st)
            self.assertLess(time.monotonic() - sent, 5.0)   # not in a round 240 s away

            for s in sims.values():
                s.drain()
            text = run_round(sims["early"], master, trace)
            deltas, correction = round_results(text)
            self.assertEqual(set(deltas), set(offsets), text)
            for n, off in offsets.items():
                self.assertAlmostEqual(deltas[n], off, delta=50)
                # One correction each; a repetition (same seq) is acksend's
                # retry when an acknowledgement came late on a busy machine.
                got = list({m.seq: m for m in sims[n].collect(0.5)
                            if m.type in ("ADJTIME", "SETTIME")}.values())
                kinds = [m.type for m in got]
                why = "%s: %s\n%s" % (n, [(m.type, m.seq) for m in got], text)
                if abs(correction - deltas[n]) >= 10000:
                    self.assertEqual(kinds, ["SETTIME"], why)
                    continue
                self.assertEqual(kinds, ["ADJTIME"], why)
                adj = next(m for m in got if m.type == "ADJTIME")
                self.assertEqual((signed(adj.sec), signed(adj.usec)), roundms(correction - deltas[n]), n)
                self.assertEqual(adj.name, "master")

            # A slave that stops answering ICMP: measured with the full 3 s
            # once, then with 500 ms, and removed in its third failed round.
            hosts["late"].icmp(False)
            sims["late"].drain()
            trials = []
            for _ in range(3):
                text = run_round(sims["early"], master, trace)
                trials += [int(t) for t in re.findall(r"^measure: late failed after (\d+) trials$", text, re.M)]
            self.assertEqual(trials, [10, 5, 5])
            self.assertIn("purging late for not answering ICMP\nremove late\n", text)
            self.assertEqual([m.type for m in sims["late"].collect(0.2) if m.type in ("ADJTIME", "SETTIME")], [])
            self.assertIn("measure: late did not respond", master.syslog())
            text = run_round(sims["early"], master, trace)
            self.assertNotIn("late", round_results(text)[0])
            self.assertNotIn("measure: late", text)


if __name__ == "__main__":
    unittest.main()
