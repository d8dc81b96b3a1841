"""QUIT on a mastered network: an untrusted sender is suppressed once and
heeded the second time; a trusted one is heeded at once.  Heeding drops the
network's hosts and restarts role selection."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from lab import Lab  # noqa: E402
from masterlab import Sim, run_round, start_master  # noqa: E402


def net_status(text, net="10.1.0.0"):
    """The statuses of net in the net status blocks of a trace, in order."""
    return re.findall(r"^\t%s +(\S+)$" % re.escape(net), text, re.M)


class MasterQuit(unittest.TestCase):
    def test_quit(self):
        with Lab() as lab:
            net = lab.network("10.1.0.0/24")
            master = lab.host("master", net)
            boss = lab.host("boss", net)
            slavehost = lab.host("slave", net)
            slave = Sim(slavehost)
            meddler = Sim(slavehost, name="meddler", port=526)
            bossim = Sim(boss)
            trust = ("-F", "master", "boss")

            d, trace = start_master(master, *trust)
            self.assertIsNotNone(slave.recv("MASTERUP", timeout=10))
            slave.send("SLAVEUP", master, seq=1)
            trace.wait(r"^readmsg: LOOP ")

            # Untrusted, once: acknowledged, the sender is suppressed, and the
            # host stays master.
            trace.set_mark()
            seq = meddler.send("QUIT", master, seq=71)
            self.assertIsNotNone(meddler.recv("ACK", seq=seq, timeout=3))
            self.assertIsNotNone(meddler.recv("QUIT", timeout=3))
            master.wait_syslog(r"^untrusted meddler told us QUIT$")
            master.wait_syslog(r"^suppressing false master meddler$")
            slave.drain()
            text = run_round(slave, master, trace)
            self.assertIn("measured delta", text)
            self.assertIsNotNone(slave.correction(timeout=1))

            # Untrusted, twice: the network is given up and its hosts removed.
            trace.set_mark()
            seq = meddler.send("QUIT", master, seq=72)
            self.assertIsNotNone(meddler.recv("ACK", seq=seq, timeout=3))
            master.wait_syslog(r"^untrusted meddler told us QUIT twice$")
            trace.wait(r"^remove slave$")
            trace.wait(r"^\t10\.1\.0\.0 +NOMASTER$")
            self.assertEqual(net_status(trace.since())[0], "NOMASTER")
            self.assertEqual(master.syslog().count("This machine is master"), 1)
            d.stop()

            # Trusted: the network becomes the host's slave network at once.
            d, trace = start_master(master, *trust)
            self.assertIsNotNone(slave.recv("MASTERUP", timeout=10))
            slave.send("SLAVEUP", master, seq=2)
            trace.wait(r"^readmsg: LOOP ")
            trace.set_mark()
            seq = bossim.send("QUIT", master, seq=73)
            self.assertIsNotNone(bossim.recv("ACK", seq=seq, timeout=3))
            trace.wait(r"^remove slave$")
            trace.wait(r"^\t10\.1\.0\.0 +SLAVE$")
            self.assertEqual(net_status(trace.since())[0], "SLAVE")
            self.assertIsNone(bossim.recv("QUIT", timeout=0.5))
            self.assertFalse([t for t in master.syslog() if "told us QUIT" in t and "boss" in t])


if __name__ == "__main__":
    unittest.main()
