"""-R in one real kairon: the frequency it sets through the lab's clock, the
state file in its own /var/lib, and the trace and log lines.  A peer "boss"
plays the master and sends each correction from the slave's true offset
(read from the lab's clock, in whole milliseconds), a few seconds apart, so
that a drifting clock is learned in seconds instead of rounds of minutes.
What does not count as drift (a correction too large for it, a time
setting, a new master, a change of role) is checked at the daemon's own
cadence in simulated time: sim_rate."""

import os
import re
import time
import unittest

from lab import Lab, tool
from slavelab import AnsweringPeer, count, start

RATE = ("kairon", "rate")
RATE_LINE = re.compile(r"^-?\d+\.\d{3}\n$")


def wire(ms):
    """A correction in ms as the message's normalised (sec, usec)."""
    us = int(ms) * 1000
    sec = us // 1000000
    return sec, us - sec * 1000000


class Slave:
    """kairon -t ARGS as a slave of the peer boss; its clock drifts."""

    def __init__(self, lab, args=("-R",), drift=0, saved=None, kernel_ppm=None):
        self.lab = lab
        self.lan = lab.network("10.66.0.0/24", name="lan")
        self.host = lab.host("slave", self.lan, drift_ppm=drift, slew="instant")
        self.bosshost = lab.host("boss", self.lan)
        lab.build()
        if saved is not None:
            write_state(self.host, saved)
        if kernel_ppm is not None:
            self.host.run([tool("vclockprobe"), "freq", "adjtimex", int(kernel_ppm * 65536)],
                          check=True)
        self.learning = "-R" in args
        self.boss = AnsweringPeer(self.bosshost, "master")
        self.daemon = start(self.host, "-t", *args)
        assert self.boss.recv("SLAVEUP", timeout=15), "no SLAVEUP from the slave"

    def correct(self, ms=None):
        """One ADJTIME from boss: by default what the clock is off, in
        whole ms; waits until the slave has acted on it."""
        if ms is None:
            ms = -round(self.host.offset_ms())
        before = self.rate_lines()
        sec, usec = wire(ms)
        seq = self.boss.send("ADJTIME", self.host, sec=sec, usec=usec)
        assert self.boss.recv("ACK", seq=seq, timeout=5), "ADJTIME not acknowledged"
        if self.learning:
            self.lab.wait(lambda: self.rate_lines() > before, timeout=5,
                          what="the slave's rate trace line for ADJTIME %d" % seq)

    def rate_lines(self):
        return len(re.findall(r"^rate: -?\d+ ms from ", self.host.trace(), re.M))

    def learn(self, rounds, every=3):
        for _ in range(rounds):
            time.sleep(every)   # the drift needs time to show
            self.correct()


def write_state(host, text):
    os.makedirs(host.var_lib("kairon"), exist_ok=True)
    with open(host.var_lib(*RATE), "w") as f:
        f.write(text)


def last_rate_line(host):
    return [l for l in host.trace().splitlines() if re.match(r"rate: -?\d+ ms from ", l)][-1]


def read_state(host):
    with open(host.var_lib(*RATE)) as f:
        return f.read()


class Learning(unittest.TestCase):
    def test_a_drifting_slave_learns_its_rate_saves_it_and_logs_it_once(self):
        with Lab() as lab:
            s = Slave(lab, drift=400)
            s.host.wait_trace(r"^rate: frequency \+0\.000 ppm as the kernel has it$")
            self.assertFalse(os.path.exists(s.host.var_lib(*RATE)))
            s.correct()
            s.learn(8)
            freq = s.host.frequency_ppm()
            self.assertLess(freq, -300, "the clock runs 400 ppm fast")
            self.assertGreater(freq, -500)
            saved = read_state(s.host)
            self.assertRegex(saved, RATE_LINE)
            self.assertLess(abs(float(saved) + 400), 100)
            self.assertEqual(os.listdir(s.host.var_lib("kairon")), ["rate"])
            trace = s.host.trace()
            self.assertRegex(trace, r"(?m)^rate: -?\d+ ms from boss, first of a baseline; ")
            self.assertRegex(trace, r"(?m)^rate: -?\d+ ms from boss, counted; rate \+\d+\.\d{3} "
                                    r"ppm \+- \d+\.\d{3}, frequency -\d+\.\d{3} ppm$")
            changes = [t for t in s.host.syslog() if t.startswith("frequency correction changed")]
            self.assertEqual(len(changes), 1, changes)
            self.assertRegex(changes[0], r"^frequency correction changed from \+0\.0 to -\d+\.\d ppm$")
            self.assertEqual([r.severity for r in s.host.syslog_records()
                              if r.text.startswith("frequency correction")], ["notice"])

    def test_a_saved_rate_is_set_at_start(self):
        with Lab() as lab:
            s = Slave(lab, saved="-123.456\n", kernel_ppm=7)
            s.host.wait_trace(r"^rate: frequency -123\.456 ppm from /var/lib/kairon/rate$")
            self.assertAlmostEqual(s.host.frequency_ppm(), -123.456, delta=1e-4)  # 2^-16 ppm
            # Learning goes on from there.
            s.correct()
            self.assertRegex(last_rate_line(s.host),
                             r"^rate: -?\d+ ms from boss, first of a baseline; rate \+123\.456 ppm ")

    def test_without_R_nothing_is_read_set_or_written(self):
        with Lab() as lab:
            s = Slave(lab, args=(), drift=300, saved="-123.456\n", kernel_ppm=7)
            s.correct()
            s.learn(2, every=1)
            self.assertEqual(s.host.frequency_ppm(), 7)
            self.assertEqual(read_state(s.host), "-123.456\n")
            self.assertEqual(os.listdir(s.host.var_lib("kairon")), ["rate"])
            self.assertNotRegex(s.host.trace(), r"(?m)^rate: ")
            self.assertFalse([t for t in s.host.syslog() if t.startswith(
                ("frequency correction", "ignoring /var/lib", "cannot save", "adjtimex"))])


class StateFile(unittest.TestCase):
    def test_a_damaged_or_absurd_file_is_ignored_with_a_log_line(self):
        cases = [
            ("garbage\n", "not a frequency in ppm"),
            ("", "not a frequency in ppm"),
            ("12.5 13\n", "not a frequency in ppm"),
            ("nan\n", "not a frequency in ppm"),
            ("1\0" + "2\n", "not a frequency in ppm"),
            ("1" * 100 + "\n", "not a frequency in ppm"),
            ("900\n", "900.000 ppm is beyond 500 ppm"),
            ("-500.5\n", "-500.500 ppm is beyond 500 ppm"),
        ]
        with Lab() as lab:
            net = lab.network("10.67.0.0/24")
            h = lab.host("lonely", net)
            lab.build()
            h.run([tool("vclockprobe"), "freq", "adjtimex", 7 * 65536], check=True)
            for text, problem in cases:
                with self.subTest(text=text):
                    write_state(h, text)
                    logged = count(h, r"^ignoring /var/lib/kairon/rate: ")
                    d = start(h, "-R", "-t")
                    h.wait_syslog(r"^ignoring /var/lib/kairon/rate: ", count=logged + 1)
                    self.assertEqual([t for t in h.syslog() if t.startswith("ignoring")][-1],
                                     "ignoring /var/lib/kairon/rate: " + problem)
                    h.wait_trace(r"^rate: frequency \+7\.000 ppm as the kernel has it$")
                    self.assertEqual(h.frequency_ppm(), 7)
                    d.stop()
            # One that cannot be read at all.
            os.unlink(h.var_lib(*RATE))
            os.mkdir(h.var_lib(*RATE))
            d = start(h, "-R")
            h.wait_syslog(r"^ignoring /var/lib/kairon/rate: Is a directory$")
            d.stop()
            self.assertFalse([r for r in h.syslog_records()
                              if r.text.startswith("ignoring") and r.severity != "warning"])

    def test_a_file_that_cannot_be_written_is_reported_once(self):
        with Lab() as lab:
            s = Slave(lab, drift=-450)
            with open(s.host.var_lib("kairon"), "w") as f:
                f.write("in the way\n")   # the directory cannot be made
            s.correct()
            s.learn(4, every=2)
            self.assertGreater(s.host.frequency_ppm(), 200, "learning goes on")
            lines = [t for t in s.host.syslog() if t.startswith("cannot save")]
            self.assertEqual(lines, ["cannot save the clock's rate in /var/lib/kairon/rate: "
                                     "Not a directory"])


if __name__ == "__main__":
    unittest.main()
