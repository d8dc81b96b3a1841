"""The virtual clock: what the C library calls of a lab host see and do."""

import os
import time
import unittest

from lab import Lab, tool

PROBE = tool("vclockprobe")


def probe(host, *args, **kw):
    r = host.run([PROBE] + [str(a) for a in args], **kw)
    return r.stdout.strip()


class VirtualClock(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        cls.kernel = cls.lab.host("kernelslew", offset_ms=2500)
        cls.instant = cls.lab.host("instantslew", slew="instant")
        cls.drifter = cls.lab.host("drifter", drift_ppm=-123.456)
        cls.lab.build()

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def setUp(self):
        for h in (self.kernel, self.instant):
            h.set_offset_ms(0)

    def test_every_reading_call_sees_the_offset(self):
        self.kernel.set_offset_ms(2500)
        before = time.time()
        tv, ts, t = probe(self.kernel, "now").split()
        after = time.time()
        for value in (float(tv), float(ts)):
            self.assertGreaterEqual(value, before + 2.5 - 0.001)
            self.assertLessEqual(value, after + 2.5 + 0.001)
        self.assertIn(int(t), (int(float(tv)), int(float(tv)) + 1))
        self.assertAlmostEqual(self.kernel.offset_ms(), 2500, delta=0.001)
        self.assertAlmostEqual(self.kernel.now(), time.time() + 2.5, delta=0.05)
        out = self.kernel.run([tool("vclockctl"), "offset", self.kernel.clock.path]).stdout
        self.assertEqual(int(out), 2500000)

    def test_settimeofday_and_clock_settime_move_the_offset_only(self):
        probe(self.kernel, "adjtime", 5, 0)
        target = time.time() + 100
        self.assertEqual(probe(self.kernel, "set", "%.6f" % target), "")
        # Less the time the probe took to start.
        self.assertAlmostEqual(self.kernel.offset_ms(), 100000, delta=1000)
        self.assertEqual(self.kernel.pending_ms(), 0, "a step ends the slew")
        self.assertEqual(probe(self.kernel, "step", -300), "")
        self.assertAlmostEqual(self.kernel.offset_ms(), -200000, delta=1000)
        self.assertLess(abs(time.time() - target + 100), 60, "the machine's clock moved")

    def test_adjtime_slews_at_the_kernel_rate_and_returns_the_remainder(self):
        start = time.monotonic()
        self.assertEqual(probe(self.kernel, "adjtime", 1, 0), "0 0")
        called = time.monotonic()
        time.sleep(0.4)
        read_start = time.monotonic()
        applied_ns, pending_ns = self.kernel.clock.read()
        read_end = time.monotonic()
        applied_us = applied_ns / 1000
        # 500 us per second of slew, within what the timing allows.
        self.assertGreaterEqual(applied_us, 500 * (read_start - called) - 1)
        self.assertLessEqual(applied_us, 500 * (read_end - start) + 1)
        self.assertEqual(applied_ns + pending_ns, 10 ** 9)
        # A new call replaces the pending slew; the old delta is what was left.
        sec, usec = map(int, probe(self.kernel, "adjtime", 0, -20000).split())
        self.assertEqual(sec, 0)
        self.assertGreater(usec, 990000)
        self.assertLess(usec, 1000000 - int(applied_us))
        self.assertAlmostEqual(self.kernel.pending_ms(), -20, delta=1)

    def test_old_delta_of_a_negative_slew_has_both_parts_negative(self):
        probe(self.kernel, "adjtime", -2, 500000)
        sec, usec = map(int, probe(self.kernel, "query").split())
        self.assertEqual(sec, -1)
        self.assertLess(usec, -499000)
        self.assertGreater(usec, -500001)
        probe(self.kernel, "adjtime", 0, 0)
        self.assertEqual(self.kernel.pending_ms(), 0)

    def test_adjtime_beyond_the_c_library_limit_is_refused(self):
        self.assertEqual(probe(self.kernel, "adjtime", 3000, 0), "errno 22")
        self.assertEqual(self.kernel.pending_ms(), 0)

    def test_adjtimex_single_shot_and_refused_modes(self):
        singleshot, ss_read, status = 0x8001, 0xa001, 0x0010
        self.kernel.set_offset_ms(-5000)
        result, old, sec = map(int, probe(self.kernel, "adjtimex", singleshot, 300000).split())
        self.assertEqual((result, old), (0, 0))
        self.assertAlmostEqual(sec, time.time() - 5, delta=2)
        _, left, _ = map(int, probe(self.kernel, "adjtimex", ss_read, 0).split())
        self.assertGreater(left, 299000)
        self.assertLessEqual(left, 300000)
        self.assertAlmostEqual(self.kernel.pending_ms(), left / 1000, delta=1)
        self.assertEqual(probe(self.kernel, "adjtimex", status, 0), "errno 22")
        self.assertEqual(probe(self.kernel, "adjtimex", 0x0002 | status, 0), "errno 22")

    def test_a_drifting_clock_runs_at_its_rate_plus_frequency_plus_slew(self):
        # Against the real monotonic clock, inside the host: a step of the
        # machine's clock would move both alike.
        h = self.drifter
        self.assertEqual(h.drift_ppm(), -123.456)
        out = h.run([tool("vclockctl"), "drift", h.clock.path]).stdout
        self.assertEqual(out, "-123.456000\n")
        cases = [  # frequency set (ppm x 2^16), adjtime slew (s), expected ppm
            (0, 0, -123.456),
            (6586368, 0, -22.956),           # +100.5 ppm
            (-600 * 65536, -1, -1123.456),   # bounded at -500 ppm; the slew's 500 us/s
        ]
        try:
            for freq, slew, want in cases:
                with self.subTest(freq=freq, slew=slew):
                    probe(h, "freq", "adjtimex", freq)
                    probe(h, "adjtime", slew, 0)
                    ppm, bound = map(float, probe(h, "rate", 0.5).split())
                    self.assertAlmostEqual(ppm, want, delta=bound + 0.01)
        finally:
            probe(h, "freq", "adjtimex", 0)
            probe(h, "adjtime", 0, 0)
        # The drift is the lab's own, not a call's: it stays and can be set.
        h.set_drift_ppm(250)
        ppm, bound = map(float, probe(h, "rate", 0.5).split())
        self.assertAlmostEqual(ppm, 250, delta=bound + 0.01)
        h.set_drift_ppm(-123.456)
        self.assertAlmostEqual(h.offset_ms(), 0, delta=5, msg="a new rate counts from now")

    def test_adjtimex_frequency_is_read_back_and_bounded_as_the_kernel_does(self):
        tolerance = 500 << 16
        cases = [("adjtimex", 6586368, 6586368),       # 100.5 ppm
                 ("ntp_adjtime", -65536 * 80, -65536 * 80),
                 ("clock_adjtime", 600 << 16, 500 << 16),
                 ("adjtimex", -(10 ** 9), -500 << 16),
                 ("ntp_adjtime", 0, 0)]
        try:
            for call, scaled, read in cases:
                with self.subTest(call=call, scaled=scaled):
                    self.assertEqual(probe(self.kernel, "freq", call, scaled),
                                     "0 %d %d" % (read, tolerance))
                    self.assertEqual(probe(self.kernel, "freq", call),
                                     "0 %d %d" % (read, tolerance))
                    self.assertEqual(self.kernel.frequency_ppm(), read / 65536)
        finally:
            probe(self.kernel, "freq", "adjtimex", 0)
        self.assertEqual(self.kernel.drift_ppm(), 0, "the drift is not the frequency")

    def test_instant_slew_applies_at_once(self):
        self.assertEqual(probe(self.instant, "adjtime", -1, 250000), "0 0")
        self.assertAlmostEqual(self.instant.offset_ms(), -750, delta=0.001)
        self.assertEqual(probe(self.instant, "query"), "0 0")

    def test_logwtmp_is_recorded_with_the_virtual_time(self):
        self.kernel.set_offset_ms(-3600 * 1000)
        before = len(self.kernel.wtmp())
        probe(self.kernel, "wtmp", "|", "date", "")
        probe(self.kernel, "wtmp", "{", "date", "")
        records = self.kernel.wtmp()[before:]
        self.assertEqual([(r.line, r.user) for r in records], [("|", "date"), ("{", "date")])
        self.assertAlmostEqual(records[0].time, time.time() - 3600, delta=5)
        out = self.kernel.run([tool("vclockctl"), "wtmp", self.kernel.clock.path]).stdout
        self.assertIn("\t|\tdate\t", out)

    def test_a_call_the_library_misses_fails_for_want_of_the_right(self):
        # settimeofday(NULL, NULL) as a system call changes nothing, but the
        # kernel still asks for CAP_SYS_TIME first.
        self.assertEqual(probe(self.kernel, "rawset"), "errno 1")
        self.assertEqual(probe(self.kernel, "rawset", clock=False), "errno 1")

    def test_deny_refuses_every_setting_call_and_leaves_reading(self):
        self.kernel.set_offset_ms(1000)
        deny = {"VCLOCK_DENY": "1"}
        singleshot, ss_read = 0x8001, 0xa001
        for args in (("set", "1000000000.0"), ("step", 5), ("adjtime", 0, 5000),
                     ("adjtimex", singleshot, 5000)):
            with self.subTest(args=args):
                self.assertEqual(probe(self.kernel, *args, env=deny), "errno 1")
        self.assertEqual(probe(self.kernel, "query", env=deny), "0 0")
        self.assertEqual(probe(self.kernel, "adjtimex", ss_read, 0, env=deny).split()[:2], ["0", "0"])
        self.assertAlmostEqual(self.kernel.offset_ms(), 1000, delta=0.001)
        self.assertEqual(self.kernel.pending_ms(), 0)


class StateFile(unittest.TestCase):
    def test_a_writer_killed_inside_a_write_does_not_hang_readers(self):
        import struct
        import subprocess
        import tempfile
        from lab import ClockState
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "vclock")
            subprocess.run([tool("vclockctl"), "init", path, "-42000"], check=True)
            dead = subprocess.Popen(["true"])
            dead.wait()
            with open(path, "r+b") as f:
                f.seek(8)
                f.write(struct.pack("<Ii", 1, dead.pid))
            out = subprocess.run([tool("vclockctl"), "offset", path], capture_output=True,
                                 text=True, timeout=10).stdout
            self.assertEqual(out, "-42000\n")
            self.assertEqual(ClockState(path).read(), (-42000000, 0))
            # The next writer takes the lock over.
            subprocess.run([tool("vclockctl"), "set", path, "7"], check=True, timeout=10)
            self.assertEqual(ClockState(path).read(), (7000, 0))


class Isolate(unittest.TestCase):
    ISOLATE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "isolate")

    def isolate(self, *args):
        import subprocess
        return subprocess.run([self.ISOLATE] + [str(a) for a in args], capture_output=True,
                              text=True, timeout=30)

    def test_the_exit_status_is_the_commands(self):
        self.assertEqual(self.isolate("sh", "-c", "exit 7").returncode, 7)
        self.assertEqual(self.isolate("true").returncode, 0)

    def test_the_host_has_private_files_and_the_guarded_virtual_clock(self):
        private = "lab-isolate-%d.log" % os.getpid()
        script = ('hostname; cat /etc/services; echo x > /var/log/%s && cat /var/log/%s; '
                  'ip -o link | wc -l; %s rawset; %s drift "$VCLOCK_STATE"; '
                  '%s offset "$VCLOCK_STATE"'
                  % (private, private, PROBE, tool("vclockctl"), tool("vclockctl")))
        r = self.isolate("--offset", "-1500000", "--drift", "-0.5", "sh", "-c", script)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.split("\n")
        self.assertEqual(lines[:-2] + lines[-1:],
                         ["isolated", "kairon\t\t525/udp", "x", "1", "errno 1", "-0.500000", ""])
        # Less what half a ppm took away since the start.
        self.assertAlmostEqual(int(lines[-2]), -1500000, delta=20)
        self.assertFalse(os.path.exists("/var/log/" + private))

    def test_no_services_entry_on_request(self):
        r = self.isolate("--services", "none", "sh", "-c", "wc -c < /etc/services")
        self.assertEqual(r.stdout.strip(), "0")

    def test_syslog_is_captured_and_shown_when_the_command_fails(self):
        # The listener writes lines as they come: the command polls.
        r = self.isolate("sh", "-c", 'logger -p daemon.err -t kairon "recvfrom: gone"; '
                         'for i in $(seq 100); do grep -q "kairon: recvfrom" "$LAB_SYSLOG" && break; '
                         'sleep 0.05; done; grep -c "kairon: recvfrom: gone" "$LAB_SYSLOG"; exit 1')
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.strip(), "1")
        self.assertRegex(r.stderr, r"<27>.*kairon: recvfrom: gone")


if __name__ == "__main__":
    unittest.main()
