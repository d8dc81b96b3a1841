"""whereat on the project's own packages as a user installs them: kairon
and kairon-dbgsym unpacked into a scratch root, whose debug directory is
mounted over /usr/lib/debug in a private mount namespace. debhelper has run
dwz over the debug files (an alternate file under .dwz/, named by an
absolute path), so the answers must be those of the same build unsplit, the
packages built with DEB_BUILD_OPTIONS=nostrip: every function, inline chain
(-i) and line, at every address that a line table covers."""
import os
import re
import shutil
import subprocess
import unittest

from debs import deb, run, scratch

WHEREAT = os.environ.get("WHEREAT", "")
NOSTRIP = os.environ.get("DEBS_NOSTRIP_DIR", "")
PROGRAMS = ("usr/sbin/kairon", "usr/sbin/kaironctl")


def unpack(packages, root):
    for package in packages:
        run(["dpkg-deb", "-x", package, root], check=True)


def covered_addresses(path):
    """Each address where a row of the decoded line table starts, but those
    that only end a sequence."""
    out = run(["readelf", "-W", "--debug-dump=decodedline", path], check=True).stdout
    found = set()
    for line in out.splitlines():
        m = re.match(r"^(\S+)\s+(\d+|-)\s+(0x[0-9a-f]+)", line)
        if m and m.group(2) != "-":
            found.add(int(m.group(3), 16))
    return sorted(found)


class DebugPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not WHEREAT or not NOSTRIP:
            raise unittest.SkipTest("WHEREAT and DEBS_NOSTRIP_DIR are not set")
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            raise unittest.SkipTest("a private mount namespace needs root and unshare")
        cls.scratch = scratch("whereat-dbgsym-")
        cls.split = os.path.join(cls.scratch, "split")
        cls.whole = os.path.join(cls.scratch, "whole")
        unpack([deb("kairon"), deb("kairon-dbgsym")], cls.split)
        nostrip = [os.path.join(NOSTRIP, n) for n in os.listdir(NOSTRIP) if n.startswith("kairon_")]
        unpack(nostrip, cls.whole)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def whereat(self, root, program, addresses, debug_root=None):
        command = [WHEREAT, "-f", "-C", "-i", "-e", os.path.join(root, program)]
        if debug_root is not None:
            script = 'mount --bind "$1" /usr/lib/debug && shift && exec "$@"'
            command = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", debug_root,
                       *command]
        return run(command, input="".join("%x\n" % a for a in addresses), timeout=60)

    def test_laid_out_by_dwz(self):
        debug = os.path.join(self.split, "usr/lib/debug")
        self.assertTrue(os.path.isdir(os.path.join(debug, ".dwz")), "no alternate file in kairon-dbgsym")
        links = []
        for d, _, names in os.walk(os.path.join(debug, ".build-id")):
            for n in names:
                sections = run(["readelf", "-S", "-W", os.path.join(d, n)], check=True).stdout
                links.append(".gnu_debugaltlink" in sections)
        self.assertTrue(links and all(links), "debug files without .gnu_debugaltlink")

    def test_same_answers_as_unsplit(self):
        debug = os.path.join(self.split, "usr/lib/debug")
        for program in PROGRAMS:
            with self.subTest(program=program):
                addresses = covered_addresses(os.path.join(self.whole, program))
                self.assertGreater(len(addresses), 100)
                want = self.whereat(self.whole, program, addresses)
                got = self.whereat(self.split, program, addresses, debug)
                self.assertEqual((want.returncode, want.stderr), (0, ""))
                self.assertEqual((got.returncode, got.stderr), (0, ""))
                # -i added callers: the test covers inlined code.
                self.assertGreater(want.stdout.count("\n"), 2 * len(addresses))
                self.assertNotIn("\n??\n", "\n" + want.stdout)
                self.assertEqual(got.stdout.splitlines(), want.stdout.splitlines())


if __name__ == "__main__":
    unittest.main(argv=["test_dbgsym", "-v"])
