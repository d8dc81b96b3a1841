"""What the package tests share: where the fixture left the packages, and
scratch directories under LAB_TMPDIR."""
import glob
import os
import subprocess
import tempfile

DEBS = os.environ.get("DEBS_DIR", "")
BUILD = os.environ.get("BUILD_DIR", "")
VERSION = os.environ.get("PROJECT_VERSION", "")
PROGRAMS = ("kairon", "mapferry", "whereat")


def deb(name):
    """The package NAME built by the fixture (NAME may end in -dbgsym)."""
    found = glob.glob(os.path.join(DEBS, "%s_*.deb" % name))
    if len(found) != 1:
        raise AssertionError("expected one %s package in %s, found %s (did packages.build run?)"
                             % (name, DEBS, found))
    return found[0]


def scratch(prefix):
    return tempfile.mkdtemp(prefix=prefix, dir=os.environ.get("LAB_TMPDIR") or None)


def run(cmd, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 300)
    return subprocess.run(cmd, **kw)


def control_field(path, field):
    r = run(["dpkg-deb", "-f", path, field], check=True)
    return r.stdout.strip()
