"""The simulator through its real interfaces: a probe program and the real
daemons run under kairon-sim; clocks, waits, ICMP, broadcast, point-to-point
links, uncovered calls, kaironctl's error path, determinism, and the
checks of a scenario file before its run."""

import filecmp
import os
import subprocess
import tempfile
import unittest

from sim import Scenario, build_dir, span_ns

PROBE = os.path.join(build_dir(), "simprobe")
EPOCH_S = 1736150400  # 2025-01-06T08:00:00Z, the default epoch
NS = 10**9


def probe_lines(r, host, index=0):
    return r.output(host, index).splitlines()


def clock_of(line):
    w = line.split()
    return int(w[1]), int(w[3]), w[5]


class Clocks(unittest.TestCase):
    def test_offset_drift_frequency_and_slew(self):
        s = Scenario(duration="2000s", start_jitter=0)
        lan = s.network("lan", "10.9.0.0/24")
        plain = s.host("plain", lan, offset="1.5s", drift=100)
        freq = s.host("freq", lan, drift=20)
        slewing = s.host("slewing", lan)
        at_once = s.host("atonce", lan, slew="instant")
        s.at(0, "run", freq, PROBE, "freq", "-30")
        s.at(0, "run", slewing, PROBE, "slew", "1000000")
        s.at(0, "run", at_once, PROBE, "slew", "-250000")
        s.at(1000, "run", plain, PROBE, "clock")
        s.at(1000, "run", freq, PROBE, "clock")
        s.at(1000, "run", slewing, PROBE, "clock")
        s.at(1000, "run", at_once, PROBE, "clock")
        s.at(1000, "run", freq, PROBE, "freq", "900")
        r = s.run()
        real, mono, name = clock_of(probe_lines(r, "plain")[0])
        self.assertEqual(name, "plain")
        # 1.5 s ahead, and 100 ppm of 1000 s gained.
        self.assertEqual(real, (EPOCH_S + 1000) * NS + 1500000000 + 100000000)
        self.assertEqual(probe_lines(r, "freq")[0], "set 0 freq %d" % (-30 * 65536))
        real, _, _ = clock_of(probe_lines(r, "freq", 1)[0])
        self.assertEqual(real, (EPOCH_S + 1000) * NS - 10000000)   # 20 - 30 ppm
        # The kernel's bound on the frequency.
        self.assertEqual(probe_lines(r, "freq", 2)[0], "set 0 freq %d" % (500 * 65536))
        self.assertEqual(probe_lines(r, "slewing")[0], "pending 1000000")
        real, _, _ = clock_of(probe_lines(r, "slewing", 1)[0])
        self.assertEqual(real, (EPOCH_S + 1000) * NS + 500000000)   # 500 us/s
        self.assertEqual(probe_lines(r, "atonce")[0], "pending 0")
        real, _, _ = clock_of(probe_lines(r, "atonce", 1)[0])
        self.assertEqual(real, (EPOCH_S + 1000) * NS - 250000000)

    def test_a_wait_lasts_by_the_host_clock(self):
        s = Scenario(duration="300s", start_jitter=0)
        lan = s.network("lan", "10.9.0.0/24")
        fast = s.host("fast", lan, drift=500)
        s.at(10, "run", fast, PROBE, "sleep", "100")
        r = s.run()
        before, after = [clock_of(l) for l in probe_lines(r, "fast")]
        self.assertEqual(after[1] - before[1], 100 * NS)
        self.assertEqual(after[0] - before[0], 100 * NS)
        done = r.events_of("done", "fast")[0][0]
        # 100 s of a clock 500 ppm fast pass in 100 / 1.0005 s of true time.
        self.assertAlmostEqual(done - 10, 100 / 1.0005, places=5)


class Network(unittest.TestCase):
    def test_icmp_timestamps_come_from_the_host_clock(self):
        s = Scenario(duration="60s", start_jitter=0)
        lan = s.network("lan", "10.9.0.0/24", delay="3ms")
        a = s.host("a", lan)
        s.host("b", lan, offset="1234ms")
        s.at(10, "run", a, PROBE, "icmp", "10.9.0.2")
        r = s.run()
        w = probe_lines(r, "a")[0].split()
        fields = dict(zip(w[0::2], w[1::2]))
        self.assertEqual(fields["len"], "40")   # IPv4 header and the reply
        self.assertEqual(fields["type"], "14")
        self.assertEqual(fields["sum"], "0")
        orig, rcvd, back = int(fields["orig"]), int(fields["rcvd"]), int(fields["back"])
        self.assertEqual(rcvd, fields and int(fields["xmit"]))
        self.assertEqual(orig, 10 * 1000 + (EPOCH_S % 86400) * 1000)
        self.assertEqual(rcvd - orig, 1234 + 3)   # the offset and the way out
        self.assertEqual(back - orig, 6)

    def test_broadcast_reaches_every_host_and_the_sender_ptp_reaches_the_peer(self):
        s = Scenario(duration="60s", start_jitter=0)
        lan = s.network("lan", "10.9.0.0/24")
        a, b, c = s.host("a", lan), s.host("b", lan), s.host("c", lan)
        s.ptp("link", b, c, "10.200.0.1", "10.200.0.2")
        for h in (a, b, c):
            s.at(1, "run", h, PROBE, "listen", "600", "1")
        s.at(2, "run", a, PROBE, "send", "10.9.0.255", "600", "hello")
        s.at(3, "run", c, PROBE, "ifaces")
        s.at(4, "run", b, PROBE, "listen", "601", "1")
        s.at(5, "run", c, PROBE, "send", "10.200.0.1", "601", "across")
        r = s.run()
        for h in ("a", "b", "c"):
            self.assertEqual(probe_lines(r, h)[0].split()[2], "hello")
            self.assertTrue(probe_lines(r, h)[0].startswith("from 10.9.0.1:"), h)
        self.assertEqual(probe_lines(r, "c", 1),
                         ["lo 127.0.0.1 mask 255.0.0.0",
                          "eth0 10.9.0.3 mask 255.255.255.0 broadcast",
                          "ptp0 10.200.0.2 mask 255.255.255.255 pointtopoint"])
        self.assertTrue(probe_lines(r, "b", 1)[0].startswith("from 10.200.0.2:"))
        self.assertTrue(probe_lines(r, "b", 1)[0].endswith(" across"))

    def test_link_rules_set_delay_per_direction_and_duplicate(self):
        s = Scenario(duration="60s", start_jitter=0)
        lan = s.network("lan", "10.9.0.0/24", delay="1ms")
        a, b = s.host("a", lan), s.host("b", lan)
        s.link(src=[a], dst=[b], delay="7ms")
        s.link(src=[b], dst=[a], dup="100%")
        s.at(1, "run", a, PROBE, "listen", "601", "2")
        s.at(2, "run", b, PROBE, "send", "10.9.0.1", "601", "twice")
        s.at(10, "run", a, PROBE, "icmp", "10.9.0.2")
        r = s.run()
        self.assertEqual([line.split()[2] for line in probe_lines(r, "a")], ["twice", "twice"])
        w = probe_lines(r, "a", 1)[0].split()
        fields = dict(zip(w[0::2], w[1::2]))
        # 7 ms out (a to b), 1 ms back.
        self.assertEqual(int(fields["rcvd"]) - int(fields["orig"]), 7)
        self.assertEqual(int(fields["back"]) - int(fields["orig"]), 8)

    def test_kaironctl_sees_a_port_without_daemon(self):
        s = Scenario(duration="60s", start_jitter=0)
        lan = s.network("lan", "10.9.0.0/24")
        s.host("idle", lan)
        op = s.host("op", lan)
        s.at(5, "run", op, "kaironctl", "msite", "idle")
        r = s.run()
        done = r.events_of("done", "op")[0][3]
        self.assertIn("exit 2", done)
        self.assertIn("idle: no time daemon there (port unreachable)", r.output("op"))


class Guard(unittest.TestCase):
    def test_an_uncovered_call_fails_loudly(self):
        for call in ("alarm", "timerfd", "tcp", "getifaddrs"):
            s = Scenario(duration="10s", start_jitter=0)
            h = s.host("h", s.network("lan", "10.9.0.0/24"))
            s.at(1, "run", h, PROBE, "uncovered", call)
            r = s.run()
            out = r.output("h")
            self.assertIn("is not simulated", out, call)
            self.assertNotIn("returned", out, call)
            self.assertEqual(len(r.events_of("uncovered", "h")), 1, call)
            self.assertIn("exit 134", r.events_of("done", "h")[0][3], call)


    def test_a_process_that_never_calls_ends_the_run_with_a_message(self):
        s = Scenario(duration="10s", start_jitter=0)
        h = s.host("h", s.network("lan", "10.9.0.0/24"))
        s.at(1, "run", h, PROBE, "spin")
        r = s.run(extra=["--stall", "2"])
        self.assertEqual(r.status, 2)
        self.assertRegex(r.failure, r"^host h: simprobe \(pid \d+\) made no call for 2 s of real "
                                    r"time after its call hello; its output: realtime \d+ mono")
        self.assertEqual(r.events[-1][2:], ("end", r.failure))


GOOD = ["duration 1h", "network lan 10.9.0.0/24", "host a lan", "host b lan", "at 10m sample"]


class Scenarios(unittest.TestCase):
    """Every line is checked before the first simulated second: a mistake
    is reported with the file and its line, and no result is written."""

    def kairon_sim(self, lines, *options):
        d = tempfile.mkdtemp(dir=os.environ.get("LAB_TMPDIR"))
        self.addCleanup(subprocess.run, ["rm", "-rf", d])
        path = os.path.join(d, "t.scn")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        out = os.path.join(d, "out")
        p = subprocess.run([os.path.join(build_dir(), "kairon-sim"), "--quiet", "--out", out]
                           + list(options) + [path], capture_output=True, text=True, timeout=60)
        return p, path, out

    def test_a_bad_line_is_reported_with_its_file_and_line_before_the_run(self):
        cases = [
            ("at -5m start a", "negative duration '-5m'"),
            ("at 1m~-5s start a", "negative duration '-5s'"),
            ("network n2 10.8.0.0/24 delay -5ms", "negative duration '-5ms'"),
            ("link jitter -1ms", "negative duration '-1ms'"),
            ("sample every -1s", "negative duration '-1s'"),
            ("jitter start -1s", "negative duration '-1s'"),
            ("loopback -1us", "negative duration '-1us'"),
            ("duration -5m", "negative duration '-5m'"),
            ("duration 0", "a duration above 0"),
            ("seed -3", "bad seed '-3'"),
            ("seed abc", "bad seed 'abc'"),
            ("seed 18446744073709551616", "bad seed '18446744073709551616'"),
            ("host c lan drift 501", "drift within +-500 ppm"),
            # actions far into the run, checked all the same
            ("at 50m strat a", "unknown action 'strat'"),
            ("at 50m kill c", "no host 'c'"),
            ("at 50m step a", "'step' needs more words"),
            ("at 50m step a soon", "bad duration 'soon'"),
            ("at 50m drift a -600", "drift within +-500 ppm"),
            ("at 50m partition p a b", "'partition' needs more words"),
            ("at 50m partition p a / c", "no host 'c'"),
            ("at 50m rule r loss 120%", "probability out of range: '120%'"),
            ("at 50m run c kaironctl", "no host 'c'"),
            ("at 50m restart a -M", "'restart HOSTS' takes no arguments"),
            ("at 50m stop now", "too many words for 'stop'"),
        ]
        for line, message in cases:
            with self.subTest(line=line):
                p, path, out = self.kairon_sim(GOOD + [line])
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertTrue(p.stderr.startswith("kairon-sim: %s:%d: %s" % (path, len(GOOD) + 1, message)),
                                p.stderr)
                self.assertFalse(os.path.exists(out))
        p, path, out = self.kairon_sim(GOOD[1:])
        self.assertEqual(p.stderr.strip(), "kairon-sim: %s: no duration line" % path)
        p, path, out = self.kairon_sim(GOOD, "--seed", "x")
        self.assertEqual(p.returncode, 1)
        self.assertIn("--seed: bad seed 'x'", p.stderr)

    def test_out_holds_one_run(self):
        p, path, out = self.kairon_sim(GOOD[:3] + ["host c lan", "at 1m sample"])
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(path, "w") as f:
            f.write("\n".join(GOOD) + "\n")
        p = subprocess.run([os.path.join(build_dir(), "kairon-sim"), "--quiet", "--out", out, path],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        # The earlier run's host c is gone with the rest of its files.
        self.assertEqual(sorted(os.listdir(os.path.join(out, "hosts"))), ["a", "b"])
        # A directory that holds anything else is not a place for results.
        with open(os.path.join(out, "notes.txt"), "w") as f:
            f.write("mine\n")
        p = subprocess.run([os.path.join(build_dir(), "kairon-sim"), "--quiet", "--out", out, path],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertIn("holds notes.txt, which no run made", p.stderr)
        self.assertTrue(os.path.exists(os.path.join(out, "run.json")))

    def test_hosts_started_on_one_line_are_each_started_at_a_time_of_their_own(self):
        s = Scenario(duration="1m", start_jitter="10s")
        lan = s.network("lan", "10.9.0.0/24")
        hosts = [s.host("h%d" % i, lan) for i in range(6)]
        s.at(5, "start", hosts)
        r = s.run()
        starts = [e[0] for e in r.events_of("start")]
        self.assertEqual(len(starts), 6)
        self.assertEqual(len(set(starts)), 6, starts)
        self.assertTrue(all(5 <= t < 15 for t in starts), starts)


class Determinism(unittest.TestCase):
    def scenario(self):
        s = Scenario(duration="3h", seed=7)
        lan = s.network("lan", "10.9.0.0/24", delay="1ms", jitter="500us", loss="5%")
        hosts = [s.host("h%d" % i, lan, offset="%dms" % (170 * i - 300), drift=13 * i - 20)
                 for i in range(5)]
        s.at(0, "start", hosts[0], "-M", "-t")
        s.at("20s~10s", "start", hosts[1], "-M", "-t")
        s.at("20s~10s", "start", hosts[2:], "-t")
        s.at("1h", "kill", hosts[0])
        s.at("2h", "restart", hosts[0])
        return s

    def test_same_scenario_and_seed_same_files(self):
        runs = [self.scenario().run() for _ in range(2)]
        a, b = runs[0].dir, runs[1].dir
        compared = 0
        for name in ("samples.csv", "roles.csv", "events.csv"):
            self.assertTrue(filecmp.cmp(os.path.join(a, name), os.path.join(b, name), shallow=False), name)
        for h in runs[0].hosts():
            for part in ("syslog", "wtmp", os.path.join("log", "kairon.log")):
                pa, pb = runs[0].host_path(h, part), runs[1].host_path(h, part)
                if os.path.exists(pa):
                    compared += 1
                    self.assertTrue(filecmp.cmp(pa, pb, shallow=False), "%s %s" % (h, part))
        self.assertGreater(compared, 10)
        self.assertGreater(len(runs[0].trace("h0")), 5000)
        # And another seed gives another run.
        other = self.scenario().run(seed=8)
        self.assertFalse(filecmp.cmp(os.path.join(a, "samples.csv"),
                                     os.path.join(other.dir, "samples.csv"), shallow=False))


if __name__ == "__main__":
    unittest.main()
