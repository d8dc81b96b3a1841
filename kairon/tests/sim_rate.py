"""-R at the daemon's own cadence: what does not count as drift.  A slave
that has learned its clock's rate keeps it through a correction too large
for drift, a time setting and a new master, each of which starts a new
baseline; a slave that becomes master keeps its rate too.  Each such line
of the trace carries the rate learned before, until the new baseline.  A
frequency saved at the bound, wrongly, is learned again.  (The lab's
lab_rate checks the same daemon's frequency, state file and log lines on
the real clock calls.)"""

import os
import re
import tempfile
import unittest

from sim import Scenario

RATE_LINE = re.compile(r"^rate: (?:(-?\d+) ms from ([^,]+), ([^;]+); rate ([-+]\d+\.\d+) ppm "
                       r"|baseline dropped: (.+)$)", re.M)


def rate_lines(trace):
    """(verdict or 'dropped: why', rate ppm or None) of each rate line."""
    out = []
    for m in RATE_LINE.finditer(trace):
        if m.group(5):
            out.append(("dropped: " + m.group(5), None))
        else:
            out.append((m.group(3), float(m.group(4))))
    return out


class NotDrift(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        s = Scenario(duration="9h", seed=3)
        lan = s.network("lan", "10.9.0.0/24", delay="300us", jitter="100us")
        top = s.host("top", lan)
        slave = s.host("slave", lan, drift=60, slew="instant")
        sub = s.host("sub", lan, drift=-40)
        others = [s.host("o%d" % i, lan, drift=d) for i, d in enumerate((10, -10))]
        s.at(0, "start", top, "-M", "-R")
        s.at("30s~10s", "start", slave, "-R", "-t")
        s.at("30s~10s", "start", sub, "-M", "-R", "-t")
        s.at("30s~10s", "start", others, "-R")
        s.at(3 * 3600 + 100, "step", slave, "3s")      # corrected by 3000 ms: too large for drift
        s.at(5 * 3600 + 100, "step", slave, "30s")     # set: a time setting
        s.at("7h", "kill", top)                          # sub takes over
        cls.r = s.run()
        cls.r.check(settle_s=1800, allowed_errors=[r"^measure: top did not respond$"])

    def assertKeptThrough(self, lines, first, then):
        """From the line `first` on, up to the first new baseline after it,
        every rate line carries the rate learned before."""
        verdicts = [v for v, _ in lines]
        self.assertIn(first, verdicts)
        i = verdicts.index(first)
        before = [r for _, r in lines[:i] if r is not None][-1]
        j = verdicts.index(then, i + 1)
        self.assertEqual({r for _, r in lines[i:j + 1] if r is not None}, {before},
                         lines[i - 1:j + 1])
        return before

    def test_a_learned_rate_outlives_what_is_not_drift(self):
        lines = rate_lines(self.r.trace("slave"))
        # Learned first: the clock runs 60 ppm fast against the master's.
        learned = [r for v, r in lines if v == "counted"]
        self.assertAlmostEqual(learned[len(learned) // 4], 60, delta=3)
        self.assertKeptThrough(lines, "too large for drift", "first of a baseline")
        self.assertKeptThrough(lines, "dropped: time set", "first of a baseline")
        # When the master is gone, the slave's election timer runs out
        # before sub takes over: a role change, then a new master.
        self.assertKeptThrough(lines, "dropped: role change", "first of a baseline")
        self.r.assert_traced("slave", r"^rate: -?\d+ ms from sub, first of a baseline; ")
        self.assertEqual(self.r.syslog_count("slave", r"^date changed by top from "), 1)

    def test_a_slave_that_becomes_master_keeps_its_rate(self):
        lines = rate_lines(self.r.trace("sub"))
        self.assertEqual(self.r.masters_at("lan", 9 * 3600), ["sub"])
        kept = self.assertKeptThrough(lines, "dropped: role change", "first of a baseline")
        self.assertAlmostEqual(kept, -40, delta=3)
        self.r.assert_traced("sub", r"^rate: -?\d+ ms from this network, first of a baseline; ")


class PinnedAtTheBound(unittest.TestCase):
    """A slave whose saved frequency is +500 ppm, the bound, while its
    clock runs 96 ppm fast: the two outrun the kernel's slew of 500 us a
    second, so its corrections grow by tens of ms a round.  They are no
    sign that the readings are not drift: the rate is learned again and the
    clock comes back to its master."""

    @classmethod
    def setUpClass(cls):
        s = Scenario(duration="3h", seed=5)
        lan = s.network("lan", "10.9.0.0/24", delay="300us", jitter="100us")
        top = s.host("top", lan)
        slave = s.host("slave", lan, drift=96)
        others = [s.host("o%d" % i, lan) for i in range(2)]  # hold the median
        saved = tempfile.NamedTemporaryFile("w", dir=os.environ.get("LAB_TMPDIR"), delete=False)
        saved.write("+500.000\n")
        saved.close()
        cls.addClassCleanup(os.unlink, saved.name)
        s.at(0, "start", top, "-M")
        s.at(0, "start", others)
        s.at(1, "run", slave, "/bin/mkdir", "-p", "/var/lib/kairon")
        s.at(2, "run", slave, "/bin/cp", saved.name, "/var/lib/kairon/rate")
        s.at(30, "start", slave, "-R", "-t")
        cls.r = s.run()

    def test_the_rate_is_learned_again(self):
        self.r.assert_traced("slave", r"^rate: frequency \+500\.000 ppm from ")
        lines = rate_lines(self.r.trace("slave"))
        learned = [r for v, r in lines if v == "counted"]
        self.assertTrue(learned, lines)
        self.assertAlmostEqual(learned[-1], 96, delta=2, msg=lines)

    def test_the_clock_comes_back(self):
        late = [abs(x[2]) for x in self.r.series("slave") if x[0] >= 2 * 3600]
        self.assertTrue(late)
        self.assertLess(max(late), 5)


if __name__ == "__main__":
    unittest.main()
