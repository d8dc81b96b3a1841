"""bench/kairon-scale at its smallest (a master and one slave, one round)
with a relative --build and --out, and its fast failures."""

import json
import os
import subprocess
import unittest

from benchrun import ROOT, BenchCase

SCRIPT = "bench/kairon-scale/scale.py"
SMALLEST = ["--layout", "one", "--hosts", "2", "--slew", "instant", "--rounds", "1"]


class KaironScale(BenchCase):
    def test_smallest_run_from_a_relative_build(self):
        os.mkdir(os.path.join(self.scratch, "results"))
        r, _ = self.run_bench(SCRIPT, "--build", self.build, *SMALLEST, "--out", "results/one.json")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.scratch, "results", "one.json")) as f:
            result = json.load(f)
        self.assertEqual((result["hosts"], result["networks"], len(result["rounds"])), (2, 1, 1))
        self.assertEqual(result["rounds"][0]["corrected"], [1])
        self.assertEqual(result["final_msite_wrong"], [])
        for step in ("starting the masters, top first", "started 1 slaves", "round 1 of 1",
                     "measuring the limit", "wrote %s/results/one.json" % self.scratch):
            self.assertRegex(r.stderr, r"\[ *[\d.]+\] %s\n" % step)

    def test_fast_failures(self):
        fake = self.fake_build("kairon/kairon", 'echo "kairon: no network usable"\nexit 1\n')
        one = SMALLEST + ["--out", "one.json"]
        cases = [
            (["--build", "no-build"] + one, 2,
             "scale.py: error: no build directory %s/no-build" % self.scratch),
            (["--build", fake] + one, 1,
             "scale.py: %s/fakebuild/kairon/kairon -d -M -t in top exited with status 1 while the "
             "lab was waiting for 1 x syslog '^This machine is master$' on top\n"
             "its last output:\n    kairon: no network usable\n" % self.scratch),
            (["--build", self.build] + SMALLEST + ["--out", "no/dir/one.json"], 2,
             "scale.py: error: cannot write into %s/no/dir (--out)" % self.scratch),
            (["--build", self.build, "--layout", "chain", "--hosts", "9", "--slew", "kernel",
              "--out", "one.json"], 2, "scale.py: error: --hosts: at least two per network"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                self.assert_fails_fast(SCRIPT, *args, status=status, expect=[text])
        self.assertFalse(os.path.exists(os.path.join(self.scratch, "one.json")))

    def test_run_sh_without_a_build(self):
        r = subprocess.run(["sh", os.path.join(ROOT, "bench", "kairon-scale", "run.sh"), "no-build"],
                           cwd=self.scratch, capture_output=True, text=True, timeout=30)
        self.assertEqual((r.returncode, r.stderr),
                         (1, "run.sh: no build directory no-build: build the project first\n"))


if __name__ == "__main__":
    unittest.main()
