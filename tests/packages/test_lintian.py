"""lintian finds no error and no warning in the packages built (the six
packages and the build's .changes and .buildinfo)."""
import glob
import os
import re
import shutil
import unittest

from debs import DEBS, run, scratch


class Lintian(unittest.TestCase):
    def test_no_error_or_warning(self):
        changes = glob.glob(os.path.join(DEBS, "tessel_*.changes"))
        self.assertEqual(len(changes), 1, "no .changes in %s (did packages.build run?)" % DEBS)
        # lintian leaves its caches of ELF data (mldbm-elf-*) in TMPDIR.
        tmp = scratch("lintian-")
        try:
            r = run(["lintian", "--fail-on", "error,warning", "--info", changes[0]], timeout=600,
                    env=dict(os.environ, TMPDIR=tmp))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        report = r.stdout + r.stderr
        self.assertEqual([l for l in report.splitlines() if re.match(r"[EW]: ", l)], [], report)
        self.assertEqual(r.returncode, 0, report)


if __name__ == "__main__":
    unittest.main()
