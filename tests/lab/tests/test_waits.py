"""The lab's waits end as soon as the daemon they wait for is gone, quoting
how it exited and what it said last; a daemon the lab stopped, or one the
test waited for, does not end them."""

import os
import shutil
import signal
import tempfile
import time
import unittest

from lab import DaemonExited, Lab, LabError, kairon_path

QUICK = 10   # seconds: far below every wait's deadline below
DEADLINE = 120


def waits(lab, host, peer):
    """Every kind of wait the lab offers, each for something that never comes."""
    return {
        "syslog": lambda: host.wait_syslog(r"^never logged$", timeout=DEADLINE),
        "trace": lambda: host.wait_trace(r"^never traced$", timeout=DEADLINE),
        "lab.wait": lambda: lab.wait(lambda: False, timeout=DEADLINE, what="nothing"),
        "spread": lambda: lab.wait_spread(0, [host, peer.host], timeout=DEADLINE),
        "peer": lambda: peer.recv("MASTERUP", timeout=DEADLINE),
    }


class Waits(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="lab-waits-", dir=os.environ.get("LAB_TMPDIR"))

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def fake(self, name, script):
        path = os.path.join(self.scratch, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + script)
        os.chmod(path, 0o755)
        return path

    def assert_every_wait_ends(self, daemon_path, args, expect):
        """Each wait raises DaemonExited within QUICK seconds, its message
        holding every text of expect."""
        with Lab() as lab:
            net = lab.network("10.83.0.0/24")
            a, b = lab.host("alpha", net, offset_ms=5000), lab.host("beta", net)
            peer = lab.peer(b)
            a.start_kairon(*args, kairon=daemon_path)
            for what, wait in waits(lab, a, peer).items():
                with self.subTest(wait=what):
                    start = time.monotonic()
                    with self.assertRaises(DaemonExited) as caught:
                        wait()
                    self.assertLess(time.monotonic() - start, QUICK)
                    for text in expect:
                        self.assertIn(text, str(caught.exception))
                    self.assertIs(caught.exception.daemon, a.kairon)

    def test_a_daemon_that_cannot_be_found(self):
        missing = os.path.join(self.scratch, "no", "kairon")
        self.assert_every_wait_ends(missing, ["-M"], [
            "%s -d -M in alpha exited with status 127 while the lab was waiting" % missing,
            "its last output:\n    labhost: %s: No such file or directory" % missing])

    def test_a_daemon_that_exits_at_once(self):
        usage = "kairon: [-dtMR] [-i net|-n net] [-F host1 host2 ...]"
        self.assert_every_wait_ends(kairon_path(), ["-q"], [
            "kairon -d -q in alpha exited with status 1", "its last output:\n    " + usage])

    def test_only_the_last_lines_are_quoted(self):
        chatty = self.fake("chatty", "for i in $(seq 1 25); do echo line $i; done\nexit 3\n")
        with Lab() as lab:
            h = lab.host("alpha", lab.network("10.84.0.0/24"))
            h.start_kairon(kairon=chatty)
            with self.assertRaises(DaemonExited) as caught:
                lab.wait(lambda: False, timeout=DEADLINE)
            text = str(caught.exception)
            self.assertIn("exited with status 3 while the lab was waiting for condition", text)
            self.assertTrue(text.endswith("\n".join("    line %d" % i for i in range(16, 26))), text)
            self.assertNotIn("line 15\n", text)

    def test_a_daemon_killed_by_a_signal(self):
        crash = self.fake("crash", "echo about to crash\nkill -SEGV $$\n")
        with Lab() as lab:
            h = lab.host("alpha", lab.network("10.85.0.0/24"))
            h.start_kairon(kairon=crash)
            with self.assertRaises(DaemonExited) as caught:
                h.wait_trace("never", timeout=DEADLINE)
            self.assertIn("was killed by signal 11 (SIGSEGV) while the lab was waiting for "
                          "trace 'never' on alpha\nits last output:\n    about to crash",
                          str(caught.exception))

    def test_last_words_in_syslog_are_still_found(self):
        # The line reaches the host's listener after the daemon's call; the
        # daemon may be gone before it is written out.
        parting = self.fake("parting", 'logger -t kairon "parting words"\nexit 1\n')
        with Lab() as lab:
            h = lab.host("alpha", lab.network("10.86.0.0/24"))
            d = h.start_kairon(kairon=parting)
            self.assertEqual(h.wait_syslog(r"^parting words$", timeout=DEADLINE), "parting words")
            self.assertEqual(d.returncode, 1)

    def test_daemons_stopped_or_waited_for_do_not_end_a_wait(self):
        quits = self.fake("quits", "exit 0\n")
        sleeper = self.fake("sleeper", "exec sleep 600\n")
        with Lab() as lab:
            net = lab.network("10.87.0.0/24")
            a, b, c = lab.host("alpha", net), lab.host("beta", net), lab.host("gamma", net)
            a.start_kairon(kairon=sleeper).stop()
            b.start_kairon(kairon=sleeper).kill()
            c.start_kairon(kairon=sleeper).signal(signal.SIGTERM)
            self.assertEqual(c.kairon.wait(), -signal.SIGTERM)
            self.assertEqual(a.start_kairon(kairon=quits).wait(), 0)
            for h in (a, b, c):
                with self.subTest(host=h.name):
                    with self.assertRaises(LabError) as caught:
                        h.wait_syslog("never", timeout=1.5)
                    self.assertNotIsInstance(caught.exception, DaemonExited)
                    self.assertEqual(str(caught.exception),
                                     "timed out after 1.5s waiting for 1 x syslog 'never' on %s"
                                     % h.name)

    def test_a_dead_daemon_elsewhere_leaves_a_hosts_own_waits_alone(self):
        quits = self.fake("quits", "exit 0\n")
        with Lab() as lab:
            net = lab.network("10.88.0.0/24")
            a, b = lab.host("alpha", net), lab.host("beta", net)
            a.start_kairon(kairon=quits)
            with self.assertRaises(DaemonExited):
                lab.wait(lambda: False, timeout=DEADLINE)
            with self.assertRaises(LabError) as caught:
                b.wait_trace("never", timeout=1.5)
            self.assertNotIsInstance(caught.exception, DaemonExited)


if __name__ == "__main__":
    unittest.main()
