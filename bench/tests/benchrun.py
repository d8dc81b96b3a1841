"""Runs a benchmark as a user would: from a directory of its own, outside
the source tree, naming the build directory relatively."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.path.abspath(os.environ.get("BENCH_BUILD_DIR") or os.path.join(ROOT, "build"))
QUICK = 15   # seconds: what failing fast means here


class BenchCase(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="bench-test-", dir=os.environ.get("LAB_TMPDIR"))
        self.build = os.path.relpath(BUILD, self.scratch)

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def run_bench(self, script, *args, timeout=240, env=None):
        """Runs the script in the scratch directory; returns the process
        (text output) and the seconds it took."""
        start = time.monotonic()
        r = subprocess.run([sys.executable, os.path.join(ROOT, script)] + [str(a) for a in args],
                           cwd=self.scratch, capture_output=True, text=True, timeout=timeout,
                           env=dict(os.environ, **(env or {})))
        return r, time.monotonic() - start

    def assert_fails_fast(self, script, *args, expect, status=None):
        r, took = self.run_bench(script, *args, timeout=120)
        self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
        if status is not None:
            self.assertEqual(r.returncode, status, r.stderr)
        self.assertLess(took, QUICK)
        for text in expect:
            self.assertIn(text, r.stderr)
        return r

    def fake_build(self, daemon_path, script):
        """A build directory whose every program is the real one but the
        daemon at daemon_path (relative), which runs script instead."""
        fake = os.path.join(self.scratch, "fakebuild")
        for sub in ("tests/lab", "kairon/kaironctl/kaironctl", "bench/kairon-round/kairon_roundlimit",
                    "bench/kairon-round/kairon_simslaves"):
            os.makedirs(os.path.dirname(os.path.join(fake, sub)), exist_ok=True)
            os.symlink(os.path.join(BUILD, sub), os.path.join(fake, sub))
        path = os.path.join(fake, daemon_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + script)
        os.chmod(path, 0o755)
        return "fakebuild"
