"""The trace file of a live daemon: its opening, the net status block, the
host table and the message lines."""
import os
import re
import time
import unittest

from lab import Lab

DATE = r"\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}"


class Trace(unittest.TestCase):
    def test_opening_and_message_lines(self):
        with Lab() as l:
            net = l.network("10.111.0.0/24")
            d = l.host("tracer", net)
            p = l.host("poker", net)
            l.build()
            d.start_kairon("-t")
            d.wait_trace(r"host table:", timeout=10)
            self.assertRegex(d.trace(),
                             r"^Tracing started at %s\n\n"
                             r"Net status:\n"
                             r"\t10\.111\.0\.0      NOMASTER\n"
                             r"\tnets=1 masters=0 slaves=0 ignored=1 delay2=(\d+)\n"
                             r"host table: 0 entries at %s\n\n" % (DATE, DATE))
            delay2 = int(re.search(r"delay2=(\d+)", d.trace()).group(1))
            self.assertTrue(360 <= delay2 <= 900, delay2)

            peer = l.peer(p, name="poker")
            peer.send("ADJTIME", d, seq=11, sec=-1, usec=500000)
            peer.send("LOOP", d, seq=12, hops=10)
            peer.send("SETTIME", d, seq=13, sec=741476948, usec=0)
            peer.send("ACK", d, seq=7)
            when = time.strftime("%b %d %H:%M:%S", time.localtime(741476948))
            addr = re.escape(p.addr) + " " * (15 - len(p.addr))
            d.wait_trace(r"ACK 1 7 ", timeout=10)
            t = d.trace()
            for line in (r"ADJTIME 1 11     \(-1,500000\) %s poker\n" % addr,
                         r"LOOP 1 12     #10 %s poker\n" % addr,
                         r"SETTIME 1 13     %s %s poker\n" % (when, addr),
                         r"ACK 1 7      %s poker\n" % addr):
                self.assertRegex(t, r"\w+ack: (no ack: )?" + line)

    def test_switching_at_run_time(self):
        with Lab() as l:
            net = l.network("10.113.0.0/24")
            d = l.host("switcher", net)
            p = l.host("operator", net)
            l.build()
            d.start_kairon("-t")
            d.wait_trace(r"(Net status:\n(.*\n)*?\tnets=.*\n(.*\n)*?){3}", timeout=20)
            op = l.peer(p, name="operator")

            def order(type, seq):
                op.send(type, d, seq=seq)
                self.assertIsNotNone(op.recv("ACK", seq=seq, timeout=5))

            # Already tracing: the file is kept, the status is written again.
            order("TRACEON", 1)
            t = d.wait_trace(r"(Net status:\n(.*\n)*?){4}", timeout=5) and d.trace()
            self.assertEqual(t.count("Tracing started"), 1)
            self.assertRegex(t, r"^Tracing started at ")

            order("TRACEOFF", 2)
            d.wait_trace(r"Tracing ended at %s\n\n\Z" % DATE, timeout=5)
            ended = d.trace()
            order("TRACEOFF", 3)   # tracing is off: nothing more is written
            time.sleep(0.3)
            self.assertEqual(d.trace(), ended)
            order("TRACEON", 4)
            t = d.wait_trace(r"host table:", timeout=5) and d.trace()
            self.assertEqual(ended.count("Tracing ended"), 1)
            self.assertRegex(t, r"^Tracing started at %s\n\nNet status:\n" % DATE)
            self.assertNotIn("Tracing ended", t)

    def test_unwritable_trace_file(self):
        """-t when the trace cannot be created: the daemon runs untraced and
        says nothing."""
        with Lab() as l:
            h = l.host("quiet", l.network("10.112.0.0/24"))
            l.build()
            os.makedirs(h.trace_path())   # a directory where the file should be
            d = h.start_kairon("-t", "-M")
            h.wait_syslog("This machine is master", timeout=15)
            self.assertTrue(d.running())
            self.assertEqual(d.output(), "")
            self.assertEqual(os.listdir(h.trace_path()), [])


if __name__ == "__main__":
    unittest.main()
