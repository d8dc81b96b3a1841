"""kaironctl against live kairon daemons in the lab.

One network: alpha is the master and trusts alpha, beta and gamma; beta may
be master too; gamma is a plain slave; delta runs no daemon (and is trusted
by nobody); twin has two addresses on the network and runs a daemon on
another port, so that its answers leave from the address it was not asked at.
"""

import os
import re
import time
import unittest

from lab import Lab

KAIRONCTL = os.environ.get("KAIRONCTL", "kaironctl")
TWIN_PORT = 5525


class LiveNetwork(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = lab = Lab()
        try:
            net = lab.network("10.7.0.0/24")
            cls.alpha = lab.host("alpha", net, slew="instant")
            cls.beta = lab.host("beta", net, offset_ms=-800, slew="instant")
            cls.gamma = lab.host("gamma", net, offset_ms=1500, slew="instant")
            cls.delta = lab.host("delta", net)
            cls.twin = lab.host("twin", net, net, services="kairon\t%d/udp\n" % TWIN_PORT)
            lab.build()
            cls.alpha.start_kairon("-M", "-F", "alpha", "beta", "gamma")
            cls.alpha.wait_syslog("^This machine is master$", timeout=30)
            cls.beta.start_kairon("-M")
            cls.gamma.start_kairon()
            cls.twin.start_kairon()
            for h in (cls.beta, cls.gamma):
                h.wait_syslog("^slave to alpha$", timeout=30)
        except BaseException:
            lab.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def ctl(self, host, *args, timeout=60):
        start = time.monotonic()
        r = host.run([KAIRONCTL] + list(args), timeout=timeout)
        return r, time.monotonic() - start

    def check(self, host, args, status, out=None, err=None):
        r, took = self.ctl(host, *args)
        what = "%s: kaironctl %s\nstdout: %s\nstderr: %s" % (host.name, " ".join(args), r.stdout, r.stderr)
        self.assertEqual(r.returncode, status, what)
        if out is not None:
            self.assertRegex(r.stdout, out, what)
        if err is not None:
            self.assertRegex(r.stderr, err, what)
        else:
            self.assertEqual(r.stderr, "", what)
        return r, took

    def test_1_answers_and_failures(self):
        twin_other = self.twin.addrs[1]
        cases = [
            # asker, arguments, exit status, stdout, stderr
            (self.delta, ["msite", "alpha", "beta", "gamma"], 0,
             r"\Aalpha: master is alpha\nbeta: master is alpha\ngamma: master is alpha\n\Z", None),
            (self.gamma, ["msite"], 0, r"\Agamma: master is alpha\n\Z", None),
            (self.alpha, ["msite"], 0, r"\Aalpha: master is alpha\n\Z", None),
            (self.gamma, ["msite", "delta"], 2, r"\A\Z",
             r"\Akaironctl: delta: no time daemon there \(port unreachable\)\n\Z"),
            (self.gamma, ["msite", "nosuch.invalid", "alpha"], 1, r"\Aalpha: master is alpha\n\Z",
             r"\Akaironctl: nosuch\.invalid: .+\n\Z"),   # the resolver's words
            (self.beta, ["msite", "alpha", "delta"], 2, r"\Aalpha: master is alpha\n\Z", r"delta: no time"),
            (self.gamma, ["-p", str(TWIN_PORT), "trace", "on", twin_other], 3, r"\A\Z",
             r"\Akaironctl: %s: answer came from %s, not from the host asked\n\Z"
             % (re.escape(twin_other), re.escape(self.twin.addrs[0]))),
            (self.gamma, ["-p", str(TWIN_PORT), "trace", "off", self.twin.addrs[0]], 0,
             r"\A%s: tracing off\n\Z" % re.escape(self.twin.addrs[0]), None),
            (self.gamma, ["date", "tomorrow"], 1, r"\A\Z", r"bad time 'tomorrow'"),
            (self.gamma, ["frob"], 1, r"\A\Z", r"unknown command 'frob'"),
        ]
        for asker, args, status, out, err in cases:
            with self.subTest(asker=asker.name, args=args):
                self.check(asker, args, status, out, err)

    def test_1_lost_answers_are_a_local_failure(self):
        r = self.gamma.run(["sh", "-c", 'exec "$0" msite alpha >/dev/full', KAIRONCTL], timeout=60)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr, "kaironctl: write error on standard output: No space left on device\n")

    def test_2_trace_on_and_off(self):
        self.check(self.delta, ["trace", "on", "alpha", "gamma"], 0,
                   r"\Aalpha: tracing on\ngamma: tracing on\n\Z")
        for h in (self.alpha, self.gamma):
            h.wait_trace(r"^Tracing started at ", timeout=10)
        self.check(self.delta, ["trace", "off", "alpha", "gamma"], 0,
                   r"\Aalpha: tracing off\ngamma: tracing off\n\Z")
        for h in (self.alpha, self.gamma):
            h.wait_trace(r"^Tracing ended at ", timeout=10)

    def test_3_test_runs_a_round_now(self):
        # Far from the network, gamma is corrected by the round that TEST
        # starts, not 240 s later.
        self.lab.wait(lambda: abs(self.gamma.offset_ms() - self.alpha.offset_ms()) < 50, timeout=30,
                      what="gamma near alpha")
        self.gamma.set_offset_ms(self.alpha.offset_ms() + 400)
        self.check(self.delta, ["test", "alpha"], 0, r"\Aalpha: TEST sent\n\Z")
        self.lab.wait(lambda: abs(self.gamma.offset_ms() - self.alpha.offset_ms()) < 20, timeout=15,
                      what="the round to correct gamma")

    def test_4_election_on_a_slave(self):
        self.check(self.delta, ["election", "beta"], 0, r"\Abeta: TEST sent\n\Z")
        self.beta.wait_syslog(r"^This machine is a candidate time master$", timeout=15)
        # The master told the candidate to quit and is still the master.
        self.lab.wait(lambda: self.ctl(self.delta, "msite", "beta")[0].stdout == "beta: master is alpha\n",
                      timeout=30, interval=1, what="beta back as alpha's slave")

    def test_5_no_answer(self):
        self.lab.loss(100, src=self.delta, dst=self.gamma)
        try:
            _, took = self.check(self.delta, ["msite", "gamma"], 2, r"\A\Z",
                                 r"\Akaironctl: gamma: no answer\n\Z")
        finally:
            self.lab.heal()
        self.assertGreaterEqual(took, 6.0)   # the five waits, 6.2 s in all

    def test_6_date_through_a_slave_and_refused(self):
        before = self.alpha.offset_ms()
        records = len(self.alpha.wtmp())
        # From gamma itself, over the loopback; gamma forwards it to alpha.
        self.check(self.gamma, ["date", "+20"], 0, r"\Agamma: date change acknowledged\n\Z")
        self.lab.wait(lambda: self.alpha.offset_ms() - before > 19000, timeout=10,
                      what="alpha's clock set 20 s ahead")
        self.assertLess(self.alpha.offset_ms() - before, 21000)
        self.alpha.wait_syslog(r"^date changed by gamma from ", timeout=10)
        lines = [w.line for w in self.alpha.wtmp()[records:]]
        self.assertEqual(lines[:2], ["|", "}"])
        self.lab.wait(lambda: abs(self.beta.offset_ms() - self.alpha.offset_ms()) < 50, timeout=15,
                      what="beta set to the new time")

        # delta is not trusted: alpha refuses without a DATEACK.
        now = self.alpha.offset_ms()
        self.check(self.delta, ["date", "+30", "alpha"], 2, r"\A\Z",
                   r"\Akaironctl: alpha: no answer: the date change was not confirmed\n\Z")
        self.alpha.wait_syslog(r"^attempted date change by delta to ", timeout=10)
        self.assertLess(abs(self.alpha.offset_ms() - now), 1000)


if __name__ == "__main__":
    unittest.main(verbosity=2)
