"""The installed systemd units, rated by systemd-analyze security --offline
over a scratch install: each daemon's units must rate 2.0 ("OK") or better,
parse without a warning, and run their daemon as a user that the installed
sysusers.d files declare.  No running systemd is needed.

    units_security.py BUILD_DIR"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
UNITS = ["kairon.service", "mapferry.service", "mapferry-inet.service"]
UNITDIR = "/usr/lib/systemd/system"
LIMIT = 2.0


def directives(path):
    with open(path) as f:
        return dict(re.findall(r"^(\w+)=(.*)$", f.read(), re.M))


class InstalledUnits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="units-security-")
        r = subprocess.run(["cmake", "--install", BUILD, "--prefix", "/usr"], capture_output=True,
                           text=True, timeout=120, env=dict(os.environ, DESTDIR=cls.root))
        if r.returncode != 0:
            raise AssertionError("install failed: " + r.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def test_exposure_at_most_two(self):
        for unit in UNITS:
            with self.subTest(unit=unit):
                r = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager",
                                    "--root=" + self.root, "--threshold=%d" % (LIMIT * 10),
                                    os.path.join(UNITDIR, unit)],
                                   capture_output=True, text=True, timeout=60)
                m = re.search(r"Overall exposure level for %s: (\d+\.\d)" % re.escape(unit), r.stdout)
                self.assertIsNotNone(m, r.stdout + r.stderr)
                print("%s: %s" % (unit, m.group(1)), file=sys.stderr)
                # A misspelt or unknown directive is only warned of, and
                # would silently leave its protection out.
                self.assertEqual(r.stderr, "")
                self.assertLessEqual(float(m.group(1)), LIMIT, r.stdout)
                self.assertEqual(r.returncode, 0, r.stdout)

    def test_each_unit_runs_as_a_declared_system_user(self):
        os.makedirs(os.path.join(self.root, "etc"), exist_ok=True)
        for name, text in (("passwd", "root:x:0:0:root:/root:/bin/sh\n"),
                           ("group", "root:x:0:\nutmp:x:43:\n")):
            with open(os.path.join(self.root, "etc", name), "w") as f:
                f.write(text)
        r = subprocess.run(["systemd-sysusers", "--root=" + self.root], capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.root, "etc/passwd")) as f:
            users = {l.split(":")[0]: l.split(":") for l in f}
        with open(os.path.join(self.root, "etc/group")) as f:
            groups = {l.split(":")[0]: l.split(":") for l in f}
        for unit in UNITS:
            with self.subTest(unit=unit):
                d = directives(os.path.join(self.root, UNITDIR.lstrip("/"), unit))
                user = users[d["User"]]
                self.assertLess(int(user[2]), 1000)
                self.assertEqual(int(groups[d["Group"]][2]), int(user[3]))
                self.assertEqual(d["NoNewPrivileges"], "yes")
                self.assertEqual(d["AmbientCapabilities"].split(),
                                 d["CapabilityBoundingSet"].split())


if __name__ == "__main__":
    unittest.main()
