"""ICMP timestamp replies of lab hosts: their virtual clocks, never the kernel's."""

import os
import sys
import unittest

from lab import Lab, tool

PROBE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "icmpprobe.py")


def ask(src, dst_addr, count=1, wait=0.5):
    """The replies src gets to timestamp requests to dst_addr."""
    r = src.run([sys.executable, PROBE, dst_addr, count, wait], guard=False, clock=False)
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    return [dict((k, int(v) if v.lstrip("-").isdigit() else v)
                 for k, v in (f.split("=") for f in line.split()[1:]))
            for line in r.stdout.splitlines()]


def assert_stamped(test, reply, offset_ms):
    """The reply's stamps were taken by a clock offset_ms ahead of the
    asker's, between the request's sending and the reply's arrival: exact
    whatever the round trip (1 ms for the millisecond grain)."""
    for stamp in ("recv", "xmit"):
        test.assertGreaterEqual(reply[stamp] - offset_ms, reply["orig"] - 1, reply)
        test.assertLessEqual(reply[stamp] - offset_ms, reply["now"] + 1, reply)


class Responder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        net = cls.lab.network("10.77.0.0/24")
        cls.asker = cls.lab.host("asker", net)
        cls.ahead = cls.lab.host("ahead", net, offset_ms=1500)
        cls.mute = cls.lab.host("mute", net, icmp=False)
        cls.fast = cls.lab.host("fast", net, drift_ppm=500)
        cls.slow = cls.lab.host("slow", net, drift_ppm=-500)
        cls.late = cls.lab.host("late", net, icmp_delay_ms=40)
        cls.lab.build()

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def test_a_host_answers_with_its_virtual_clock_as_the_kernel_would(self):
        replies = ask(self.asker, self.ahead.addr, count=3)
        self.assertEqual(sorted(r["seq"] for r in replies), [0, 1, 2])
        for r in replies:
            self.assertEqual((r["src"], r["len"], r["ok"]), (self.ahead.addr, 20, "True"))
            self.assertEqual(r["recv"], r["xmit"])
            assert_stamped(self, r, 1500)

    def test_a_changed_clock_is_answered_at_once(self):
        self.ahead.set_offset_ms(-40000)
        try:
            [r] = ask(self.asker, self.ahead.addr)
            assert_stamped(self, r, -40000)
        finally:
            self.ahead.set_offset_ms(1500)

    def test_the_stamps_follow_the_drift_and_the_frequency(self):
        # 1000 ppm either way (drift and ADJ_FREQUENCY at their bounds): wait
        # until each clock is 3 ms away, so that stamps that missed the rate
        # would fall outside the round trip's bracket.
        for h, scaled in ((self.fast, 500 << 16), (self.slow, -500 << 16)):
            h.run([tool("vclockprobe"), "freq", "adjtimex", scaled], check=True)
        self.lab.wait(lambda: min(abs(self.fast.offset_ms()), abs(self.slow.offset_ms())) > 3,
                      timeout=30)
        for h in (self.fast, self.slow):
            offset = h.offset_ms()   # 1 us later per ms until the request is answered
            [r] = ask(self.asker, h.addr, wait=0.2)
            assert_stamped(self, r, offset)

    def test_the_kernels_own_reply_is_suppressed(self):
        self.assertEqual(ask(self.asker, self.mute.addr), [])
        # The oracle's check: without the lab's rule the kernel does answer.
        self.mute.run(["nft", "delete", "table", "ip", "lab"], guard=False, clock=False, check=True)
        try:
            [r] = ask(self.asker, self.mute.addr)
            assert_stamped(self, r, 0)
        finally:
            self.lab._load_filters([self.mute])
        self.assertEqual(ask(self.asker, self.mute.addr), [])

    def test_a_silenced_host_does_not_answer(self):
        self.ahead.icmp(False)
        try:
            self.assertEqual(ask(self.asker, self.ahead.addr), [])
        finally:
            self.ahead.icmp(True)
        self.assertEqual(len(ask(self.asker, self.ahead.addr)), 1)

    def test_a_slow_host_answers_late_stamped_midway(self):
        [r] = ask(self.asker, self.late.addr)
        assert_stamped(self, r, 0)
        # 20 ms on each side of the stamp (1 ms for the grain).
        self.assertGreaterEqual(r["recv"] - r["orig"], 19, r)
        self.assertGreaterEqual(r["now"] - r["xmit"], 19, r)

    def test_a_broadcast_request_is_ignored(self):
        self.assertEqual(ask(self.asker, "10.77.0.255"), [])


if __name__ == "__main__":
    unittest.main()
