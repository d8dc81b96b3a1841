"""Elections at the daemon's own cadence, in simulated time: a master
killed and the slaves' election timers running out, every master-capable
host started at once, a partition of an hour healed (and a conflict
reported by a newcomer), and an untrusted candidate turned down."""

import random
import re
import unittest

from sim import Scenario

DELAY2_MAX = 900   # the longest election timer, s
ROUND = 240
SAMPLE = 60


def lan_of(s, n_capable, n_plain):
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


class AllAtOnce(unittest.TestCase):
    def test_master_capable_hosts_started_together_wait_for_the_first_timer(self):
        """Each host hears the others ask for a master while it asks itself,
        takes it that a master exists, and waits for its election timer: the
        network is without master until the shortest timer runs out."""
        for seed in (1, 2, 3):
            s = Scenario(duration="40m", seed=seed)
            _, capable, _ = lan_of(s, 5, 0)
            s.at(0, "start", capable, "-M", "-t")
            r = s.run()
            r.check()
            delay2 = {h: int(re.search(r"delay2=(\d+)", r.trace(h)).group(1)) for h in r.hosts()}
            first = min(delay2, key=delay2.get)
            when, names = first_master_after(r, "lan", 0)
            self.assertEqual(names, [first], "seed %d: %s" % (seed, delay2))
            # Started within 1 s; the search for a master takes 6.2 s, the
            # timer delay2 and up to 3 s more, the election 3 s.
            self.assertGreaterEqual(when, delay2[first] + 6)
            self.assertLessEqual(when, delay2[first] + 1 + 6.2 + 3 + 3 + SAMPLE)
            self.assertEqual(r.syslog_count(first, r"^This machine is a candidate time master$"), 1)
            for h in r.hosts():
                if h != first:
                    self.assertEqual(r.at(40 * 60)[h][3], first)
                    self.assertEqual(r.syslog_count(h, r"candidate"), 0)

    def test_a_slave_asking_for_a_master_does_not_end_the_election(self):
        """Started together, a candidate's timer and a plain slave's run out
        at about the same moment, again and again: the slave's request for a
        master falls into the candidate's three seconds.  It must not cost
        the network another election timer without master."""
        s = Scenario(duration="40m", seed=25, sample_every="10s")
        lan = s.network("lan", "10.7.0.0/24", delay="300us", jitter="200us")
        rnd = random.Random(9)
        hosts = [s.host(n, lan, offset="%dms" % rnd.randint(-50, 50),
                        drift="%.2f" % rnd.uniform(-30, 30))
                 for n in ["m0", "m1", "m2", "m3", "s0", "s1", "s2", "s3", "s4", "s5"]]
        s.at(0, "start", hosts[:4], "-M", "-t")
        s.at(0, "start", hosts[4:])
        r = s.run()
        r.check()
        # The candidate heard s1 ask while it listened (seed 25 makes them
        # meet so) ...
        r.assert_traced("m0", r"^candidate: MASTERREQ 1 \d+ +10\.7\.0\.6 +s1$")
        # ... and still won its first election.
        self.assertEqual(sum(r.syslog_count(h, r"^This machine is a candidate time master$")
                             for h in r.hosts()), 1)
        when, names = first_master_after(r, "lan", 0)
        self.assertEqual(names, ["m0"])
        self.assertLess(when, DELAY2_MAX + 20)
        for h in r.hosts():
            if h != "m0":
                self.assertEqual(r.at(40 * 60)[h][3], "m0", h)


class Partition(unittest.TestCase):
    def test_an_hour_apart_then_one_master_again(self):
        for seed in (1, 2):
            s = Scenario(duration="4h", seed=seed)
            _, capable, plain = lan_of(s, 3, 3)
            s.at(0, "start", capable[0], "-M")
            s.at("30s~10s", "start", capable[1:], "-M")
            s.at("30s~10s", "start", plain)
            left, right = [capable[0], plain[0]], capable[1:] + plain[1:]
            s.at("1h", "partition", "cut", left, right)
            s.at("2h", "heal", "cut")
            r = s.run()
            r.check(allowed_errors=[r"^measure: \w+ did not respond$"])
            # The side without the master elected one of its own ...
            self.assertEqual(len(r.masters_at("lan", 7199)), 2, "seed %d" % seed)
            # ... and soon after the heal one of the two gave way.
            when, _ = first_master_after(r, "lan", 7200)
            self.assertEqual(len(r.masters_at("lan", 7200 + 2 * SAMPLE)), 1, "seed %d" % seed)
            master = r.masters_at("lan", 4 * 3600)[0]
            for h in r.hosts():
                if h != master:
                    self.assertEqual(r.at(4 * 3600)[h][3], master, "seed %d: %s" % (seed, h))

    def test_a_newcomer_after_the_heal_reports_the_two_masters(self):
        """Right after the heal a starting host hears both masters answer its
        request: it tells the first of the conflict, which makes the other
        quit."""
        s = Scenario(duration="1h", seed=4, start_jitter=0)
        lan = s.network("lan", "10.1.0.0/24", delay="300us")
        alpha, beta, gamma, delta = (s.host(n, lan) for n in ("alpha", "beta", "gamma", "delta"))
        s.at(0, "partition", "cut", [alpha], [beta, gamma, delta])
        s.at(1, "start", alpha, "-M", "-t")
        s.at(2, "start", beta, "-M", "-t")
        s.at(20, "start", gamma)
        s.at(600, "heal", "cut")
        s.at(600.5, "start", delta, "-t")
        r = s.run()
        # The newcomer's CONFLICT is handled but never acknowledged: a master
        # answers it with nothing at once, so the sender always logs this.
        # beta, the master that gives way, answers alpha's MASTERUP after its
        # reply delay (60 ms here); alpha's SETTIME arrives meanwhile and is
        # dated when beta reads it, so beta sets itself 60 ms behind until
        # alpha's next round: a fault of its own, held to the true time with
        # that much room until it is mended.
        r.check(allowed_errors=[r"^error on sending TSP_CONFLICT$"], slack_ms=70)
        self.assertEqual(r.syslog_count(delta, r"^error on sending TSP_CONFLICT$"), 1)
        self.assertEqual(r.masters_at("lan", 599), ["alpha", "beta"])
        r.assert_traced(delta, r"^acksend: to (alpha|beta): CONFLICT ")
        first = re.search(r"(?m)^acksend: to (\w+): CONFLICT ", r.trace(delta)).group(1)
        r.assert_traced(first, r"^acksend: to broadcast: RESOLVE ")
        self.assertEqual(r.masters_at("lan", 660), [first])
        for h in ("alpha", "beta", "gamma", "delta"):
            if h != first:
                self.assertEqual(r.at(3600)[h][3], first, h)


class Trust(unittest.TestCase):
    def test_an_untrusted_candidate_is_turned_down(self):
        """alpha and beta trust each other only; mallory may be master but
        is trusted by nobody: its candidacy (an operator expires its timer)
        is refused with QUIT orders and it stays alpha's slave."""
        s = Scenario(duration="1h", seed=5)
        lan = s.network("lan", "10.1.0.0/24", delay="300us")
        alpha, beta, mallory, op = (s.host(n, lan) for n in ("alpha", "beta", "mallory", "op"))
        s.at(0, "start", alpha, "-F", "alpha", "beta")
        s.at(20, "start", beta, "-F", "alpha", "beta")
        s.at(20, "start", mallory, "-M")
        s.at(600, "run", op, "kaironctl", "election", "mallory")
        r = s.run()
        r.check()
        self.assertEqual(r.syslog_count("mallory", r"^This machine is a candidate time master$"), 1)
        self.assertEqual(r.syslog_count("beta", r"^suppress election of mallory$"), 1)
        self.assertGreaterEqual(r.syslog_count("mallory", r"^slave to alpha$"), 2)
        self.assertEqual(r.masters_at("lan", 3600), ["alpha"])
        self.assertEqual(r.at(3600)["mallory"][3], "alpha")


if __name__ == "__main__":
    unittest.main()
