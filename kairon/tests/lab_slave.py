"""The slave loop of one real kairon, driven by protocol peers that play its
master, candidates and operators.

Each case builds a small lab: the daemon "slave" on network lan, a peer
"boss" that answers as master (so the daemon becomes its slave at start-up),
and further peers as the case needs."""

import time
import unittest

from lab import Lab
from slavelab import AnsweringPeer, count, settle, start, vnow, wire_time


def answer_to_candidate(peer, timeout=5):
    """The slave's answer to an ELECTION (other traffic is skipped)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        m = peer.recv(timeout=max(0, deadline - time.monotonic()))
        if m is not None and m.type in ("ACCEPT", "REFUSE", "QUIT"):
            return m.type
    return None


class SlaveLab:
    """slave (kairon -t, plus args) under boss; extra peers by name."""

    def __init__(self, lab, args=(), peers=(), offset_ms=0, second_net=False):
        self.lab = lab
        self.lan = lab.network("10.61.0.0/24", name="lan")
        nets = [self.lan]
        if second_net:
            self.wan = lab.network("10.62.0.0/24", name="wan")
            nets.append(self.wan)
        self.slave = lab.host("slave", *nets, offset_ms=offset_ms, slew="instant")
        self.bosshost = lab.host("boss", self.lan)
        hosts = {name: lab.host(name, self.lan) for name in peers}
        if second_net:
            self.boss2host = lab.host("boss2", self.wan)
        lab.build()
        self.boss = AnsweringPeer(self.bosshost, "master", rules=["SETDATEREQ=DATEACK"])
        self.peers = {name: AnsweringPeer(h, "slave") for name, h in hosts.items()}
        if second_net:
            self.boss2 = AnsweringPeer(self.boss2host, "master")
        self.daemon = start(self.slave, "-t", *args)
        # The daemon's SLAVEUP tells that it runs the slave loop under boss.
        assert self.boss.recv("SLAVEUP", timeout=15), "no SLAVEUP from the slave"


class SetTime(unittest.TestCase):
    def test_thresholds(self):
        # (difference from the slave's clock in s, stepped?)
        cases = [(9.5, False), (-9.5, True), (-8.95, False)]
        with Lab() as lab:
            s = SlaveLab(lab)
            for seq, (diff, stepped) in enumerate(cases, start=101):
                before = s.slave.offset_ms()
                wtmp_before = len(s.slave.wtmp())
                logs_before = count(s.slave, r"^date changed by boss from ")
                sec, usec = wire_time(vnow(s.slave) + diff)
                s.boss.send("SETTIME", s.slave, seq=seq, sec=sec, usec=usec)
                self.assertTrue(s.boss.recv("ACK", seq=seq, timeout=5), "SETTIME %d not acked" % seq)
                after = settle(lab, s.slave)
                self.assertAlmostEqual(after - before, diff * 1000, delta=20, msg="case %s" % diff)
                records = s.slave.wtmp()[wtmp_before:]
                if stepped:
                    self.assertEqual([r.line for r in records], ["|", "}"])
                    self.assertTrue(all(r.user == "date" for r in records))
                    s.slave.wait_syslog(r"^date changed by boss from ", timeout=5)
                else:
                    self.assertEqual(records, [])
                    self.assertEqual(count(s.slave, r"^date changed by boss from "), logs_before)


class Sequence(unittest.TestCase):
    def test_repeated_seq_corrects_once(self):
        with Lab() as lab:
            s = SlaveLab(lab)
            before = s.slave.offset_ms()
            for _ in range(2):
                s.boss.send("ADJTIME", s.slave, seq=300, sec=0, usec=100000)
                self.assertTrue(s.boss.recv("ACK", seq=300, timeout=5))
            after = settle(lab, s.slave)
            self.assertAlmostEqual(after - before, 100, delta=10)
            # A SETTIME with the seq of the ADJTIME acted on is ignored
            # entirely (the receive queue still acknowledges it).
            sec, usec = wire_time(vnow(s.slave) - 30)
            s.boss.send("SETTIME", s.slave, seq=300, sec=sec, usec=usec)
            self.assertTrue(s.boss.recv("ACK", seq=300, timeout=5))
            time.sleep(1)
            self.assertAlmostEqual(s.slave.offset_ms(), after, delta=5)
            self.assertEqual(s.slave.wtmp(), [])


class MasterTracking(unittest.TestCase):
    def test_change_of_master_logged_once(self):
        with Lab() as lab:
            s = SlaveLab(lab, peers=["boss9"])
            for seq in (1, 2, 3):
                s.boss.send("ADJTIME", s.slave, seq=seq, sec=0, usec=0)
                self.assertTrue(s.boss.recv("ACK", seq=seq, timeout=5))
            # The acknowledgement leaves before the loop acts on the message.
            s.slave.wait_syslog(r"^slave to boss$")
            # Another master announcing itself on the slave network is
            # followed and logged, and answered with SLAVEUP.
            other = s.peers["boss9"]
            other.send("MASTERUP", s.slave, seq=0)
            self.assertTrue(other.recv("SLAVEUP", timeout=5))
            s.slave.wait_syslog(r"^slave to boss9$")
            # Lines arrive in order: the three ADJTIMEs logged their master once.
            self.assertEqual(count(s.slave, r"^slave to boss$"), 1)
            s.boss.send("ADJTIME", s.slave, seq=4, sec=0, usec=0)
            self.assertTrue(s.boss.recv("ACK", seq=4, timeout=5))
            lab.wait(lambda: count(s.slave, r"^slave to boss$") == 2, timeout=5)
            self.assertEqual(count(s.slave, r"^slave to boss9$"), 1)

    def test_msite_names_the_master(self):
        with Lab() as lab:
            s = SlaveLab(lab, peers=["op"])
            op = s.peers["op"]
            op.send("MSITE", s.slave, seq=55)
            answer = op.recv("ACK", timeout=8)
            self.assertIsNotNone(answer)
            self.assertEqual(answer.name, "boss")
            self.assertEqual(answer.src, s.slave.addr)

    def test_setdate_forwarded_and_confirmed(self):
        with Lab() as lab:
            s = SlaveLab(lab, peers=["op"])
            op = s.peers["op"]
            sec, usec = wire_time(vnow(s.slave) + 3600)
            op.send("SETDATE", s.slave, seq=77, sec=sec, usec=usec)
            req = s.boss.recv("SETDATEREQ", timeout=5)
            self.assertIsNotNone(req)
            self.assertEqual(req.name, "slave")
            # The request is passed on with the time it waited in the slave.
            self.assertGreaterEqual((req.sec, req.usec), (sec, usec))
            self.assertLess(req.sec - sec, 2)
            ack = op.recv("DATEACK", timeout=5)
            self.assertIsNotNone(ack)
            self.assertEqual(ack.seq, 77)
            s.slave.wait_syslog(r"^forwarding date change by op to ")


class Candidates(unittest.TestCase):
    def test_one_candidate_within_30s(self):
        with Lab() as lab:
            s = SlaveLab(lab, peers=["alice", "bob"])
            alice, bob = s.peers["alice"], s.peers["bob"]
            # (candidate, answer)
            for who, answer in [(alice, "ACCEPT"), (bob, "REFUSE"), (alice, "ACCEPT")]:
                who.send("ELECTION", s.slave, seq=0)
                self.assertEqual(answer_to_candidate(who), answer, who.host.name)
            # 30 s later (on the slave's clock) bob is accepted.
            s.slave.set_offset_ms(s.slave.offset_ms() + 31000)
            bob.send("ELECTION", s.slave, seq=0)
            self.assertEqual(answer_to_candidate(bob), "ACCEPT")
            # A trusted MASTERUP ends the reservation: alice is accepted now.
            s.boss.send("MASTERUP", s.slave, seq=0)
            self.assertTrue(s.boss.recv("SLAVEUP", timeout=5))
            alice.send("ELECTION", s.slave, seq=0)
            self.assertEqual(answer_to_candidate(alice), "ACCEPT")


class Trust(unittest.TestCase):
    def test_untrusted_master_suppressed(self):
        with Lab() as lab:
            s = SlaveLab(lab, args=["-F", "boss"], peers=["evil"])
            evil = s.peers["evil"]
            time.sleep(3.5)   # past the last trusted sign of life
            evil.send("MASTERUP", s.slave, seq=0)
            quit_ = evil.recv("QUIT", timeout=5)
            self.assertIsNotNone(quit_)
            self.assertEqual(quit_.name, "slave")
            s.slave.wait_syslog(r"^suppressing false master evil$")
            self.assertIsNone(evil.recv("SLAVEUP", timeout=0.5))
            # The election timer falls back to 3 s after the last trusted
            # sign of life, which is past: the next pass expires it.
            s.slave.wait_trace(r"^election timer expired$", timeout=10)

    def test_untrusted_candidate_told_to_quit(self):
        with Lab() as lab:
            s = SlaveLab(lab, args=["-F", "boss"], peers=["evil"])
            evil = s.peers["evil"]
            evil.send("ELECTION", s.slave, seq=0)
            m = evil.recv("QUIT", timeout=5)
            self.assertIsNotNone(m)
            self.assertIsNone(evil.recv("ACCEPT", timeout=0.5))
            s.slave.wait_syslog(r"^suppress election of evil$")


class Admission(unittest.TestCase):
    def test_ignore_network(self):
        with Lab() as lab:
            # boss2 masters wan too; a master-capable host asks every network
            # for its master, so wan is IGNORE for the slave of boss.
            s = SlaveLab(lab, args=["-M"], second_net=True)
            s.slave.wait_trace(r"^\t10\.62\.0\.0 +IGNORE$", timeout=10)
            before = s.slave.offset_ms()
            s.boss2.send("ADJTIME", s.slave.addr_on(s.wan), seq=9, sec=1, usec=0)
            s.slave.wait_trace(r"^slave ignored: ADJTIME 1 9 ", timeout=5)
            self.assertIsNone(s.boss2.recv("ACK", timeout=0.5))
            # A MASTERUP there passes admission but is not followed.
            s.boss2.send("MASTERUP", s.slave.addr_on(s.wan), seq=0)
            self.assertIsNone(s.boss2.recv("SLAVEUP", timeout=1.5))
            self.assertAlmostEqual(s.slave.offset_ms(), before, delta=5)
            self.assertEqual(count(s.slave, r"^slave to boss2$"), 0)


class Dispatch(unittest.TestCase):
    def test_odd_messages(self):
        with Lab() as lab:
            s = SlaveLab(lab)
            with self.subTest("an ACK reaching the loop is garbage"):
                s.boss.send("ACK", s.slave, seq=5)
                s.slave.wait_trace(r"^garbage message: ACK 1 5 ", timeout=5)
            with self.subTest("a SETDATEREQ on the slave network is dropped"):
                sec, usec = wire_time(vnow(s.slave) + 100)
                s.boss.send("SETDATEREQ", s.slave, seq=6, sec=sec, usec=usec)
                self.assertIsNone(s.boss.recv("SETDATEREQ", timeout=1.5))
                self.assertEqual(count(s.slave, r"DATEREQ|date change"), 0)
            with self.subTest("TEST from a host on no attached network"):
                # From inside the slave's own host, over loopback.
                local = AnsweringPeer(s.slave, port=527, name="operator")
                local.send("TEST", "127.0.0.1", seq=7)
                s.slave.wait_trace(r"^election timer expired$", timeout=5)


class NoSlaveNetwork(unittest.TestCase):
    def test_setdate_without_a_master_goes_nowhere(self):
        with Lab() as lab:
            net = lab.network("10.61.0.0/24", name="lan")
            lone = lab.host("lone", net)
            op = AnsweringPeer(lab.host("op", net), port=526)
            start(lone, "-t")
            lone.wait_trace(r"^Looking for nets to master$", timeout=20)
            sec, usec = wire_time(vnow(lone) + 100)
            op.send("SETDATE", lone, seq=8, sec=sec, usec=usec)
            self.assertIsNone(op.recv(timeout=2))
            self.assertEqual(lone.syslog(), [])


if __name__ == "__main__":
    unittest.main()
