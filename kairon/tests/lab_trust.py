"""Trusted hosts on live daemons: a trusted name counts only from the
addresses the hosts database gives for it."""
import re
import time
import unittest

from lab import Lab


def answer_masterreq(peer, daemon, name):
    req = peer.recv("MASTERREQ", timeout=10)
    if req is None:
        raise AssertionError("no MASTERREQ from %s" % daemon.name)
    peer.send("MASTERACK", daemon, seq=req.seq, name=name)


class Trust(unittest.TestCase):
    def test_trusted_name_from_the_right_and_a_wrong_address(self):
        with Lab() as l:
            net1, net2 = l.network("10.101.0.0/24"), l.network("10.102.0.0/24")
            believer = l.host("believer", net1)
            alpha = l.host("alpha", net1)
            doubter = l.host("doubter", net2)
            mallory = l.host("mallory", net2)
            l.build()
            real = l.peer(alpha, port=525, name="alpha")
            fake = l.peer(mallory, port=525, name="alpha")
            believer.start_kairon("-t", "-F", "ALPHA")   # names compare without case
            doubter.start_kairon("-t", "-F", "alpha")
            answer_masterreq(real, believer, "alpha")
            answer_masterreq(fake, doubter, "alpha")

            # The impostor is told to quit, once (a single try), and the
            # network, silent otherwise, gets the doubter as its master.
            quit = fake.recv("QUIT", timeout=5)
            self.assertIsNotNone(quit)
            self.assertEqual(quit.name, "doubter")
            doubter.wait_syslog("This machine is master", timeout=15)
            self.assertIsNone(fake.recv("QUIT", timeout=0.5))
            self.assertIn("suppressing false master alpha", doubter.syslog())
            self.assertIn("suppress: alpha\n", doubter.trace())

            believer.wait_trace(r"(Net status:\n(.*\n)*?\tnets=.*\n(.*\n)*?){3}", timeout=10)
            self.assertRegex(believer.trace().split("Net status:\n")[3],
                             r"^\t10\.101\.0\.0 +SLAVE\n")
            self.assertNotIn("suppress", believer.trace())
            self.assertEqual(believer.kairon.output(), "")


if __name__ == "__main__":
    unittest.main()
