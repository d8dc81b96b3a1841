"""bench/whereat/bench.py at its smallest (a program of two units, a hundred
addresses, one run) with a relative build directory, and its fast failures."""

import os
import re
import unittest

from benchrun import BenchCase

SCRIPT = "bench/whereat/bench.py"
SMALLEST = ["--units", "2", "--functions", "2", "--addresses", "100", "--runs", "1"]


def re_lines(text, pattern):
    return [line for line in text.splitlines() if re.match(pattern, line)]


class Whereat(BenchCase):
    def test_smallest_run_from_a_relative_build(self):
        r, _ = self.run_bench(SCRIPT, self.build, *SMALLEST)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"\naddresses/s +[\d.]+ +[\d.]+ +[\d.]+\n")
        for step in ("address-ordinary: run 25 of 25", "addresses-100: run 1 of 1"):
            self.assertRegex(r.stderr, r"\[ *[\d.]+ s\] %s\n" % step)

    def test_real_libraries_once(self):
        # Whichever of the two libraries the machine has; each gives its table.
        r, _ = self.run_bench(SCRIPT, self.build, "--real", "--runs", "1", timeout=280)
        self.assertEqual(r.returncode, 0, r.stderr)
        tables = r.stdout.count("median of 1 runs")
        skipped = r.stdout.count("skipped the ")
        self.assertEqual(tables + skipped, 2, r.stdout)
        self.assertEqual(len(re_lines(r.stdout, r"^20,000 addresses s +[\d.]+ +[\d.]+ +[\d.]+$")), tables)

    def test_a_missing_build(self):
        self.assert_fails_fast(SCRIPT, "no-build", *SMALLEST, status=1, expect=[
            "bench.py: no build directory %s/no-build: build the project first" % self.scratch])
        os.mkdir(os.path.join(self.scratch, "empty"))
        self.assert_fails_fast(SCRIPT, "empty", *SMALLEST, status=1, expect=[
            "bench.py: missing %s/empty/whereat/whereat" % self.scratch])


if __name__ == "__main__":
    unittest.main()
