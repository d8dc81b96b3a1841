"""The timestamp exchange on real sockets: a keyed master (-U) measures its
keyed slaves in microseconds, the receive stamps the kernel's (SO_TIMESTAMPNS)
mapped by the virtual clock, and an unkeyed slave beside them with ICMP as
designed; the unkeyed slave drops the exchange's request as garbage.  The
oracle is the lab's own record of each virtual clock."""
import os
import re
import unittest

import keyedlab as kl
from lab import Lab

EXCHANGED = r"^exchanged delta (-?\d+) us, delay (\d+) us, (\d+) trials to %s +%s$"
CORRECTED = r"^readmsg: (?:SETTIME 1 \d+ .*|ADJTIME 1 \d+ +\((-?\d+),(\d+)\)) +\S+ +alpha$"
MEASURED = r"^measured delta +(-?\d+), \d+ trials to %s +%s$"


class Exchange(unittest.TestCase):
    def test_keyed_slaves_by_the_exchange_an_unkeyed_one_by_icmp(self):
        with Lab() as l:
            net = l.network("10.133.0.0/24")
            alpha, beta, gamma, delta, op = l.hosts_on(
                net, {"alpha": 0, "beta": 30.25, "gamma": -41.5, "delta": 22, "op": 0},
                slew="instant")
            l.build()
            keys = kl.write_keyfile(os.path.join(l.dir, "keys"), kl.KEY1)
            alpha.start_kairon("-M", "-t", "-K", keys, "-U")
            alpha.wait_syslog("This machine is master", timeout=40)
            for h in (beta, gamma):
                h.start_kairon("-t", "-R", "-K", keys)
            delta.start_kairon("-t")
            for h in (beta, gamma, delta):
                alpha.wait_trace(r"^readmsg: SLAVEUP 1 0 +\S+ +%s$" % h.name, timeout=30)
            peer = l.peer(op, name="op")

            def round_now(n):
                # A TEST, signed as an operator's host would sign it, asks for a round.
                msg = kl.message("TEST", seq=5000 + n, name="op")
                peer.send(0, alpha, raw=kl.sign(msg, kl.KEY1, (op.addr, peer.port),
                                               alpha.addr).hex())
                alpha.wait_trace(r"^(measurements finished at .*\n(.*\n)*?){%d}" % n, timeout=30)

            # Round 1: the first round sets the new slaves' time; its
            # measurement is what the clocks were before.
            before = {h.name: h.offset_us() - alpha.offset_us() for h in (beta, gamma, delta)}
            round_now(1)
            for h in (beta, gamma):
                m = alpha.wait_trace(EXCHANGED % (re.escape(h.addr), h.name), timeout=5)
                self.assertAlmostEqual(int(m.group(1)), before[h.name], delta=500)
                # The kernel's stamps: a veth pair's delay, whatever the daemon did meanwhile.
                self.assertLess(int(m.group(2)), 5000)
            m = alpha.wait_trace(MEASURED % (re.escape(delta.addr), delta.name), timeout=5)
            self.assertAlmostEqual(int(m.group(1)), before["delta"] / 1000, delta=3)
            self.assertFalse(re.search(EXCHANGED % (r"\S+", "delta"), alpha.trace(), re.M))
            for h in (beta, gamma):
                h.wait_trace(CORRECTED, timeout=10)
            # Round 2: corrections in microseconds, slewed in full with -R
            # (slews instant here): each slave is told what it is off by.
            for h in (beta, gamma):
                h.set_offset_ms(h.offset_ms() + (1.7 if h is beta else -2.3))
            off = {h.name: h.offset_us() - alpha.offset_us() for h in (beta, gamma)}
            round_now(2)
            for h in (beta, gamma):
                h.wait_trace(r"^(%s(.*\n)*?){2}" % CORRECTED, timeout=10)
            # alpha moves by the network's correction (the median, traced
            # when not 0), each slave by that less what it is off.
            own = re.findall(r"^local correction of (-?[\d.]+) ms\.$",
                             alpha.trace().split("measurements finished at")[2], re.M)
            own_us = float(own[0]) * 1000 if own else 0
            for h in (beta, gamma):
                sec, usec = re.findall(CORRECTED, h.trace(), re.M)[-1]
                self.assertAlmostEqual(int(sec) * 1e6 + int(usec), own_us - off[h.name], delta=300)
            # and once alpha has moved too (after the last slave's answer),
            # each slave is where alpha's full correction puts it.  alpha,
            # without -R, trims a small correction of its own ("trimming
            # delta"), so it may stop short of that by the part it left out.
            after = alpha.trace().split("measurements finished at")[2]
            trimmed = re.findall(r"^trimming delta (-?\d+) usec to (-?\d+)$", after, re.M)
            short = int(trimmed[0][0]) - int(trimmed[0][1]) if trimmed else 0
            for h in (beta, gamma):
                l.wait(lambda: abs(h.offset_us() - alpha.offset_us() - short) < 300, timeout=10,
                       what="%s within 0.3 ms of alpha's full correction" % h.name)
            # An unkeyed daemon given the exchange's request answers nothing
            # and drops it as garbage; its clock stays.
            before_delta = delta.offset_us()
            peer.send(0, delta, raw=kl.message(25, seq=77, name="op", sec=1, usec=2).hex())
            delta.wait_trace(r"^garbage message: #25 1 77 +%s +op$" % re.escape(op.addr))
            # Any answer would have left before the trace line was written.
            self.assertIsNone(peer.recv(seq=77, src=delta.addr, timeout=0.5))
            self.assertAlmostEqual(delta.offset_us(), before_delta, delta=50)
            # (beta and gamma, without -U, do reject delta's unsigned broadcasts.)
            for h in (alpha, beta, gamma):
                self.assertFalse([t for t in h.syslog() if "bad MAC" in t or "replayed" in t],
                                 h.name)

    def test_a_keyed_slave_that_does_not_answer_the_exchange_is_left_alone(self):
        # beta is keyed but never sees the exchange's requests (the lab drops
        # type 25 at its door, as an attacker on the path could): each round
        # the master asks twice (the second time, and after the first such
        # round every time, with the short wait) and still measures beta by
        # ICMP, but corrects a keyed slave from the exchange alone: beta's
        # clock stays, and the log says so once.
        with Lab() as l:
            net = l.network("10.134.0.0/24")
            alpha, beta, op = l.hosts_on(net, {"alpha": 0, "beta": 30.25, "op": 0},
                                         slew="instant")
            l.build()
            l.loss(100, dst=beta, tsp_type=25)
            keys = kl.write_keyfile(os.path.join(l.dir, "keys"), kl.KEY1)
            alpha.start_kairon("-M", "-t", "-K", keys)
            alpha.wait_syslog("This machine is master", timeout=40)
            beta.start_kairon("-t", "-R", "-K", keys)
            alpha.wait_trace(r"^readmsg: SLAVEUP 1 0 +\S+ +beta$", timeout=30)
            peer = l.peer(op, name="op")
            tried = r"^exchange: beta did not answer after (\d+) trials$"
            beta.set_offset_ms(alpha.offset_ms() + 12.3)
            for n in range(1, 4):
                msg = kl.message("TEST", seq=6000 + n, name="op")
                peer.send(0, alpha, raw=kl.sign(msg, kl.KEY1, (op.addr, peer.port),
                                               alpha.addr).hex())
                alpha.wait_trace(r"^(measurements finished at .*\n(.*\n)*?){%d}" % n, timeout=30)
                this = alpha.trace().split("measurements starting at")[n].split("finished at")[0]
                # Tried twice: 3 s the first time (ten trials), then 0.5 s.
                trials = [int(t) for t in re.findall(tried, this, re.M)]
                self.assertEqual(len(trials), 2, this)
                self.assertEqual(trials[0] == 10, n == 1, this)
                self.assertLessEqual(trials[1], 6, this)
                m = re.search(MEASURED % (re.escape(beta.addr), "beta"), this, re.M)
                self.assertIsNotNone(m, this)
                self.assertAlmostEqual(int(m.group(1)), 12.3, delta=2)
                self.assertRegex(this, re.compile(r"^beta not corrected from an ICMP reading$",
                                                  re.M))
            # The master loop waits again once the last round is over: any
            # correction would have been acknowledged, and so traced by beta.
            alpha.wait_trace(r"^(measurements finished at .*\n(.*\n)*?){3}(.*\n)*?readmsg: "
                             r"looking for ANY from ANY, ANYNET$", timeout=10)
            self.assertFalse(re.search(CORRECTED, beta.trace(), re.M), beta.trace())
            self.assertAlmostEqual(beta.offset_ms() - alpha.offset_ms(), 12.3, delta=1)
            self.assertEqual([t for t in alpha.syslog() if "signed exchange" in t],
                             ["beta answers ICMP but not the signed exchange: not corrected"])
            self.assertFalse(re.search(EXCHANGED % (r"\S+", "beta"), alpha.trace(), re.M))

if __name__ == "__main__":
    unittest.main()
