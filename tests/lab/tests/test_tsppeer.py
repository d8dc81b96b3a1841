"""tsppeer: the bytes it puts on the wire, what it prints, and a round trip
between two lab hosts."""

import struct
import subprocess
import unittest

from lab import Lab, tool
from test_responder import ask, assert_stamped

TSPPEER = tool("tsppeer")


def message(type, version, seq, payload, name):
    return struct.pack("!BBH", type, version, seq) + payload + name.ljust(64, b"\0")


class Peer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        net = cls.lab.network("10.78.0.0/24")
        cls.a = cls.lab.host("alpha", net)
        cls.b = cls.lab.host("beta", net)
        cls.farm = cls.lab.host("farm", net, icmp=False)
        cls.lab.build()

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def sent_bytes(self, *args):
        """What 'tsppeer send ARGS' from alpha puts into one datagram to beta."""
        catcher = self.b.popen(["python3", "-c", (
            "import socket,sys\n"
            "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind(('',5252))\n"
            "print('up',flush=True); s.settimeout(5); sys.stdout.write(s.recv(2048).hex())")],
            stdout=subprocess.PIPE, text=True, guard=False, clock=False)
        self.assertEqual(catcher.stdout.readline().strip(), "up")
        r = self.a.run([TSPPEER, "send", "-T", "0"] + list(args) + ["%s:5252" % self.b.addr])
        self.assertEqual(r.returncode, 0, r.stderr)
        return bytes.fromhex(catcher.communicate(timeout=10)[0])

    def test_messages_on_the_wire(self):
        cases = [
            (["-s", "0x1234", "-n", "alpha", "-t", "-1.5", "ADJTIME"],
             message(1, 1, 0x1234, struct.pack("!ii", -2, 500000), b"alpha")),
            (["-s", "7", "-n", "alpha", "-t", "16909060", "SETDATE"],
             message(22, 1, 7, bytes.fromhex("0102030400000000"), b"alpha")),
            (["-s", "1", "-n", "x", "-H", "10", "LOOP"], message(24, 1, 1, b"\x0a" + b"\0" * 7, b"x")),
            (["-s", "65535", "-n", "beta", "-V", "0", "13"], message(13, 0, 65535, b"\0" * 8, b"beta")),
            (["-s", "2", "-n", "n" * 70, "MSITE"], message(19, 1, 2, b"\0" * 8, b"n" * 64)[:76]),
            (["-r", "01 02:03", "ACK"], bytes([1, 2, 3])),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(self.sent_bytes(*args), expected)

    def test_what_comes_back_is_printed_as_fields(self):
        listener = self.b.popen([TSPPEER, "listen", "-p", "5253", "-c", "2", "-T", "5"],
                                stdout=subprocess.PIPE, text=True)
        # Hand-made datagrams, sent from alpha.
        script = ("import socket,time\n"
                  "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                  "time.sleep(0.3)\n"
                  "s.sendto(bytes.fromhex('%s'),('%s',5253))\n"
                  "s.sendto(bytes.fromhex('%s'),('%s',5253))\n") % (
            message(5, 1, 300, struct.pack("!ii", 1797730000, 999999), b"a b\\" + b"z" * 60).hex(),
            self.b.addr, "0bff", self.b.addr)
        self.a.run(["python3", "-c", script], guard=False, clock=False, check=True)
        out = listener.communicate(timeout=10)[0].splitlines()
        self.assertRegex(out[0], r"^recv from=%s:\d+ len=76 type=SETTIME\(5\) version=1 seq=300 "
                         r"sec=1797730000 usec=999999 hops=107 name=a\\x20b\\x5cz{60}$" % self.a.addr)
        self.assertRegex(out[1], r"len=2 type=CONFLICT\(11\) version=255 seq=0 ")

    def test_round_trip_between_two_hosts(self):
        slave = self.lab.peer(self.b, port=525, answer="slave", rules=["MASTERUP=SLAVEUP"])
        master = self.lab.peer(self.a)
        try:
            seq = master.send("ADJTIME", self.b, time="-0.250")
            ack = master.recv("ACK", seq=seq, timeout=5)
            self.assertEqual((ack.src, ack.port, ack.name, ack.version), (self.b.addr, 525, "beta", 1))
            got = slave.recv("ADJTIME", timeout=5)
            self.assertEqual((got.seq, got.sec, got.usec, got.name), (seq, -1, 750000, "alpha"))
            master.send("MASTERUP", "10.78.0.255", seq=77)
            self.assertEqual(master.recv("SLAVEUP", seq=77, timeout=5).name, "beta")
            # Not in the slave's answers: nothing comes back.
            master.send("ELECTION", self.b)
            self.assertIsNone(master.recv("ACK", timeout=0.5))
        finally:
            slave.close()
            master.close()

    def test_waiting_for_an_answer_that_does_not_come_fails(self):
        r = self.a.run([TSPPEER, "send", "-w", "ACK", "-S", "sent", "-T", "0.3", "QUIT", self.b.addr])
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stdout, r"^sent seq=\d+\n$")

    def test_simulated_hosts_answer_tsp_and_icmp_with_their_own_offsets(self):
        offsets = {"sim%d" % i: i * 100 - 1000 for i in range(20)}
        sim = self.lab.simulate(self.farm, offsets)
        peer = self.lab.peer(self.a)
        try:
            for name in ("sim0", "sim7", "sim19"):
                [reply] = ask(self.a, sim.addrs[name])
                assert_stamped(self, reply, offsets[name])
                seq = peer.send("SETTIME", name, time="100.5")
                ack = peer.recv("ACK", seq=seq, timeout=5)
                self.assertEqual((ack.src, ack.name), (sim.addrs[name], name))
            self.assertEqual(len([m for m in sim.messages() if m.type == "SETTIME"]), 3)
        finally:
            peer.close()
            sim.stop()


if __name__ == "__main__":
    unittest.main()
