"""The install step of kairon, run into a scratch DESTDIR: the systemd unit,
its options file and the kairon/udp entry of the services database."""
import os
import shutil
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


if __name__ == "__main__":
    unittest.main()
