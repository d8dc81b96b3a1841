"""bench/mapferry/bench_mapferry.py at its smallest (maps of a MiB or two,
one run) with a relative build directory, and its fast failures."""

import os
import unittest

from benchrun import BUILD, BenchCase

SCRIPT = "bench/mapferry/bench_mapferry.py"
SMALLEST = ["--size-mib", "2", "--concurrent-mib", "1", "--runs", "1"]


class Mapferry(BenchCase):
    def test_smallest_run_from_a_relative_build(self):
        r, _ = self.run_bench(SCRIPT, self.build, *SMALLEST)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"\n   ratio of the medians +: +[\d.]+;  median of the ratios")
        self.assertRegex(r.stdout, r"\n   CPU per GiB, raw copy : sending side [\d.]+ s, receiving side")
        self.assertRegex(r.stdout, r"\n   2 MiB +map: VmRSS +\d+ KiB, private +\d+ KiB +\(2097\d+ bytes")
        for step in ("starting %s" % os.path.join(BUILD, "mapferry", "mapferry"),
                     "1. one 2 MiB map: raw copy, run 1 of 1", "2. 20 x 1 MiB: mapferry, run 1 of 1",
                     "3. memory of the child serving the 2 MiB map"):
            self.assertRegex(r.stderr, r"\[ *[\d.]+ s\] %s\n" % step)

    def test_a_missing_build(self):
        self.assert_fails_fast(SCRIPT, "no-build", *SMALLEST, status=1, expect=[
            "bench_mapferry.py: no build directory %s/no-build: build the project first" % self.scratch])
        os.mkdir(os.path.join(self.scratch, "empty"))
        self.assert_fails_fast(SCRIPT, "empty", *SMALLEST, status=1, expect=[
            "bench_mapferry.py: %s/empty/mapferry/mapferry is not built" % self.scratch])


if __name__ == "__main__":
    unittest.main()
