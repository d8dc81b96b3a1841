"""Trees of networks at the daemon's own cadence, in simulated time: five
networks chained by submasters, an operator's date change climbing the tree
and coming back down, and a loop of three submasters broken by its probe."""

import re
import unittest

from sim import Scenario

SAMPLE = 60


def chain(s, levels=5, leaves=2):
    """top masters n0; sub<i> is slave on n<i-1> and master of n<i>; each
    network has plain slaves as leaves."""
    nets = [s.network("n%d" % i, "10.2.%d.0/24" % i, delay="300us", jitter="200us")
            for i in range(levels)]
    top = s.host("top", nets[0], drift=3)
    subs = [s.host("sub%d" % i, nets[i - 1], nets[i], drift=5 * i - 7, offset="%dms" % (20 * i))
            for i in range(1, levels)]
    leafs = [s.host("leaf%d%d" % (i, k), nets[i], drift=(i * 3 + k * 7) % 20 - 10,
                    offset="%dms" % (-30 * k + i)) for i in range(levels) for k in range(leaves)]
    s.at(0, "start", top, "-M")
    for i, h in enumerate(subs):
        s.at(30 * (i + 1), "start", h, "-M")
    s.at("200s~20s", "start", leafs)
    return top, subs, leafs


class Chain(unittest.TestCase):
    def test_five_networks_one_master_each_corrected_down_the_tree(self):
        s = Scenario(duration="6h", seed=1, sample_rounds="top")
        top, subs, leafs = chain(s)
        r = s.run()
        r.check()
        end = 6 * 3600
        self.assertEqual([r.masters_at("n%d" % i, end) for i in range(5)],
                         [["top"], ["sub1"], ["sub2"], ["sub3"], ["sub4"]])
        last = r.at(end)
        for i, h in enumerate(subs, 1):
            self.assertEqual(last[h.name][3:6:2], ("top" if i == 1 else "sub%d" % (i - 1), "submaster"))
        for h in leafs:
            self.assertEqual(last[h.name][3], "top" if h.name[4] == "0" else "sub" + h.name[4])
        # Offsets from the top master, sampled as each of its rounds begins,
        # stay within what the drifts allow over the five levels.
        starts = sorted({x[0] for x in r.samples if x[6] == "round" and x[0] > 3600})
        worst = max(abs(row[2] - r.at(t, "round")["top"][2])
                    for t in starts for row in r.at(t, "round").values())
        self.assertLess(worst, 50)

    def test_an_operators_date_change_climbs_to_the_top_and_comes_down(self):
        s = Scenario(duration="2h", seed=2)
        top, subs, leafs = chain(s)
        s.date_change("1h", "leaf41", "+20")
        r = s.run()
        r.check()
        done = r.events_of("done", "leaf41")[0][3]
        self.assertIn("exit 0", done)
        self.assertIn("leaf41: date change acknowledged", done)
        # Hop by hop up: each forwarded the request of the one below.
        for host, requester in [("leaf41", "leaf41"), ("sub4", "leaf41"), ("sub3", "sub4"),
                                ("sub2", "sub3"), ("sub1", "sub2")]:
            self.assertEqual(r.syslog_count(host, r"^forwarding date change by %s to " % requester),
                             1, host)
        self.assertEqual(r.syslog_count("top", r"^date changed by sub1 from "), 1)
        # And down: every clock stepped 20 s, each with its two wtmp records.
        before, after = r.at(3600 - SAMPLE), r.at(3600 + 10 * SAMPLE)
        for h in r.hosts():
            self.assertAlmostEqual(after[h][2] - before[h][2], 20000, delta=100, msg=h)
            self.assertEqual([w[3] for w in r.wtmp(h)], ["|", "}"], h)
            self.assertLess(abs(after[h][4] or 0), 25, h)


class Loop(unittest.TestCase):
    def test_a_loop_of_three_submasters_is_broken(self):
        """a masters x and y, b is a's submaster for z, c slave of b on z;
        c, cut off from a on x, takes x over.  Once the cut heals, a gives x
        up to c: time runs a -> b -> c -> a.  a's own probe comes back to it
        on x three hops later, a makes c quit x and wins x back."""
        for seed in (1, 2):
            s = Scenario(duration="3h", seed=seed)
            x = s.network("x", "10.3.1.0/24", delay="300us")
            y = s.network("y", "10.3.2.0/24", delay="300us")
            z = s.network("z", "10.3.3.0/24", delay="300us")
            a, b, c = s.host("a", x, y), s.host("b", y, z), s.host("c", z, x)
            s.at(0, "start", a, "-M", "-t")
            s.at(30, "start", b, "-M", "-t")
            s.at(50, "partition", "cut", [a], [c])
            s.at(60, "start", c, "-M", "-t")
            s.at("1h", "heal", "cut")
            r = s.run()
            r.check()
            self.assertEqual(r.masters_at("x", 3599), ["a", "c"])
            self.assertEqual(r.syslog(a), ["This machine is master", "submaster to c",
                                           "This machine is a candidate time master",
                                           "This machine is master"])
            r.assert_traced(a, r"LOOP 1 \d+ +#8 10\.3\.1\.\d+ +a$")
            self.assertEqual([r.masters_at(n, 3 * 3600) for n in "xyz"], [["a"], ["a"], ["b"]])
            self.assertEqual(r.at(3 * 3600)["c"][3:6:2], ("b", "slave"))


if __name__ == "__main__":
    unittest.main()
