"""Each package holds what the project's install step installs for its
program, as cmake --install puts it into a scratch DESTDIR: nothing missing,
nothing extra, the same bytes and modes, plus Debian's documentation files.
The files under /etc are the conffiles, each binary's debugging information
is in the program's -dbgsym package, and the packaged programs start."""
import gzip
import os
import re
import shutil
import unittest

from debs import BUILD, PROGRAMS, VERSION, control_field, deb, run, scratch

DOCS = {
    "kairon": {"README.Debian", "changelog.gz", "copyright"},
    "mapferry": {"README.Debian", "changelog.gz", "copyright"},
    "whereat": {"changelog.gz", "copyright"},
}


def files_under(root):
    """Relative path -> absolute path of every file and symlink below ROOT."""
    found = {}
    for d, _, names in os.walk(root):
        for n in names:
            path = os.path.join(d, n)
            found[os.path.relpath(path, root)] = path
    return found


def cmake_layout(path):
    """Where a packaged file lies in the CMake install: this debhelper puts
    units under /lib/systemd/system, the same directory as
    /usr/lib/systemd/system on a merged /usr, and compresses man pages."""
    if path.startswith("lib/"):
        path = "usr/" + path
    if path.startswith("usr/share/man/") and path.endswith(".gz"):
        path = path[: -len(".gz")]
    return path


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    return gzip.decompress(data) if path.endswith(".gz") else data


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def build_id(path):
    r = run(["readelf", "-n", path], check=True)
    m = re.search(r"Build ID: ([0-9a-f]+)", r.stdout)
    return m.group(1) if m else None


def section_names(path):
    r = run(["readelf", "-W", "-S", path], check=True)
    return set(re.findall(r"\]\s+(\.\S+)", r.stdout))


class Contents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = scratch("pkg-contents-")
        cls.reference = {}
        for prog in PROGRAMS:
            dest = os.path.join(cls.tmp, "install-" + prog)
            script = os.path.join(BUILD, prog, "cmake_install.cmake")
            r = run(["cmake", "-DCMAKE_INSTALL_PREFIX=/usr", "-P", script],
                    env=dict(os.environ, DESTDIR=dest))
            assert r.returncode == 0, r.stdout + r.stderr
            cls.reference[prog] = files_under(dest)
        cls.whole = os.path.join(cls.tmp, "install")
        r = run(["cmake", "--install", BUILD, "--prefix", "/usr"],
                env=dict(os.environ, DESTDIR=cls.whole))
        assert r.returncode == 0, r.stdout + r.stderr
        cls.packaged = {}
        cls.control = {}
        for name in list(PROGRAMS) + [p + "-dbgsym" for p in PROGRAMS]:
            dest = os.path.join(cls.tmp, "deb-" + name)
            run(["dpkg-deb", "-x", deb(name), dest], check=True)
            run(["dpkg-deb", "-e", deb(name), os.path.join(dest, "DEBIAN")], check=True)
            cls.control[name] = os.path.join(dest, "DEBIAN")
            files = files_under(dest)
            cls.packaged[name] = {k: v for k, v in files.items() if not k.startswith("DEBIAN/")}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def program_files(self, prog):
        """The packaged files of PROG in the CMake layout, and its doc directory."""
        files, docs = {}, set()
        doc_dir = "usr/share/doc/%s/" % prog
        for rel, path in self.packaged[prog].items():
            if rel.startswith(doc_dir):
                docs.add(rel[len(doc_dir):])
            else:
                files[cmake_layout(rel)] = path
        return files, docs

    def test_each_package_holds_its_programs_install(self):
        for prog in PROGRAMS:
            with self.subTest(prog=prog):
                files, docs = self.program_files(prog)
                self.assertEqual(sorted(files), sorted(self.reference[prog]))
                self.assertEqual(docs, DOCS[prog])

    def test_the_programs_make_up_the_whole_install(self):
        # Nothing outside the three programs' directories installs a file
        # that no package would carry.
        union = {}
        for prog in PROGRAMS:
            union.update(self.reference[prog])
        self.assertEqual(sorted(union), sorted(files_under(self.whole)))

    def test_same_contents_and_modes(self):
        for prog in PROGRAMS:
            files, _ = self.program_files(prog)
            for rel, ref in sorted(self.reference[prog].items()):
                with self.subTest(file=rel):
                    path = files[rel]
                    self.assertEqual(os.stat(path).st_mode & 0o7777, os.stat(ref).st_mode & 0o7777)
                    if is_elf(ref):
                        self.assertTrue(is_elf(path))
                    else:
                        self.assertEqual(read(path), read(ref))

    def test_binaries_stripped_with_debug_info_in_dbgsym(self):
        for prog in PROGRAMS:
            with self.subTest(prog=prog):
                binaries = [p for p in self.program_files(prog)[0].values() if is_elf(p)]
                self.assertTrue(binaries)
                ids = set()
                for path in binaries:
                    sections = section_names(path)
                    self.assertNotIn(".debug_info", sections, path)
                    self.assertNotIn(".symtab", sections, path)
                    ids.add(build_id(path))
                debug = {rel for rel in self.packaged[prog + "-dbgsym"]
                         if rel.startswith("usr/lib/debug/.build-id/")}
                self.assertEqual(debug, {"usr/lib/debug/.build-id/%s/%s.debug" % (i[:2], i[2:])
                                         for i in ids})

    def conffiles(self, prog):
        path = os.path.join(self.control[prog], "conffiles")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return sorted(f.read().split())

    def test_files_under_etc_are_the_conffiles(self):
        for prog in PROGRAMS:
            with self.subTest(prog=prog):
                expected = sorted("/" + rel for rel in self.reference[prog] if rel.startswith("etc/"))
                self.assertEqual(self.conffiles(prog), expected)
        self.assertEqual(self.conffiles("kairon"), ["/etc/default/kairon"])
        self.assertEqual(self.conffiles("mapferry"), ["/etc/mapkeeper.conf"])

    def test_packaged_programs_start(self):
        # Built with Debian's flags and linked against what the packages
        # depend on; the daemon kairon runs only in the lab.
        for prog, path, args in (("whereat", "usr/bin/whereat", ["-V"]),
                                 ("mapferry", "usr/sbin/mapferry", ["--version"]),
                                 ("kairon", "usr/sbin/kaironctl", ["help"])):
            with self.subTest(program=path):
                r = run([self.packaged[prog][path]] + args, timeout=30)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_version_is_the_projects(self):
        for name in list(PROGRAMS) + [p + "-dbgsym" for p in PROGRAMS]:
            with self.subTest(package=name):
                self.assertEqual(control_field(deb(name), "Version"), VERSION)


if __name__ == "__main__":
    unittest.main()
