#!/usr/bin/env python3
"""The dependency check's parts on small cases, and the check on a fixture
build and on this build without libdw-dev (which it must miss: dwarf.h).

    test_check_deps.py BUILD SOURCE
"""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_deps  # noqa: E402

BUILD, SOURCE = (os.path.abspath(a) for a in sys.argv[1:3])
del sys.argv[1:3]
CHECKER = os.path.join(HERE, "check_deps.py")


def scratch():
    return tempfile.TemporaryDirectory(dir=os.environ.get("LAB_TMPDIR"))


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class Relations(unittest.TestCase):
    def test_fields(self):
        cases = [
            ("", []),
            ("a", [["a"]]),
            ("a (>= 1.2), b", [["a"], ["b"]]),
            ("a | b (<< 2) | c", [["a", "b", "c"]]),
            ("python3:any, libc6:amd64", [["python3"], ["libc6"]]),
            ("d [amd64 i386], e [!hurd-any] <!nocheck>", [["d"], ["e"]]),
            ("debhelper-compat (= 13),\n f,", [["debhelper-compat"], ["f"]]),
        ]
        for text, groups in cases:
            with self.subTest(text=text):
                self.assertEqual(check_deps.parse_relations(text), groups)

    def test_control_source_paragraph(self):
        with scratch() as d:
            write(f"{d}/control",
                  "# a comment\nSource: x\nBuild-Depends: a (>= 1),\n b | c,\n# inside\n d,\n"
                  "Build-Depends-Indep: e\nbuild-depends-arch:\n f\nStandards-Version: 4\n\n"
                  "Package: x\nDepends: g\nBuild-Depends: h\n")
            self.assertEqual(check_deps.control_build_depends(f"{d}/control"),
                             [["a"], ["b", "c"], ["d"], ["f"], ["e"]])


class Closure(unittest.TestCase):
    # name, priority, essential, provides, depends
    RECORDS = [
        ("base", "required", "no", "", ""),
        ("ess", "optional", "yes", "", "esslib"),
        ("esslib", "optional", "no", "", ""),
        ("build-essential", "optional", "no", "", "gcc"),
        ("gcc", "optional", "no", "", "cpp, gcc | clang"),
        ("cpp", "optional", "no", "", "gcc"),  # a cycle
        ("clang", "optional", "no", "", ""),
        ("top", "optional", "no", "", "missing | second (>= 1), virt, "),
        ("second", "optional", "no", "", ""),
        ("provider", "optional", "no", "virt (= 1)", ""),
        ("apart", "optional", "no", "", ""),
    ]

    def setUp(self):
        self.installed = check_deps.Installed(self.RECORDS)

    def test_alternatives_take_the_first_installed(self):
        self.assertEqual(self.installed.closure([["top"]]), {"top", "second", "provider"})
        self.assertEqual(self.installed.closure([["gcc"]]), {"gcc", "cpp"})
        self.assertEqual(self.installed.closure([["nowhere"], ["apart"]]), {"apart"})

    def test_base_is_required_essential_and_build_essential(self):
        self.assertEqual(self.installed.base(),
                         {"base", "ess", "esslib", "build-essential", "gcc", "cpp"})


class FixtureBuild(unittest.TestCase):
    """A build directory that read dwarf.h and stdio.h, in a tree that
    declares only what packages.txt says."""

    def run_checker(self, build, source, *extra):
        return subprocess.run([sys.executable, CHECKER, "--build", build, "--source", source, *extra],
                              capture_output=True, text=True)

    def make(self, d, packages, linked=True):
        source, build = f"{d}/src", f"{d}/build"
        write(f"{source}/debian/control", "Source: x\nBuild-Depends: cmake | nothing\n")
        write(f"{source}/part/packages.txt", packages)
        write(f"{source}/part/x.h", "")
        target = f"{build}/part/CMakeFiles/x.dir"
        write(f"{target}/x.cpp.o.d",
              f"CMakeFiles/x.dir/x.cpp.o: {source}/part/x.cpp \\\n"
              f"  /usr/include/stdio.h /usr/include/dwarf.h \\\n"
              f"  {source}/part/x.h CMakeFiles/x.dir/generated.h /tmp/cc-gone-1234.o\n")
        write(f"{target}/link.txt", "/usr/bin/c++ -O2 CMakeFiles/x.dir/x.cpp.o -o x\n")
        write(f"{build}/part/CMakeFiles/xa.dir/link.txt", "/usr/bin/ar qc libxa.a a.o\n")
        if linked:
            write(f"{target}/link.d", "x: \\\n  /lib/x86_64-linux-gnu/libc.so.6\n\n")
        return build, source

    def test_undeclared_header_is_named_with_its_package(self):
        with scratch() as d:
            r = self.run_checker(*self.make(d, "# nothing\n"))
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            lines = r.stderr.splitlines()
            self.assertEqual(len(lines), 1, r.stderr)
            self.assertIn("/usr/include/dwarf.h (read by part/CMakeFiles/x.dir/x.cpp.o.d)", lines[0])
            self.assertIn("from libdw-dev", lines[0])

    def test_declared_in_packages_txt_passes(self):
        with scratch() as d:
            r = self.run_checker(*self.make(d, "libdw-dev\n"))
            self.assertEqual(r.returncode, 0, r.stderr)
            # stdio.h, dwarf.h, libc.so.6; not the tree's, the build's nor a vanished file
            self.assertIn("the 3 files", r.stdout)
            r = self.run_checker(*self.make(d, "libdw-dev\n"), "--drop", "libdw-dev")
            self.assertEqual(r.returncode, 1)
            self.assertIn("from libdw-dev", r.stderr)

    def test_file_of_no_package_and_missing_link_record(self):
        with scratch() as d, scratch() as elsewhere:
            build, source = self.make(d, "libdw-dev\n", linked=False)
            write(f"{elsewhere}/local.h", "")
            with open(f"{build}/part/CMakeFiles/x.dir/x.cpp.o.d", "a", encoding="utf-8") as f:
                f.write(f"CMakeFiles/x.dir/y.cpp.o: {elsewhere}/local.h\n")
            r = self.run_checker(build, source)
            self.assertEqual(r.returncode, 1)
            self.assertIn(f"{elsewhere}/local.h (read by part/CMakeFiles/x.dir/x.cpp.o.d) "
                          "belongs to no Debian package", r.stderr)
            self.assertIn("part/CMakeFiles/x.dir: linked without a record", r.stderr)
            self.assertNotIn("xa.dir", r.stderr)

    def test_build_configured_inside_is_not_this_one(self):
        with scratch() as d:
            build, source = self.make(d, "libdw-dev\n")
            write(f"{build}/tidy/CMakeCache.txt", "")
            write(f"{build}/tidy/part/CMakeFiles/x.dir/link.txt", "/usr/bin/c++ x.o -o x\n")
            write(f"{build}/tidy/part/CMakeFiles/x.dir/x.cpp.o.d", "x.o: /usr/include/dwarf.h\n")
            r = self.run_checker(build, source, "--drop", "libdw-dev")
            self.assertEqual(r.returncode, 1)
            self.assertNotIn("tidy/", r.stderr)

    def test_empty_build_fails(self):
        with scratch() as d:
            os.makedirs(f"{d}/build")
            write(f"{d}/src/debian/control", "Source: x\n")
            r = self.run_checker(f"{d}/build", f"{d}/src")
            self.assertEqual(r.returncode, 1)
            self.assertIn("no compiler or linker dependency files", r.stderr)


class ThisBuild(unittest.TestCase):
    def test_without_libdw_dev_dwarf_h_is_missed(self):
        # whereat reads dwarf.h, which only libdw-dev brings in.
        r = subprocess.run([sys.executable, CHECKER, "--build", BUILD, "--source", SOURCE,
                            "--drop", "libdw-dev"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 1, r.stdout)
        found = [l for l in r.stderr.splitlines() if "/usr/include/dwarf.h (read by whereat/" in l]
        self.assertEqual(len(found), 1, r.stderr)
        self.assertIn("from libdw-dev, which neither debian/control's Build-Depends", found[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
