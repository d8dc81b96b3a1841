"""One clock, or two, stepped far off between rounds, on networks of 3, 4
and 7 hosts at the daemon's own cadence: the master's next round sets the
stepped clocks back, and every other clock stays where it is in the same
network without the steps, within what the drifts allow: a clock fewer
in the median moves it within the majority's spread.  A step by whole days is the exception: the
timestamps of the measurement count milliseconds since midnight, so the
master sees such a clock in step and leaves it a day off."""

import unittest

from sim import NS, Scenario, span_ns

ROUND = 240
STEP_AT = 3600 + 100      # between two of the master's rounds (it leads from about 6 s)
GRAIN_MS = 5              # the measurement's milliseconds and the 5 ms steps of corrections

# hosts on the network (the master included), and the steps of its slaves
CASES = [
    (3, {"s0": "1h"}),
    (4, {"s2": "1h"}),
    (7, {"s3": "1h"}),
    (3, {"s1": "-1d"}),
    (4, {"s0": "-1d"}),
    (7, {"s5": "-1d"}),
    (7, {"s1": "1h", "s4": "1h"}),
    (7, {"s0": "-1d", "s5": "1h"}),
]


def run(hosts, steps):
    s = Scenario(duration="2h", seed=hosts, sample_rounds="top")
    lan = s.network("lan", "10.8.0.0/24", delay="300us", jitter="200us")
    top = s.host("top", lan, drift=4)
    slaves = [s.host("s%d" % i, lan, offset="%dms" % (7 * i - 10), drift=5 * i - 10)
              for i in range(hosts - 1)]
    s.at(0, "start", top, "-M")
    s.at("30s~10s", "start", slaves)
    for name, step in steps.items():
        s.at(STEP_AT, "step", name, step)
    return s.run()


def whole_days(step):
    return span_ns(step) % (86400 * NS) == 0


class Stepped(unittest.TestCase):
    def test_stepped_clocks_are_set_back_and_move_no_other(self):
        for hosts, steps in CASES:
            with self.subTest(hosts=hosts, steps=steps):
                unstepped = run(hosts, {})
                r = run(hosts, steps)
                astray = [n for n, step in steps.items() if whole_days(step)]
                r.check(settle_s=1200, astray=astray)
                rounds = sorted({x[0] for x in r.samples if x[6] == "round" and x[0] > STEP_AT})
                # The first round after the step measures and sets the
                # stepped clocks; by the next one they are back.
                back = r.at(rounds[1], why="round")
                for name, step in steps.items():
                    expected = span_ns(step) / 10**6 if whole_days(step) else 0
                    self.assertAlmostEqual(back[name][2], expected, delta=50, msg=name)
                self.assertFalse([l for l in r.syslog("top") if "too large to adjust" in l])
                same = {(x[0], x[1]): x[2] + x[7] for x in unstepped.samples if x[6] == "every"}
                drifts = r.drifts().values()
                allowed = 2 * ROUND * (max(drifts) - min(drifts)) / 1000 + GRAIN_MS
                for x in r.samples:
                    # Through the rounds that see the stepped clocks; later on
                    # the two networks keep time each its own way.
                    if x[6] != "every" or x[1] in steps or not STEP_AT < x[0] <= rounds[2]:
                        continue
                    moved = x[2] + x[7] - same[(x[0], x[1])]
                    self.assertLess(abs(moved), allowed, "%s at %.0f s" % (x[1], x[0]))


if __name__ == "__main__":
    unittest.main()
