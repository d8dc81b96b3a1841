"""Elections at the daemon's own cadence, in simulated time: a master
killed and the slaves' election timers running out, every master-capable
host started at once, and a partition of an hour healed."""

import unittest

from sim import Scenario

DELAY2_MAX = 900   # the longest election timer, s
ROUND = 240
SAMPLE = 60


def lan_of(s, n_capable, n_plain, seed_offsets=True):
    lan = s.network("lan", "10.1.0.0/24", delay="300us", jitter="200us")
    capable = [s.host("m%d" % i, lan, offset="%dms" % (37 * i - 60), drift=7 * i - 10)
               for i in range(n_capable)]
    plain = [s.host("s%d" % i, lan, offset="%dms" % (-23 * i + 40), drift=-5 * i + 12)
             for i in range(n_plain)]
    return lan, capable, plain


def first_master_after(r, network, t):
    """(time, masters) of the first sample after t with a master."""
    for when, net, names in r.roles:
        if net == network and when > t and names:
            return when, names
    return None, []


class MasterKilled(unittest.TestCase):
    def test_slaves_elect_one_new_master_when_their_timers_run_out(self):
        for seed in (1, 2, 3):
            s = Scenario(duration="3h", seed=seed)
            _, capable, plain = lan_of(s, 4, 3)
            s.at(0, "start", capable[0], "-M")
            s.at("30s~10s", "start", capable[1:], "-M")
            s.at("30s~10s", "start", plain)
            s.at("1h", "kill", capable[0])
            r = s.run()
            r.check(allowed_errors=[r"^measure: m0 did not respond$"])
            self.assertEqual(r.masters_at("lan", 3599), ["m0"])
            when, names = first_master_after(r, "lan", 3600)
            self.assertIsNotNone(when, "seed %d: no master after the kill" % seed)
            self.assertEqual(len(names), 1)
            self.assertIn(names[0], ["m1", "m2", "m3"])
            # The last correction came at most one round before the kill; the
            # timer runs out at most delay2 (plus 3 s) after it, and the
            # election takes 3 s more.
            self.assertLessEqual(when - 3600, DELAY2_MAX + 6 + SAMPLE, "seed %d" % seed)
            self.assertGreaterEqual(when - 3600, 360 - ROUND - SAMPLE)
            self.assertEqual(r.syslog_count(names[0], r"^This machine is master$"), 1)
            for h in ["m1", "m2", "m3", "s0", "s1", "s2"]:
                if h != names[0]:
                    self.assertEqual(r.at(3 * 3600)[h][3], names[0], "seed %d: %s" % (seed, h))


if __name__ == "__main__":
    unittest.main()
