"""The receive queue, its automatic acknowledgements and the acknowledged
send, on live daemons, through the protocol peer."""
import re
import threading
import time
import unittest

from lab import Lab

SEEK_DONE = r"(Net status:\n(.*\n)*?\tnets=.*\n(.*\n)*?){3}"   # after the search for masters


def replies(peer, expect_last, timeout=5):
    """The (type, seq) of every answer up to the one with seq expect_last."""
    got = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        m = peer.recv(timeout=max(0.1, deadline - time.monotonic()))
        if m is None:
            break
        if m.type in ("MASTERUP", "LOOP", "SETTIME", "SLAVEUP", "MASTERREQ"):
            continue   # the daemon's own traffic
        got.append((m.type, m.seq))
        if m.seq == expect_last:
            break
    return got


class Acknowledgements(unittest.TestCase):
    def check_table(self, peer, daemon, table, **fields):
        """Sends every (type, reply) of the table; exactly the replies come,
        with the same sequence numbers; a closing TRACEON marks the end."""
        expect = []
        for i, (type, reply) in enumerate(table):
            seq = 4000 + i
            peer.send(type, daemon, seq=seq, **fields)
            if reply:
                expect.append((reply, seq))
        peer.send("TRACEON", daemon, seq=4999)
        expect.append(("ACK", 4999))
        self.assertEqual(replies(peer, 4999), expect)

    def test_by_status(self):
        with Lab() as l:
            net1, net2, net3, net4 = (l.network("10.8%d.0.0/24" % i) for i in range(1, 5))
            plain = l.host("plain", net1, net2)
            near = l.host("near", net1)
            far = l.host("far", net2)
            master = l.host("master", net3)
            mnear = l.host("mnear", net3)
            slave = l.host("slave", net4)
            boss = l.host("boss", net4)
            l.build()
            plain.start_kairon("-t", "-n", net1.name)
            master.start_kairon("-M", "-t")
            # boss plays master of net4: it answers the daemon's MASTERREQ.
            bosspeer = l.peer(boss, port=525, name="boss")
            slave.start_kairon("-t")
            req = bosspeer.recv("MASTERREQ", timeout=10)
            self.assertIsNotNone(req)
            bosspeer.send("MASTERACK", slave, seq=req.seq)
            for h in (plain, master, slave):
                h.wait_trace(SEEK_DONE, timeout=20)
            self.assertRegex(master.trace(), r"\t10\.83\.0\.0 +MASTER\n")
            self.assertRegex(slave.trace(), r"\t10\.84\.0\.0 +SLAVE\n")

            p = l.peer(near, name="near")
            self.check_table(p, plain.addr, [
                ("QUIT", "ACK"), ("TRACEON", "ACK"), ("MASTERREQ", None), ("ADJTIME", None),
                ("ACCEPT", None), ("SLAVEUP", None), ("MSITEREQ", None), ("RESOLVE", None)])
            # Versions above 1 are dropped; so is a message carrying the
            # daemon's own name, except a loop probe.
            self.check_table(p, plain.addr, [("QUIT", None)], version=2)
            self.check_table(p, plain.addr, [("QUIT", "ACK")], version=0)
            self.check_table(p, plain.addr, [("QUIT", None)], name="plain")
            self.assertRegex(plain.trace(), r"readmsg: discard own QUIT 1 4000 +%s +plain\n"
                             % re.escape(near.addr))
            # A datagram shorter than a message is not completed with older
            # bytes: this QUIT of 12 bytes gets no answer.
            self.check_table(p, plain.addr, [("QUIT", None)], raw="0d010fa0" + "00" * 8)
            self.assertIn("readmsg: short message of 12 bytes from %s\n" % near.addr, plain.trace())
            self.assertIn("readmsg: version mismatch\n", plain.trace())

            # From a network the daemon does not use only operator requests pass.
            s = l.peer(far, name="far")
            self.check_table(s, plain.addr_on(net2), [("QUIT", None), ("MASTERREQ", None)])
            self.assertRegex(plain.trace(), r"readmsg: discard null net QUIT 1 4000 +%s +far\n"
                             % re.escape(far.addr))

            mp = l.peer(mnear, name="mnear")
            self.check_table(mp, master.addr, [
                ("MASTERREQ", "MASTERACK"), ("RESOLVE", "MASTERACK"), ("MSITEREQ", "ACK"),
                ("TRACEON", "ACK"), ("ADJTIME", None), ("ACCEPT", None), ("DATEACK", None),
                ("QUIT", "ACK")])

            self.check_table(bosspeer, slave.addr, [
                ("ADJTIME", "ACK"), ("ACCEPT", "ACK"), ("REFUSE", "ACK"), ("TRACEON", "ACK"),
                ("MASTERREQ", None), ("MSITEREQ", None), ("RESOLVE", None), ("QUIT", "ACK")])


class Queue(unittest.TestCase):
    def test_queue_and_retries_during_the_search_for_a_master(self):
        """While a master-capable daemon asks for a master (five tries,
        200 to 3200 ms) everything else is queued: a flood of 3040 unwanted
        messages empties the queue, and of three SLAVEUP from one host only
        the newest is handed on."""
        with Lab() as l:
            net = l.network("10.91.0.0/24")
            d = l.host("d", net)
            listener = l.host("listener", net)
            sender = l.host("sender", net)
            l.build()
            ears = l.peer(listener, port=525, name="listener")
            mouth = l.peer(sender, name="sender")
            heard = []

            def listen():
                t0 = None
                while len(heard) < 5:
                    m = ears.recv("MASTERREQ", timeout=10)
                    if m is None:
                        return
                    now = time.monotonic()
                    t0 = t0 or now
                    heard.append(((now - t0) * 1000, m.seq))

            t = threading.Thread(target=listen)
            t.start()
            d.start_kairon("-M", "-t")
            d.wait_trace(r"acksend: to broadcast: MASTERREQ", timeout=10)
            for i in range(3040):
                mouth.send("DATEACK", d, seq=i + 1)
            for seq in (101, 102, 103):
                mouth.send("SLAVEUP", d, seq=seq)
            t.join()
            d.wait_syslog("This machine is master", timeout=15)
            trace = d.wait_trace(r"\tdup readmsg: found SLAVEUP 1 103 ", timeout=10) and d.trace()

            self.assertEqual(len(heard), 5, heard)
            self.assertEqual(len({seq for _, seq in heard}), 1)
            gaps = [b[0] - a[0] for a, b in zip(heard, heard[1:])]
            for gap, nominal in zip(gaps, (200, 400, 800, 1600)):
                self.assertGreater(gap, nominal - 50, gaps)
                self.assertLess(gap, nominal + 250, gaps)
            self.assertTrue("readmsg: discarding 3040 msgs\n" in trace)
            self.assertRegex(trace, r"readmsg: found SLAVEUP 1 101 +10\.91\.0\.3 +sender\n"
                                    r"\tdup readmsg: found SLAVEUP 1 102 +10\.91\.0\.3 +sender\n"
                                    r"\tdup readmsg: found SLAVEUP 1 103 ")
            # Only the newest was handed on, once.
            self.assertEqual(trace.count("\nreadmsg: found SLAVEUP"), 1)

    def test_wrong_sequence_number(self):
        """An answer with another sequence number is traced and ignored: the
        daemon listens again without resending, so four requests go out."""
        with Lab() as l:
            net = l.network("10.92.0.0/24")
            d = l.host("d", net)
            m = l.host("m", net)
            l.build()
            ears = l.peer(m, port=525, name="m")
            d.start_kairon("-M", "-t")
            first = ears.recv("MASTERREQ", timeout=10)
            ears.send("MASTERACK", d, seq=(first.seq + 1) % 65536)
            more = []
            while True:
                r = ears.recv("MASTERREQ", timeout=4)
                if r is None:
                    break
                more.append(r.seq)
            self.assertEqual(more, [first.seq] * 3)
            self.assertIn("acksend: seq # %d!=%d\n" % ((first.seq + 1) % 65536, first.seq),
                          d.trace())
            d.wait_syslog("This machine is master", timeout=5)


if __name__ == "__main__":
    unittest.main()
