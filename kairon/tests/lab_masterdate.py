"""Date changes carried out by the master: direct SETDATE (small, large,
untrusted) and SETDATEREQ forwarded by slaves (repeated, uncontrolled,
untrusted)."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from lab import Lab  # noqa: E402
from masterlab import Sim, host_time, round_results, roundms, run_round, signed, start_master  # noqa: E402

DATE = r"\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}"


def payload(t):
    sec = int(t)
    return {"sec": sec, "usec": int(round((t - sec) * 1e6)) % 1000000}


class MasterDates(unittest.TestCase):
    def test_date_changes(self):
        with Lab() as lab:
            net = lab.network("10.1.0.0/24")
            master = lab.host("master", net)
            trusted = lab.host("trusty", net, offset_ms=50)
            untrusted = lab.host("shady", net, offset_ms=30)
            sims = {"trusty": Sim(trusted), "shady": Sim(untrusted)}
            stranger = Sim(untrusted, name="stranger", port=526)
            _, trace = start_master(master, "-F", "master", "trusty")
            for s in sims.values():
                self.assertIsNotNone(s.recv("MASTERUP", timeout=10))
                s.send("SLAVEUP", master, seq=3)
            trace.wait(r"^readmsg: LOOP ")   # the first round: both hosts are set
            for s in sims.values():
                s.drain()

            # A trusted SETDATE 4.2 s ahead moves the network through a round.
            trace.set_mark()
            seq = sims["trusty"].send("SETDATE", master, seq=901, **payload(host_time(master) + 4.2))
            self.assertIsNotNone(sims["trusty"].recv("DATEACK", seq=seq, timeout=3))
            trace.wait(r"^readmsg: LOOP |^local correction")
            text = trace.wait(r"^local correction of (\d+) ms\.$")
            correction = int(text.group(1))
            self.assertAlmostEqual(correction, 4200, delta=100)
            master.wait_syslog(r"^date changed by trusty from %s$" % DATE)
            deltas, _ = round_results(trace.since())
            for name, s in sims.items():
                adj = s.recv("ADJTIME", timeout=3)
                self.assertIsNotNone(adj, name)
                self.assertEqual((signed(adj.sec), signed(adj.usec)), roundms(correction - deltas[name]))
            self.assertAlmostEqual(master.pending_ms(), correction, delta=100)
            self.assertNotIn("median of", trace.since())

            # The network delta is held off for two further rounds.
            medians = [len(re.findall(r"^median of", run_round(sims["trusty"], master, trace), re.M))
                       for _ in range(3)]
            self.assertEqual(medians, [0, 0, 1])

            # 20 s ahead: the clock is set, with the two wtmp records, and
            # every slave gets the new time.
            for s in sims.values():
                s.drain()
            before = master.offset_ms()
            target = host_time(master) + 20
            seq = sims["trusty"].send("SETDATE", master, seq=902, **payload(target))
            self.assertIsNotNone(sims["trusty"].recv("DATEACK", seq=seq, timeout=3))
            for name, s in sims.items():
                st = s.recv("SETTIME", timeout=5)
                self.assertIsNotNone(st, name)
                self.assertAlmostEqual(st.sec + st.usec / 1e6, target, delta=1.0)
            self.assertAlmostEqual(master.offset_ms() - before, 20000, delta=300)
            marks = [(r.line, r.user, r.host) for r in master.wtmp()]
            self.assertEqual(marks, [("|", "date", ""), ("}", "date", "")])
            master.wait_syslog(r"^date changed by trusty from %s$" % DATE)

            # An untrusted SETDATE is refused; every slave is sent the master's time.
            for s in sims.values():
                s.drain()
            sims["shady"].send("SETDATE", master, seq=903, **payload(host_time(master) + 100))
            master.wait_syslog(r"^attempted date change by shady to %s$" % DATE)
            for name, s in sims.items():
                st = s.recv("SETTIME", timeout=5)
                self.assertIsNotNone(st, name)
                self.assertAlmostEqual(st.sec + st.usec / 1e6, host_time(master), delta=1.0)
            self.assertIsNone(sims["shady"].recv("DATEACK", timeout=0.3))
            self.assertEqual(len(master.wtmp()), 2)

            # A trusted slave's SETDATEREQ is carried out once; its repetition
            # (same seq) changes nothing.
            trace.set_mark()
            for s in sims.values():
                s.drain()
            sims["trusty"].send("SETDATEREQ", master, seq=500, **payload(host_time(master) + 2))
            self.assertIsNotNone(sims["trusty"].recv("DATEACK", seq=500, timeout=3))
            text = trace.wait(r"^local correction of (\d+) ms\.$")
            self.assertAlmostEqual(int(text.group(1)), 2000, delta=100)
            for name, s in sims.items():
                self.assertIsNotNone(s.correction(), name)   # SETTIME: they are 20 s behind now
            trace.set_mark()
            sims["trusty"].send("SETDATEREQ", master, seq=500, **payload(host_time(master) + 2))
            self.assertIsNone(sims["trusty"].recv("DATEACK", timeout=1.5))
            self.assertNotIn("measurements starting", trace.since())
            self.assertIn("readmsg: SETDATEREQ 1 500 ", trace.since())

            # From a host that is not controlled: refused and logged.
            stranger.send("SETDATEREQ", master, seq=501, **payload(host_time(master) + 2))
            master.wait_syslog(r"^attempted SET DATEREQ by uncontrolled stranger to %s$" % DATE)
            self.assertIsNone(stranger.recv("DATEACK", timeout=0.3))

            # From a controlled host that is not trusted: refused, and every
            # slave is sent the master's time.
            for s in sims.values():
                s.drain()
            sims["shady"].send("SETDATEREQ", master, seq=502, **payload(host_time(master) + 2))
            master.wait_syslog(r"^attempted SET DATEREQ by untrusted shady to %s$" % DATE)
            for name, s in sims.items():
                self.assertIsNotNone(s.recv("SETTIME", timeout=5), name)
            self.assertIsNone(sims["shady"].recv("DATEACK", timeout=0.3))


if __name__ == "__main__":
    unittest.main()
