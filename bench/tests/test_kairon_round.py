"""bench/kairon-round/run.py at its smallest (one host, one round) with a
relative --build, and its fast failures."""

import os
import re
import sys
import unittest

from benchrun import BUILD, HERE, ROOT, BenchCase

sys.path.insert(0, os.path.join(ROOT, "tests", "lab"))
from lab import Lab  # noqa: E402

SCRIPT = "bench/kairon-round/run.py"


class KaironRound(BenchCase):
    def test_smallest_run_from_a_relative_build(self):
        r, _ = self.run_bench(SCRIPT, "--build", self.build, "--sizes", "1", "--rounds", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"\n +1 +\d+ +\d+ +[\d.]+ +\d+ +\d+ +\d+\n")
        self.assertNotIn("warning", r.stdout)
        # The relative build as the user meant it, and progress on the way.
        for step in ("starting %s -M in master" % os.path.join(BUILD, "kairon", "kairon"),
                     "the daemon is master", "size 1: round 1 of 1", "size 1: limit, run 3 of 3"):
            self.assertRegex(r.stderr, r"\[ *[\d.]+ s\] " + re.escape(step) + "\n")

    def test_keyed_hosts_answer_the_exchange(self):
        r, _ = self.run_bench(SCRIPT, "--build", self.build, "--sizes", "1", "--rounds", "1", "--keyed",
                              "--smaps")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("warning", r.stdout)
        row = re.search(r"\n +1 +([\d.]+) +(\d+) +(\d+) +[\d.]+ +(\d+) +(\d+) +[\d.]+ +\d+ +\d+ +[\d.na]+ "
                        r"+([\d.]+)\n", r.stdout)
        self.assertIsNotNone(row, r.stdout)
        _, unkeyed, keyed, unkeyed_master, keyed_master, replies = (float(x) for x in row.groups())
        # A master whose exchange went unanswered waits 3 s for the host
        # before it falls back to ICMP: the simulated host must answer it.
        self.assertGreaterEqual(replies, 1)
        self.assertLess(keyed, 1e6)
        # The time spent in the simulated hosts' lab host is counted apart.
        self.assertLess(unkeyed_master, unkeyed)
        self.assertLess(keyed_master, keyed)
        for step in ("size 1: round 1 of 1 (unkeyed)", "size 1: round 1 of 1 (keyed)"):
            self.assertRegex(r.stderr, r"\[ *[\d.]+ s\] " + re.escape(step) + "\n")
        # The keyed master maps the MAC's library; the unkeyed one never does.
        mapped = re.findall(r"libraries mapped when idle: (.*)\n", r.stdout)
        self.assertEqual(len(mapped), 2, r.stdout)
        self.assertNotIn("libnettle", mapped[0])
        self.assertIn("libnettle.so.8", mapped[1])
        self.assertRegex(r.stdout, r"keyed: VmHWM/VmRSS kB idle \d+/\d+, at 1 hosts \d+/\d+")
        self.assert_lab_mappings_apart(r.stdout)

    def assert_lab_mappings_apart(self, out):
        """The installed daemon's figure is the resident set less the lab's
        library and clock file (about 40 kB), read from the kernel's
        status of the same process."""
        for label in ("unkeyed", "keyed"):
            with self.subTest(label=label):
                rss = re.search(r"\n%s: VmHWM/VmRSS kB idle \d+/(\d+)," % label, out)
                apart = re.search(r"\n%s: VmRSS kB without the lab's mappings idle (\d+), at 1 hosts \d+\n"
                                  % label, out)
                self.assertIsNotNone(rss, out)
                self.assertIsNotNone(apart, out)
                self.assertGreater(int(rss.group(1)) - int(apart.group(1)), 0)
                self.assertLess(int(rss.group(1)) - int(apart.group(1)), 200)
                table = re.search(r"\n%s idle: /proc/PID/smaps by mapping, kB\n(.*?)\ntotal" % label, out,
                                  re.S)
                self.assertIsNotNone(table, out)
                self.assertRegex(table.group(1), r"\nlibvclock\.so \(lab\) +\d+")
                self.assertEqual("libnettle" in table.group(1), label == "keyed")

    def test_a_missing_build_directory(self):
        self.assert_fails_fast(SCRIPT, "--build", "no-build", "--sizes", "1", status=2, expect=[
            "run.py: error: no build directory %s/no-build" % self.scratch])

    def test_an_incomplete_build(self):
        self.fake_build("kairon/kaironctl/other", "exit 0\n")
        self.assert_fails_fast(SCRIPT, "--build", "fakebuild", status=2, expect=[
            "run.py: error: kairon/kairon is not built in %s/fakebuild" % self.scratch])

    def test_bad_sizes(self):
        for sizes in ("10,x", "100,10", "0", "10,10"):
            with self.subTest(sizes=sizes):
                self.assert_fails_fast(SCRIPT, "--build", self.build, "--sizes", sizes, status=2,
                                       expect=["run.py: error: --sizes"])

    def test_a_daemon_that_exits_at_once(self):
        build = self.fake_build("kairon/kairon", 'echo "kairon: no network usable"\nexit 1\n')
        self.assert_fails_fast(SCRIPT, "--build", build, "--sizes", "1", status=1, expect=[
            "run.py: %s/fakebuild/kairon/kairon -d -M in master exited with status 1 while the lab "
            "was waiting for the daemon in master to announce itself as master\n"
            "its last output:\n    kairon: no network usable\n" % self.scratch])


class SimulatedHosts(BenchCase):
    """kairon_simslaves' datagrams byte for byte, keyed and not, against
    the layout of kairon.8 signed with Python's HMAC (simslaves_peer.py)."""

    def test_datagrams_on_the_wire(self):
        tool = os.path.join(BUILD, "bench", "kairon-round", "kairon_simslaves")
        for key in (None, "7:00112233445566778899aabbccddeeff0011"):
            with self.subTest(keyed=bool(key)), Lab() as lab:
                net = lab.network("10.6.0.0/24")
                h = lab.host("h", net)
                r = h.run(["ip", "addr", "add", "10.6.0.77/24", "dev", "eth0"], clock=False)
                self.assertEqual(r.returncode, 0, r.stderr)
                r = h.run([sys.executable, os.path.join(HERE, "simslaves_peer.py"), tool, h.addr,
                           "10.6.0.77", net.broadcast], env={"SIMSLAVES_KEY": key} if key else None)
                self.assertEqual((r.returncode, r.stdout), (0, "ok\n"), r.stderr)


if __name__ == "__main__":
    unittest.main()
