"""A submaster's duties on the networks it masters, with one real kairon:
slave on "up" under a peer that answers as master, master of "down1" and
"down2", where peers listen and answer as its slaves."""

import time
import unittest

from lab import Lab
from slavelab import AnsweringPeer, count, start, vnow, wire_time


def discards(host):
    return host.trace().count("\ndiscarding forwarded LOOP\n")


class Submaster(unittest.TestCase):
    def test_duties(self):
        with Lab() as lab:
            up = lab.network("10.70.0.0/24", name="up")
            down1 = lab.network("10.70.1.0/24", name="down1")
            down2 = lab.network("10.70.2.0/24", name="down2")
            sub = lab.host("sub", up, down1, down2, slew="instant")
            lab.host("boss", up)
            lab.host("d1", down1)
            lab.host("d2", down2)
            lab.host("mute", down2)
            lab.build()
            boss = AnsweringPeer(lab["boss"], "master")
            d1 = AnsweringPeer(lab["d1"], "slave")
            d2 = AnsweringPeer(lab["d2"], "slave")
            mute = AnsweringPeer(lab["mute"])
            # Only boss (and sub itself) is trusted.
            start(sub, "-F", "boss", "-t")
            sub.wait_trace(r"nets=3 masters=2 slaves=1 ignored=0", timeout=25)

            with self.subTest("one probe of its own on each mastered network"):
                p1 = d1.recv("LOOP", timeout=8)
                p2 = d2.recv("LOOP", timeout=2)
                self.assertIsNotNone(p1)
                self.assertIsNotNone(p2)
                self.assertEqual((p1.name, p1.hops, p2.name, p2.hops), ("sub", 10, "sub", 10))
                self.assertEqual(p2.seq, (p1.seq + 1) % 65536)

            with self.subTest("a foreign probe from the slave network is passed on"):
                for peer in (d1, d2):
                    peer.drain()
                boss.send("LOOP", sub.addr_on(up), seq=900, name="far", hops=1)
                for peer in (d1, d2):
                    m = peer.recv("LOOP", timeout=3)
                    self.assertIsNotNone(m, peer.host.name)
                    self.assertEqual((m.seq, m.name, m.hops), (900, "far", 0))
                boss.send("LOOP", sub.addr_on(up), seq=901, name="far", hops=0)
                self.assertIsNone(d1.recv("LOOP", timeout=1.5))

            with self.subTest("a probe from its own address on a mastered network"):
                # sub hears its own probes and forwards too: count afresh.
                time.sleep(1)
                before = discards(sub)
                own = AnsweringPeer(sub, port=527)
                own.send("LOOP", sub.addr_on(down1), seq=902, name="whoever", hops=3)
                lab.wait(lambda: discards(sub) == before + 1, timeout=5, what="one more discard")
                self.assertIsNone(d1.recv("QUIT", timeout=0.5))
                own.close()

            with self.subTest("a conflict with no other master"):
                d1.drain()
                d1.send("CONFLICT", sub.addr_on(down1), seq=903)
                # Nobody answers the RESOLVE: no QUIT, and sub announces
                # itself again.
                self.assertIsNotNone(d1.recv("MASTERUP", timeout=10))
                self.assertEqual([m for m in d1.messages if m.type == "QUIT"], [])

            with self.subTest("a conflict on the slave network is ignored"):
                boss.drain()
                boss.send("CONFLICT", sub.addr_on(up), seq=904)
                self.assertIsNone(boss.recv("RESOLVE", timeout=1.5))

            with self.subTest("time messages on a mastered network are not followed"):
                before = sub.offset_ms()
                d1.send("ADJTIME", sub.addr_on(down1), seq=905, sec=2, usec=0)
                self.assertIsNone(d1.recv("ACK", timeout=1.5))
                self.assertAlmostEqual(sub.offset_ms(), before, delta=5)

            with self.subTest("date change requests of its slaves"):
                sec, usec = wire_time(vnow(sub) + 100)
                d1.send("SETDATEREQ", sub.addr_on(down1), seq=906, sec=sec, usec=usec)
                sub.wait_syslog(r"^DATEREQ from uncontrolled machine$", timeout=5)
                # Taken in as a slave, d1 is sent sub's time at once.
                d1.send("SLAVEUP", sub.addr_on(down1), seq=0)
                self.assertIsNotNone(d1.recv("SETTIME", timeout=5))
                # d1 is controlled but not trusted: everybody gets sub's time.
                d1.send("SETDATEREQ", sub.addr_on(down1), seq=907, sec=sec, usec=usec)
                sub.wait_syslog(r"^attempted date change by untrusted d1 to ", timeout=5)
                self.assertIsNotNone(d1.recv("SETTIME", timeout=5))
                self.assertIsNone(boss.recv("SETDATEREQ", timeout=0.5))

            with self.subTest("a candidate on a mastered network is told to quit"):
                d2.drain()
                d2.send("ELECTION", sub.addr_on(down2), seq=0)
                self.assertIsNotNone(d2.recv("QUIT", timeout=3))
                mute.send("ELECTION", sub.addr_on(down2), seq=0)
                self.assertIsNotNone(mute.recv("QUIT", timeout=3))
                sub.wait_syslog(r"^no reply from mute to ELECTION-QUIT$", timeout=10)
                sub.wait_trace(r"^remove mute$", timeout=2)
                self.assertEqual(count(sub, r"^no reply from d2 "), 0)


if __name__ == "__main__":
    unittest.main()
