"""kairon without root: as an unprivileged uid holding only the capabilities
of its unit (a lab host never has CAP_SYS_TIME; the virtual clock answers in
its place) the daemons elect, measure and correct as before, and a daemon
that lacks a right names it at start-up instead of failing later."""
import grp
import os
import re
import time
import unittest

import lab
from lab import KAIRON_CAPS, UNPRIVILEGED, Lab
from slavelab import AnsweringPeer, masters

KAIRON = lab.kairon_path()
BIND = "CAP_NET_BIND_SERVICE"
RAW = "CAP_NET_RAW"
CAP_BITS = {BIND: 10, RAW: 13}


def capabilities(pid):
    """The effective, permitted and ambient sets of a process, as names."""
    sets = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("CapEff", "CapPrm", "CapAmb"):
                bits = int(value, 16)
                sets[key] = sorted(n for n, b in CAP_BITS.items() if bits >> b & 1)
                if bits & ~sum(1 << b for b in CAP_BITS.values()):
                    sets[key].append("others: %x" % bits)
    return sets


def uids(pid):
    with open("/proc/%d/status" % pid) as f:
        return [int(u) for u in re.search(r"^Uid:\s+(.*)$", f.read(), re.M).group(1).split()]


def round_on(master, op, timeout=20):
    """Starts a round with TEST and waits until its measurements are over."""
    done = master.trace().count("measurements finished at")
    deadline = time.monotonic() + timeout
    while master.trace().count("measurements finished at") == done:
        if time.monotonic() >= deadline:
            raise AssertionError("no round on %s within %gs" % (master.name, timeout))
        op.send("TEST", master, seq=0)
        end = min(deadline, time.monotonic() + 5)
        while master.trace().count("measurements finished at") == done and time.monotonic() < end:
            time.sleep(0.1)


class WithItsCapabilities(unittest.TestCase):
    def test_elects_measures_and_corrects(self):
        with Lab() as l:
            net = l.network("10.67.0.0/24", name="lan")
            offsets = {"alpha": 0, "beta": 1800, "gamma": -900, "delta": 700}
            h = {n: l.host(n, net, offset_ms=o, slew="instant") for n, o in offsets.items()}
            op = AnsweringPeer(l.host("op", net), port=526)
            h["alpha"].start_kairon("-M", "-t", user=UNPRIVILEGED)
            h["alpha"].wait_syslog(r"^This machine is master$", timeout=20)
            h["beta"].start_kairon("-M", "-t", user=UNPRIVILEGED)
            for name in ("gamma", "delta"):
                h[name].start_kairon(user=UNPRIVILEGED)
            for name in ("beta", "gamma", "delta"):
                h[name].wait_syslog(r"^slave to alpha$", timeout=40)
            for d in (x.kairon for x in h.values()):
                self.assertEqual(uids(d.pid), [UNPRIVILEGED] * 4)
                self.assertEqual(capabilities(d.pid),
                                 {"CapEff": [BIND, RAW], "CapPrm": [BIND, RAW], "CapAmb": [BIND, RAW]})

            # The master measures every slave over its raw socket and corrects it.
            round_on(h["alpha"], op)
            round_on(h["alpha"], op)
            for name in ("beta", "gamma", "delta"):
                self.assertRegex(h["alpha"].trace(), r"measured delta +-?\d+, \d+ trials to \S+ +%s\n" % name)
            slaves = [h[n] for n in ("beta", "gamma", "delta")]
            l.wait(lambda: max(abs(x.offset_ms() - h["alpha"].offset_ms()) for x in slaves) < 10,
                   timeout=10, what="every clock within 10 ms of alpha")

            # A new master after the old one died opens its raw socket only now.
            h["alpha"].kairon.kill()
            h["beta"].set_offset_ms(h["beta"].offset_ms() + 600)
            op.send("TEST", h["beta"], seq=0)
            h["beta"].wait_syslog(r"^This machine is a candidate time master$", timeout=10)
            h["beta"].wait_syslog(r"^This machine is master$", timeout=10)
            for name in ("gamma", "delta"):
                h[name].wait_syslog(r"^slave to beta$", timeout=10)
            round_on(h["beta"], op)
            round_on(h["beta"], op)
            self.assertRegex(h["beta"].trace(), r"measured delta +-?\d+, \d+ trials to \S+ +gamma\n")
            l.wait(lambda: max(abs(h[n].offset_ms() - h["beta"].offset_ms())
                               for n in ("gamma", "delta")) < 10,
                   timeout=10, what="gamma and delta within 10 ms of beta")
            self.assertEqual(masters([h["beta"], h["gamma"], h["delta"]]), [h["beta"]])
            for x in h.values():
                self.assertEqual(x.kairon.output(), "", x.name)
                self.assertFalse([t for t in x.syslog() if "needs CAP_" in t or "raw socket" in t],
                                 x.syslog())


class MissingRights(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        cls.host = cls.lab.host("lonely", cls.lab.network("10.68.0.0/24"))
        cls.lab.build()

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def test_start_up_names_the_missing_capability(self):
        cases = [
            # arguments, capabilities held, environment, standard error
            ([], (), {}, "bind: Permission denied (needs CAP_NET_BIND_SERVICE)\n"),
            (["-M"], (RAW,), {}, "bind: Permission denied (needs CAP_NET_BIND_SERVICE)\n"),
            (["-M"], (BIND,), {}, "kairon: cannot open raw socket: Operation not permitted "
                                  "(needs CAP_NET_RAW)\n"),
            (["-F", "lonely"], (BIND,), {}, "kairon: cannot open raw socket: Operation not "
                                            "permitted (needs CAP_NET_RAW)\n"),
            (["-G", "group1"], (BIND,), {}, "kairon: cannot open raw socket: Operation not "
                                            "permitted (needs CAP_NET_RAW)\n"),
            ([], KAIRON_CAPS, {"VCLOCK_DENY": "1"}, "kairon: cannot adjust the clock: Operation "
                                                    "not permitted (needs CAP_SYS_TIME)\n"),
            (["-M"], KAIRON_CAPS, {"VCLOCK_DENY": "1"}, "kairon: cannot adjust the clock: "
                                                        "Operation not permitted (needs CAP_SYS_TIME)\n"),
        ]
        for args, caps, env, expect in cases:
            with self.subTest(args=args, caps=caps, env=env):
                r = self.host.run([KAIRON, "-d"] + args, user=UNPRIVILEGED, caps=caps, env=env)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", expect))

    def test_a_host_that_may_not_be_master_needs_no_raw_socket(self):
        d = self.host.start_kairon("-t", user=UNPRIVILEGED, caps=(BIND,))
        try:
            self.host.wait_trace(r"(Net status:\n(.*\n)*?\tnets=.*\n(.*\n)*?){3}", timeout=20)
            self.assertTrue(d.running())
            self.assertEqual(d.output(), "")
        finally:
            d.kill()

    def test_wtmp_that_cannot_be_written_is_warned_of(self):
        group = grp.getgrnam("utmp") if "utmp" in {g.gr_name for g in grp.getgrall()} else grp.getgrgid(0)
        wtmp = os.path.join(self.host.dir, "log", "wtmp")
        with open(wtmp, "w"):
            pass
        os.chown(wtmp, 0, group.gr_gid)
        os.chmod(wtmp, 0o664)
        try:
            d = self.host.start_kairon(user=UNPRIVILEGED)
            try:
                warning = "kairon: warning: cannot write /var/log/wtmp: Permission denied " \
                          "(needs group %s)\n" % group.gr_name
                self.lab.wait(lambda: d.output() == warning, timeout=10,
                              what="the wtmp warning, got %r" % d.output())
                self.assertTrue(d.running())
            finally:
                d.kill()
            # Root may write it: no warning.
            d = self.host.start_kairon("-t")
            try:
                self.host.wait_trace(r"\tnets=", timeout=10)
                self.assertEqual(d.output(), "")
            finally:
                d.kill()
        finally:
            os.unlink(wtmp)


if __name__ == "__main__":
    unittest.main()
