"""The timestamp exchange of keyed hosts at the daemon's own cadence: with
keys and -R over drifts of +-100 ppm, a master measures its keyed slaves in
microseconds (with the kernel's receive time stamps the simulator gives)
and corrects them in microseconds; they stay within a millisecond of it,
down through a submaster.  An unkeyed slave, let in with -U, is still
measured by ICMP and corrected in 5 ms steps."""

import os
import re
import tempfile
import unittest

import keyedlab as kl
from sim import Scenario

EXCHANGED = re.compile(r"^exchanged delta (-?\d+) us, delay (\d+) us, (\d+) trials to \S+ +(\S+)$",
                       re.M)
MEASURED = re.compile(r"^measured delta +(-?\d+), \d+ trials to \S+ +(\S+)$", re.M)


class Exchange(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        fd, cls.keys = tempfile.mkstemp(prefix="kairon-keys-", dir=os.environ.get("LAB_TMPDIR"))
        os.close(fd)
        kl.write_keyfile(cls.keys, kl.KEY1)
        s = Scenario(duration="5h", seed=23, sample_rounds="top")
        lan = s.network("lan", "10.6.0.0/24", delay="300us", jitter="200us")
        far = s.network("far", "10.7.0.0/24", delay="1ms", jitter="500us")
        top = s.host("top", lan, drift=-100)
        sub = s.host("sub", lan, far, offset="40ms", drift=100)
        keyed = [s.host("k%d" % i, lan if i < 3 else far, offset="%dms" % (150 * i - 300),
                        drift=(-90, 80, 30, -60, 95)[i]) for i in range(5)]
        plain = s.host("plain", lan, offset="-20ms", drift=40)
        s.at(0, "start", top, "-M", "-R", "-t", "-K", cls.keys, "-U")
        s.at("10s", "start", sub, "-M", "-R", "-t", "-K", cls.keys)
        for i, h in enumerate(keyed):
            s.at("%ds" % (20 + i), "start", h, "-R", "-K", cls.keys)
        s.at("30s", "start", plain, "-R")
        cls.r = s.run()

    @classmethod
    def tearDownClass(cls):
        os.unlink(cls.keys)

    def test_keyed_hosts_agree_within_a_millisecond(self):
        self.r.check(settle_s=3600, bound_ms=1.0, astray=("plain",),
                     allowed_errors=[r"^measure: \S+ did not respond$"])
        worst = max(abs(s[4] + s[7]) for s in self.r.samples
                    if s[0] >= 3600 and s[1] != "plain" and s[4] is not None)
        self.assertLess(worst, 1.0)

    def test_keyed_slaves_are_measured_by_the_exchange(self):
        names = {m.group(4) for m in EXCHANGED.finditer(self.r.trace("top"))}
        self.assertEqual(names, {"sub", "k0", "k1", "k2"})
        names = {m.group(4) for m in EXCHANGED.finditer(self.r.trace("sub"))}
        self.assertEqual(names, {"k3", "k4"})
        # The kernel's stamps take the daemon's own waits out of the delay:
        # what is left is the two one-way delays and their jitter.
        delays = [int(m.group(2)) for m in EXCHANGED.finditer(self.r.trace("sub"))]
        self.assertLess(min(delays), 2000 + 1000)

    def test_the_unkeyed_slave_is_measured_by_icmp(self):
        icmp = {m.group(2) for m in MEASURED.finditer(self.r.trace("top"))}
        self.assertEqual(icmp, {"plain"})
        self.assertFalse([m for m in EXCHANGED.finditer(self.r.trace("top"))
                          if m.group(4) == "plain"])
        # and it stays with the network as designed (5 ms steps, ms readings).
        worst = max(abs(s[4] + s[7]) for s in self.r.series("plain")
                    if s[0] >= 3600 and s[4] is not None)
        self.assertLess(worst, 25)


class LostTrials(unittest.TestCase):
    def test_lost_replies_do_not_hold_up_the_exchange(self):
        """A trial whose reply is lost costs its own wait of 100 ms, not one
        for every trial after it: the next trial goes as soon as the last
        one is answered; and once all ten are out, the exchange ends with
        the replies in hand instead of waiting out its 3 s for the lost
        ones.  The same run again with the slave's first replies of a round
        lost: its correction leaves that much later, 100 ms a lost trial
        (it was 0.8 s for three lost, and 3 s for six, which left four
        replies after ten trials)."""
        fd, keys = tempfile.mkstemp(prefix="kairon-keys-", dir=os.environ.get("LAB_TMPDIR"))
        os.close(fd)
        self.addCleanup(os.unlink, keys)
        kl.write_keyfile(keys, kl.KEY1)

        def run(lost=None):
            s = Scenario(duration="10m", seed=3, start_jitter=0)
            lan = s.network("lan", "10.6.0.0/24", delay="300us")
            top = s.host("top", lan)
            k = s.host("k", lan, drift=50)
            s.at(0, "start", top, "-M", "-t", "-K", keys)
            s.at(20, "start", k, "-K", keys)
            if lost:
                s.at("%.6fs" % lost[0], "rule", "lost", "from", "k", "to", "top", "loss", "100%")
                s.at("%.6fs" % lost[1], "clear", "lost")
            r = s.run()
            # When the correction of the round before 9 minutes was sent.
            last = r.at(540)["k"]
            return r, last[0] - last[8]

        first, sent = run()
        self.assertRegex(first.trace("top"), EXCHANGED)
        # The round began a few milliseconds before: five trials of 0.6 ms.
        began = sent - 0.005
        for lost, trials in ((3, 8), (6, 10)):
            with self.subTest(lost=lost):
                again, resent = run((began - 1, began + 0.1 * lost - 0.05))
                self.assertEqual(again.syslog_count("top", "no reply|did not respond"), 0)
                self.assertIn(", %d trials to " % trials,
                              [m.group(0) for m in EXCHANGED.finditer(again.trace("top"))][-1])
                self.assertAlmostEqual(resent - sent, 0.1 * lost, delta=0.01)


if __name__ == "__main__":
    unittest.main()
