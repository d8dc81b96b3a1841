"""bench/kairon-sim at its smallest (ten hosts for two simulated hours),
started from a directory of its own with relative paths, and its fast
failures: a missing build, a daemon that exits at once."""

import json
import os
import subprocess
import time
import unittest

from benchrun import ROOT, BenchCase

BENCH = "bench/kairon-sim/bench.py"
RUN = "bench/kairon-sim/run.sh"


class KaironSim(BenchCase):
    def env(self, build):
        return {"SIM_BUILD_DIR": os.path.join(build, "tests", "sim"),
                "KAIRON": os.path.join(build, "kairon", "kairon"),
                "KAIRONCTL": os.path.join(build, "kairon", "kaironctl", "kaironctl"),
                "LAB_TMPDIR": self.scratch}

    def test_smallest_runs_from_a_relative_build(self):
        for args in (["speed", "--hosts", "10", "--duration", "2h"],
                     ["accuracy", "--hosts", "10", "--drift", "20", "--duration", "3h"]):
            with self.subTest(args=args[0]):
                r, _ = self.run_bench(BENCH, *args, "--out", "out.json", env=self.env(self.build))
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(os.path.join(self.scratch, "out.json")) as f:
                    got = json.load(f)
                self.assertEqual(got["what"], args[0])
                self.assertIsNone(got["failure"])
        # Nine slaves, in every round of the hour after the first two.
        self.assertIn(got["levels"]["1"]["samples"], (9 * 14, 9 * 15))

    def test_a_missing_build_directory(self):
        start = time.monotonic()
        r = subprocess.run([os.path.join(ROOT, RUN), "no-build"], cwd=self.scratch,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertLess(time.monotonic() - start, 15)
        self.assertIn("run.sh: no kairon-sim or kairon in no-build", r.stderr)

    def test_a_daemon_that_exits_at_once(self):
        fake = os.path.join(self.scratch, "fake")
        os.makedirs(fake)
        daemon = os.path.join(fake, "kairon")
        with open(daemon, "w") as f:
            f.write('#!/bin/sh\necho "kairon: no network usable"\nexit 1\n')
        os.chmod(daemon, 0o755)
        env = dict(self.env(self.build), KAIRON="fake/kairon")
        r, took = self.run_bench(BENCH, "speed", "--hosts", "10", "--duration", "24h", env=env)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertLess(took, 15)
        self.assertIn("kairon: exit 1: kairon: no network usable", r.stderr)


if __name__ == "__main__":
    unittest.main()
