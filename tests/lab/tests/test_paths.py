"""Relative paths given to the lab and its tools mean what they mean in the
directory the caller runs in, though every host command runs elsewhere."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from lab import Lab, build_dir, tool

DAY_US = 86400 * 10**6
ISOLATE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "isolate")


class RelativePaths(unittest.TestCase):
    def setUp(self):
        self.old_cwd = os.getcwd()
        self.old_env = {k: os.environ.get(k) for k in ("LAB_BUILD_DIR", "LAB_TMPDIR")}
        self.build = build_dir()
        self.scratch = tempfile.mkdtemp(prefix="lab-paths-", dir=os.environ.get("LAB_TMPDIR"))
        os.chdir(self.scratch)
        os.environ["LAB_BUILD_DIR"] = os.path.relpath(self.build)
        os.environ["LAB_TMPDIR"] = "labs"
        os.mkdir("labs")
        os.mkdir("bin")
        with open("bin/fake", "w") as f:
            f.write('#!/bin/sh\npwd\ncat "$2"\nexec sleep 600\n')
        with open("bin/show", "w") as f:
            f.write('#!/bin/sh\nexec cat "$1"\n')
        for script in ("bin/fake", "bin/show"):
            os.chmod(script, 0o755)
        with open("data.txt", "w") as f:
            f.write("relative data\n")

    def tearDown(self):
        os.chdir(self.old_cwd)
        for k, v in self.old_env.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        shutil.rmtree(self.scratch, ignore_errors=True)

    def test_a_lab_from_relative_paths(self):
        with Lab() as lab:
            self.assertEqual(os.path.dirname(lab.dir), os.path.join(self.scratch, "labs"))
            h = lab.host("alpha", lab.network("10.89.0.0/24"), offset_ms=-DAY_US / 1000)
            d = h.start_kairon("data.txt", kairon="bin/fake")
            self.assertEqual(lab.wait(lambda: d.output().count("\n") >= 2 and d.output(), 10),
                             "%s\nrelative data\n" % self.scratch)
            r = h.run(["bin/show", "data.txt"])
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "relative data\n", ""))

            # The clock's state file named relatively, for a command that
            # leaves its directory before its first clock call.
            state = os.path.relpath(h.clock.path)
            r = subprocess.run([tool("labhost"), "exec", "--pid", str(h.pid), "--vclock", state,
                                "--", "sh", "-c", "cd / && exec %s now" % tool("vclockprobe")],
                               capture_output=True, text=True, timeout=30)
            seen = float(r.stdout.split()[0])
            self.assertAlmostEqual(seen, time.time() - 86400, delta=60, msg=r.stdout + r.stderr)

    def test_isolate_with_relative_files(self):
        with open("services", "w") as f:
            f.write("kairon\t\t999/udp\n")
        script = "cat /etc/services; cd / && exec %s now" % os.path.join(self.build, "vclockprobe")
        r = subprocess.run([ISOLATE, "--services", "services", "--vclock", "state", "--offset",
                            str(-DAY_US), "sh", "-c", script],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        services, now = r.stdout.split("\n", 1)
        self.assertEqual(services, "kairon\t\t999/udp")
        self.assertAlmostEqual(float(now.split()[0]), time.time() - 86400, delta=60)
        self.assertTrue(os.path.exists("state"))


if __name__ == "__main__":
    unittest.main()
