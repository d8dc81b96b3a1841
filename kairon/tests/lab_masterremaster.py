"""A master that gave a network up stays master of its other network, and
takes the lost one back in a later look for networks to master."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from lab import Lab  # noqa: E402
from masterlab import Sim, Trace, run_round, start_master  # noqa: E402

LOOK = r"^Looking for nets to re-master$"


class MasterRemaster(unittest.TestCase):
    def test_remaster(self):
        with Lab() as lab:
            net1 = lab.network("10.1.0.0/24")
            net2 = lab.network("10.2.0.0/24")
            master = lab.host("master", net1, net2)
            meddler = Sim(lab.host("meddler", net1))
            watcher = Sim(lab.host("watcher", net2), mode=None)
            _, trace = start_master(master, "-F", "master")
            self.assertIsNotNone(meddler.recv("MASTERUP", timeout=10))

            # Two untrusted QUITs: net1 is given up; the host stays master of
            # net2 and comes back to the master loop, as one that resigned.
            restart = Trace(master)
            s = meddler.send("QUIT", master, seq=1)
            self.assertIsNotNone(meddler.recv("ACK", seq=s, timeout=3))
            self.assertIsNotNone(meddler.recv("QUIT", timeout=3))   # suppressed
            restart.set_mark()
            watcher.drain()
            meddler.drain()
            s = meddler.send("QUIT", master, seq=2)
            self.assertIsNotNone(meddler.recv("ACK", seq=s, timeout=3))
            master.wait_syslog(r"^untrusted meddler told us QUIT twice$")
            restart.wait(r"^This machine is master$")
            self.assertIsNotNone(watcher.recv("MASTERUP", timeout=3))

            # Its first round (3 s on) does not look for networks to master.
            self.assertIsNotNone(watcher.recv("LOOP", timeout=8))
            self.assertEqual(restart.count(LOOK), 0)
            self.assertEqual(meddler.collect(0, "MASTERUP"), [])

            # TSP_TEST asks for a round with the look: net1 has no master, so
            # the host takes it back and announces itself there.
            text = run_round(meddler, master, trace)
            self.assertTrue(re.search(LOOK, text, re.M), text)
            self.assertIsNotNone(meddler.recv("MASTERUP", timeout=3))
            self.assertEqual(re.findall(r"^\t10\.1\.0\.0 +(\S+)$", text, re.M)[-1], "MASTER")

            # The second QUIT's mark has only gone down by one in that look:
            # one more untrusted QUIT counts as the second.
            s = meddler.send("QUIT", master, seq=3)
            self.assertIsNotNone(meddler.recv("ACK", seq=s, timeout=3))
            # Syslog lines arrive a moment after the daemon logs them.
            master.wait_syslog(r"^untrusted meddler told us QUIT twice$", count=2)


if __name__ == "__main__":
    unittest.main()
