"""Keyed hosts (-K) at the daemon's own cadence: a network under a submaster
keeps its clocks together for hours with every message signed, a date
change asked with the key travels up and is carried out, one asked without
it is refused where it was asked and moves nothing."""

import os
import tempfile
import unittest

import keyedlab as kl
from sim import Scenario


class Keyed(unittest.TestCase):
    def setUp(self):
        fd, self.keys = tempfile.mkstemp(prefix="kairon-keys-", dir=os.environ.get("LAB_TMPDIR"))
        os.close(fd)
        kl.write_keyfile(self.keys, kl.KEY1)

    def tearDown(self):
        os.unlink(self.keys)

    def test_signed_network_and_date_changes(self):
        s = Scenario(duration="4h", seed=11, sample_rounds="top")
        lan = s.network("lan", "10.4.0.0/24", delay="300us", jitter="200us")
        far = s.network("far", "10.5.0.0/24", delay="1ms", jitter="500us")
        top = s.host("top", lan)
        sub = s.host("sub", lan, far, offset="40ms", drift=10)
        slaves = [s.host("s%d" % i, lan if i < 2 else far, offset="%dms" % (200 * i - 300),
                         drift=12 * i - 20) for i in range(4)]
        s.at(0, "start", top, "-M", "-K", self.keys)
        s.at("10s", "start", sub, "-M", "-R", "-K", self.keys)
        for i, h in enumerate(slaves):
            s.at("%ds" % (20 + i), "start", h, "-R", "-K", self.keys)
        s.at("2h", "run", slaves[3], "kaironctl", "date", "+30")
        s.date_change("130m", slaves[3], "+30", options=("-K", self.keys))
        r = s.run()
        r.check(settle_s=1500)
        # The unsigned request: refused at the host asked, and nothing moved.
        self.assertIn("refused: the host takes only signed requests", r.output("s3", 1))
        self.assertTrue([t for t in r.syslog("s3")
                         if t.startswith("rejected 1 datagram (1 unsigned); last: unsigned SETDATE")])
        dated = [t for t in r.syslog("top") if t.startswith("date changed by")]
        self.assertEqual(len(dated), 1, r.syslog("top"))
        self.assertIn("date change acknowledged", r.output("s3", 2))
        for h in ["top", "sub"] + ["s%d" % i for i in range(4)]:
            self.assertFalse([t for t in r.syslog(h) if "bad MAC" in t or "replayed" in t], h)


if __name__ == "__main__":
    unittest.main()
