"""Rounds at the daemon's own cadence, in simulated time: a round every four
minutes keeps drifting clocks together, also with 20% of the packets lost
for a whole day; clocks seconds apart meet in two rounds, kernel slews
shrink every offset steadily, a host started before the master is
corrected by the master's first round, and with -R the clocks learn their
rates."""

import os
import re
import unittest

from sim import Scenario

ROUND = 240


def network(s, loss=None, slaves=5):
    lan = s.network("lan", "10.4.0.0/24", delay="300us", jitter="200us", loss=loss)
    top = s.host("top", lan)
    hosts = [s.host("s%d" % i, lan, offset="%dms" % (300 * i - 600), drift=8 * i - 16)
             for i in range(slaves)]
    s.at(0, "start", top, "-M")
    s.at("30s~10s", "start", hosts)
    return top, hosts


class Rounds(unittest.TestCase):
    def test_a_round_every_four_minutes_keeps_the_drifting_clocks_together(self):
        s = Scenario(duration="6h", seed=1, sample_rounds="top")
        network(s)
        r = s.run()
        # The clocks start up to 600 ms apart: slewing that at 500 us/s
        # takes 20 minutes.
        r.check(settle_s=1500)
        rounds = [e[0] for e in r.events_of("round", "top")]
        gaps = [b - a for a, b in zip(rounds, rounds[1:])]
        self.assertGreater(len(rounds), 6 * 3600 // ROUND - 3)
        # 240 s of the master's clock from one round's start to the next.
        self.assertTrue(all(abs(g - ROUND) < 1.5 for g in gaps), gaps)
        self.assertEqual(r.syslog_count("top", "no reply|did not respond"), 0)
        for h in r.hosts():
            if h != "top":
                self.assertEqual(r.syslog(h), ["slave to top"])

    def test_twenty_percent_loss_over_a_day(self):
        s = Scenario(duration="24h", seed=1, sample_rounds="top")
        network(s, loss="20%")
        r = s.run()
        r.check(settle_s=1500, allowed_errors=[r"^measure: s\d did not respond$"])
        self.assertEqual(r.masters_at("lan", 24 * 3600), ["top"])
        # Losses cost measurements and corrections, and now and then a slave
        # its place in the table; it comes back when its election timer
        # runs out and it finds the master again.
        self.assertGreater(r.syslog_count("top", r"^no reply to time correction from "), 0)
        late = [abs(x[4]) for x in r.samples if x[6] == "round" and x[4] is not None
                and r.settled(x[0], 1500, x[1])]
        self.assertGreater(len(late), 1000)
        self.assertLess(sorted(late)[len(late) // 2], 10)

    def test_clocks_seconds_apart_meet_in_two_rounds(self):
        s = Scenario(duration="30m", seed=2, sample_rounds="top")
        lan = s.network("lan", "10.4.0.0/24", delay="300us", jitter="200us")
        top = s.host("top", lan, slew="instant")
        slaves = [s.host(n, lan, offset="%dms" % o, slew="instant")
                  for n, o in (("beta", 3000), ("gamma", 1200), ("delta", 2100), ("eps", 450))]
        s.at(0, "start", top, "-M")
        s.at("30s~10s", "start", slaves)
        r = s.run()
        r.check(settle_s=0)
        starts = sorted({x[0] for x in r.samples if x[6] == "round"})
        after_two = r.at(starts[2] + 1)
        for h in slaves:
            self.assertLess(abs(after_two[h.name][4]), 10, h.name)

    def test_kernel_slews_shrink_every_offset_steadily(self):
        s = Scenario(duration="30m", seed=3, sample_every="20s")
        lan = s.network("lan", "10.4.0.0/24", delay="300us", jitter="200us")
        top = s.host("top", lan)
        slaves = [s.host(n, lan, offset="%dms" % o)
                  for n, o in (("beta", 60), ("gamma", -70), ("delta", 90), ("eps", -45))]
        s.at(0, "start", top, "-M")
        s.at("30s~10s", "start", slaves)
        r = s.run()
        r.check(settle_s=0)
        for h in slaves:
            # From its setting on joining until it is within 5 ms of the
            # master, every sample is closer than the one before, and 90 ms
            # take at most 180 s at 500 us/s.
            series = [(x[0], abs(x[4])) for x in r.series(h) if x[4] is not None]
            moving = [d for t, d in series if d >= 5]
            self.assertGreater(len(moving), 2, h.name)
            self.assertTrue(all(b < a for a, b in zip(moving, moving[1:])), "%s: %s" % (h.name, moving))
            self.assertLessEqual(len(moving), 180 // 20 + 1, h.name)

    def test_a_host_started_before_the_master_is_corrected_at_once(self):
        s = Scenario(duration="10m", seed=4, start_jitter=0)
        lan = s.network("lan", "10.4.0.0/24", delay="300us")
        early = s.host("early", lan, offset="2s", slew="instant")
        boss = s.host("boss", lan, slew="instant")
        s.at(0, "start", early, "-t")
        s.at(60, "start", boss, "-M")
        s.at(75, "sample")
        r = s.run()
        r.check(settle_s=0)
        # Nobody answered: early runs the slave loop without a slave network.
        before = r.trace(early).split("slave to boss")[0]
        self.assertIn("Looking for nets to master", before)
        self.assertNotIn("\tnets=1 masters=0 slaves=1 ", before)
        self.assertEqual(set(r.syslog(early)), {"slave to boss"})
        # The master's first round, 3 s after it took over, corrects it.
        self.assertLess(abs(r.at(75, why="action")["early"][4]), 10)
        self.assertFalse([t for t in r.syslog(boss) if "no reply" in t])

    def test_with_rate_learning_drifting_clocks_stay_within_milliseconds(self):
        """-R: each host learns its clock's rate from the corrections and
        sets the frequency; without it, clocks 100 ppm apart are let go for
        a round at a time.  Ten slaves over +-50 ppm, and a master with six
        slaves over +-80 ppm."""
        for drifts in ([-50 + 100 * i / 9 for i in range(10)], [-80, -48, -16, 16, 48, 80]):
            largest = {}
            for args in ([], ["-R"]):
                with self.subTest(slaves=len(drifts), args=args):
                    largest[bool(args)] = self.learning(drifts, args)
            self.assertLess(largest[True], 3)
            self.assertGreater(largest[False], 10)

    def learning(self, drifts, args):
        """Runs 12 h; the largest offset from the master at a round after
        the first 4 h."""
        s = Scenario(duration="12h", seed=6, sample_rounds="top")
        lan = s.network("lan", "10.4.0.0/24", delay="200us", jitter="100us")
        top = s.host("top", lan)
        hosts = [s.host("h%d" % i, lan, drift="%.2f" % d, offset="%dms" % (3 * i))
                 for i, d in enumerate(drifts)]
        s.at(0, "start", top, "-M", *args)
        s.at("30s~5s", "start", hosts, *args)
        r = s.run()
        r.check(settle_s=3600)
        rates = {}
        for h in [top] + hosts:
            path = r.host_path(h, "lib", "kairon", "rate")
            if not args:
                self.assertFalse(os.path.exists(path), h.name)
                continue
            with open(path) as f:
                rates[h.name] = float(h.drift) + float(f.read())
            self.assertFalse([t for t in r.syslog(h) if t.startswith(
                ("adjtimex", "ignoring /var/lib", "cannot save"))], h.name)
        # The frequency set makes up for the host's drift against its
        # master: every clock then runs at the master's rate, its drift plus
        # what it learned of its network's.
        for name, rate in rates.items():
            self.assertAlmostEqual(rate, rates["top"], delta=1.0, msg=name)
        return max(abs(x[4]) for x in r.samples
                   if x[6] == "round" and x[4] is not None and x[0] > 4 * 3600)


class ResentSettime(unittest.TestCase):
    def test_a_resent_settime_sets_the_time_of_the_resend(self):
        """A slave joining a running master gets a TSP_SETTIME carrying the
        master's time.  When the first copy is lost, the acknowledged send
        repeats it 200 ms later with its time advanced by that wait: the
        slave is set to its master's time, not 200 ms behind it."""
        s = Scenario(duration="10m", seed=1, start_jitter=0)
        lan = s.network("lan", "10.4.0.0/24", delay="300us")
        top = s.host("top", lan, slew="instant")
        late = s.host("late", lan, offset="3s", slew="instant")
        s.at(0, "start", top, "-M", "-t")
        s.at(20, "start", late)
        # The slave asks at 20 s and has its answer 0.6 ms later; 300 ms on
        # it announces itself, and the SETTIME is on its way at once.
        s.at("20.2s", "rule", "drop", "from", "top", "to", "late", "loss", "100%")
        s.at("20.35s", "clear", "drop")
        s.at("22s", "sample")
        r = s.run()
        r.assert_traced("top", r"acksend: to late: SETTIME")
        self.assertLess(abs(r.at(22, why="action")["late"][4]), 10)


class LostSlaveup(unittest.TestCase):
    def test_a_lost_slaveup_waits_for_the_slaves_election_timer(self):
        """A slave that found its master announces itself with one
        TSP_SLAVEUP, sent once and not acknowledged; the master takes in
        slaves only from those.  When it is lost the master never hears of
        the slave, and nobody corrects it until its election timer runs
        out: it then asks for a master again and announces itself anew.
        So one lost datagram lets a 100 ppm clock run off for the whole
        timer, up to 90 ms; this is what a lossy network's largest offsets
        are made of.  A slave whose announcement arrives is corrected in
        the next round."""
        s = Scenario(duration="20m", seed=1, start_jitter=0, sample_every="10s")
        lan = s.network("lan", "10.4.0.0/24", delay="300us")
        top = s.host("top", lan)
        lost = s.host("lost", lan, drift=100)
        heard = s.host("heard", lan)
        s.at(0, "start", top, "-M")
        s.at(20, "start", lost, "-t")
        s.at(20, "start", heard)
        # The slave asks at 20 s and has its answer within a millisecond;
        # after 300 ms more of listening for other masters it announces
        # itself.
        s.at("20.1s", "rule", "drop", "from", "lost", "to", "top", "loss", "100%")
        s.at("21s", "clear", "drop")
        r = s.run()
        r.check(settle_s=0)
        delay2 = int(re.search(r"delay2=(\d+)", r.trace(lost)).group(1))
        expired = 20 + delay2
        self.assertEqual(r.trace(lost).count("election timer expired"), 1)

        def first_corrected(h):
            return min(x[0] for x in r.series(h) if x[8] is not None)

        self.assertLess(first_corrected(heard), 20 + ROUND + 20)
        self.assertGreater(first_corrected(lost), expired)
        self.assertLess(first_corrected(lost), expired + 20)
        before = [abs(x[4]) for x in r.series(lost) if x[4] is not None and x[0] <= expired]
        self.assertGreater(max(before), 0.8 * 100e-6 * delay2 * 1000)
        after = [abs(x[4]) for x in r.series(lost) if x[0] > expired + 60]
        self.assertLess(max(after), 2 * ROUND * 100e-3 + 5)


if __name__ == "__main__":
    unittest.main()
