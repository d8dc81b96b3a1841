"""The install step of kairon, run into a scratch DESTDIR: the systemd unit,
its options file, the kairon/udp entry of the services database, and the
system user with the files it writes, as systemd-sysusers and
systemd-tmpfiles make them in that root."""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

import lab

BUILD = os.path.dirname(os.path.dirname(os.path.abspath(lab.kairon_path())))
SCRIPT = os.path.join(BUILD, "kairon", "cmake_install.cmake")
ENTRY = "kairon\t\t525/udp\t\t\t# time synchronisation daemon\n"


class Install(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kairon-install-")
        self.services = os.path.join(self.root, "etc", "services")

    def tearDown(self):
        shutil.rmtree(self.root)

    def install(self, services=None):
        if services is not None:
            os.makedirs(os.path.dirname(self.services), exist_ok=True)
            with open(self.services, "w") as f:
                f.write(services)
        env = dict(os.environ, DESTDIR=self.root)
        r = subprocess.run(["cmake", "-DCMAKE_INSTALL_PREFIX=/usr", "-P", SCRIPT], env=env,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        if os.path.exists(self.services):
            with open(self.services) as f:
                return f.read()
        return None

    def test_services_entry(self):
        cases = [
            ("ssh\t\t22/tcp\nntp\t\t123/udp\n", "ssh\t\t22/tcp\nntp\t\t123/udp\n" + ENTRY),
            ("ntp 123/udp", "ntp 123/udp\n" + ENTRY),
            ("", ENTRY),
            ("kairon 525/tcp\n# kairon 525/udp\n", "kairon 525/tcp\n# kairon 525/udp\n" + ENTRY),
            ("kairon 600/udp\n", "kairon 600/udp\n"),
            ("timed 525/udp timeserver kairon # old name\n",
             "timed 525/udp timeserver kairon # old name\n"),
        ]
        for before, after in cases:
            with self.subTest(before=before):
                self.assertEqual(self.install(before), after)
                self.assertEqual(self.install(), after)   # a second install adds nothing

    def test_no_services_file_is_left_alone(self):
        self.assertIsNone(self.install())
        self.assertFalse(os.path.exists(self.services))

    def test_options_file_kept_once_there(self):
        options = os.path.join(self.root, "etc", "default", "kairon")
        self.install()
        with open(options) as f:
            self.assertIn('\nKAIRON_OPTS=""\n', f.read())
        with open(options, "w") as f:
            f.write('KAIRON_OPTS="-M"\n')
        self.install()
        with open(options) as f:
            self.assertEqual(f.read(), 'KAIRON_OPTS="-M"\n')

    def test_unit_and_man_page(self):
        self.install()
        with open(os.path.join(self.root, "usr/lib/systemd/system/kairon.service")) as f:
            unit = f.read()
        self.assertIn("\nExecStart=/usr/sbin/kairon -d $KAIRON_OPTS\n", unit)
        self.assertTrue(os.path.exists(os.path.join(self.root, "usr/sbin/kairon")))
        self.assertTrue(os.path.exists(os.path.join(self.root, "usr/share/man/man8/kairon.8")))
        for line in ("User=_kairon", "NoNewPrivileges=yes", "StateDirectory=kairon",
                     "AmbientCapabilities=CAP_SYS_TIME CAP_NET_BIND_SERVICE CAP_NET_RAW",
                     "CapabilityBoundingSet=CAP_SYS_TIME CAP_NET_BIND_SERVICE CAP_NET_RAW",
                     "ReadWritePaths=-/var/log/kairon.log -/var/log/wtmp"):
            self.assertIn("\n%s\n" % line, unit)

    def test_system_user_and_the_files_it_writes(self):
        """The declarations make the user, a member of utmp, and give it the
        trace file and the state directory; the install itself makes none."""
        self.install()
        for path in ("etc/passwd", "var/log", "var/lib"):
            self.assertFalse(os.path.exists(os.path.join(self.root, path)), path)
        os.makedirs(os.path.join(self.root, "etc"), exist_ok=True)
        with open(os.path.join(self.root, "etc/passwd"), "w") as f:
            f.write("root:x:0:0:root:/root:/bin/sh\n")
        with open(os.path.join(self.root, "etc/group"), "w") as f:
            f.write("root:x:0:\nutmp:x:43:\n")
        for tool in (["systemd-sysusers"], ["systemd-tmpfiles", "--create"]):
            r = subprocess.run(tool + ["--root=" + self.root, "kairon.conf"], capture_output=True,
                               text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.root, "etc/passwd")) as f:
            users = {l.split(":")[0]: l.rstrip("\n").split(":") for l in f}
        with open(os.path.join(self.root, "etc/group")) as f:
            groups = {l.split(":")[0]: l.rstrip("\n").split(":") for l in f}
        user = users["_kairon"]
        uid, gid = int(user[2]), int(user[3])
        self.assertLess(uid, 1000)
        self.assertEqual(user[6], "/usr/sbin/nologin")
        self.assertEqual(int(groups["_kairon"][2]), gid)
        self.assertEqual(groups["utmp"][3].split(","), ["_kairon"])
        for path, kind, mode in (("var/log/kairon.log", stat.S_IFREG, 0o644),
                                 ("var/lib/kairon", stat.S_IFDIR, 0o755)):
            st = os.lstat(os.path.join(self.root, path))
            self.assertEqual((stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid),
                             (kind, mode, uid, gid), path)


if __name__ == "__main__":
    unittest.main()
