"""Tracing switched on and off at a running master: a long round looks for
TRACEON about once a second; between rounds the loop starts and ends the
trace itself."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import lab  # noqa: E402
from lab import Lab  # noqa: E402
from masterlab import Sim  # noqa: E402


class MasterTrace(unittest.TestCase):
    def test_trace_on_and_off(self):
        with Lab() as lb:
            net = lb.network("10.1.0.0/24")
            master = lb.host("master", net)
            quiet = lb.host("quiet", net)
            chatty = lb.host("chatty", net)
            sims = {h.name: Sim(h) for h in (quiet, chatty)}
            d = master.start_kairon("-M")
            master.wait_syslog(r"^This machine is master$", timeout=40)
            for name in ("quiet", "chatty"):   # quiet first: it is measured first
                sims[name].send("SLAVEUP", master, seq=1)
                time.sleep(0.2)
            self.assertIsNotNone(sims["chatty"].recv("LOOP", timeout=10))   # the first round
            self.assertEqual(master.trace(), "")

            # A round held up 3 s by a host that does not answer ICMP.
            quiet.icmp(False)
            ctl = sims["chatty"]
            ctl.send("TEST", master)
            time.sleep(0.5)
            seq = ctl.send("TRACEON", master)
            # Read, and so acknowledged, only once the measurement of quiet is over.
            self.assertIsNotNone(ctl.recv("ACK", seq=seq, timeout=6))
            text = master.wait_trace(r"^measurements finished at ", timeout=10).string
            started = text.index("Tracing started at ")
            self.assertLess(started, text.index("measured delta "))
            self.assertIn("host table: 2 entries at ", text[started:])
            self.assertNotIn("measure: quiet failed", text)   # it was measured before

            # Between rounds the loop ends and starts the trace.
            seq = ctl.send("TRACEOFF", master)
            self.assertIsNotNone(ctl.recv("ACK", seq=seq, timeout=2))
            master.wait_trace(r"^Tracing ended at ", timeout=5)
            seq = ctl.send("TRACEON", master)
            self.assertIsNotNone(ctl.recv("ACK", seq=seq, timeout=2))
            lab.wait_for(lambda: master.trace().startswith("Tracing started at "), 5, what="a new trace")
            self.assertTrue(d.running())


if __name__ == "__main__":
    unittest.main()
