"""Malformed datagrams and a flood sent to a live master and a live slave
leave both serving and synchronising."""

import time
import unittest

from lab import Lab
from slavelab import AnsweringPeer, start

HEADER = "0101002a"   # ADJTIME, version 1, seq 42


def malformed():
    """(what, fields for Peer.send) for one datagram each."""
    cases = [
        ("short", dict(type="ADJTIME", raw="0101")),
        ("header only", dict(type="ADJTIME", raw=HEADER)),
        ("long", dict(type="ADJTIME", raw=HEADER + "00" * 8 + "41" * 188)),
        ("version 2", dict(type="MASTERUP", version=2)),
        ("version 255", dict(type="SETTIME", version=255, sec=1, usec=0)),
        ("name without NUL", dict(type="MASTERUP", name="n" * 64)),
        ("empty name", dict(type="SLAVEUP", name="")),
        ("huge correction", dict(type="ADJTIME", sec=2147483647, usec=2147483647, name="nobody")),
        ("negative hops", dict(type="LOOP", hops=-128, name="nobody")),
    ]
    cases += [("type %d" % t, dict(type=str(t))) for t in range(25, 256)]
    return cases


FLOOD_TYPES = ["ACK", "MASTERACK", "DATE", "DATEREQ", "DATEACK", "ACCEPT", "REFUSE", "RESOLVE",
               "MSITEREQ", "0", "25", "200", "255"]


class BadInput(unittest.TestCase):
    def test_daemons_survive_malformed_datagrams_and_a_flood(self):
        with Lab() as lab:
            net = lab.network("10.69.0.0/24", name="lan")
            alpha = lab.host("alpha", net, slew="instant")
            beta = lab.host("beta", net, slew="instant")
            op = AnsweringPeer(lab.host("op", net), port=526)
            start(alpha, "-M")
            alpha.wait_syslog(r"^This machine is master$", timeout=20)
            start(beta)
            beta.wait_syslog(r"^slave to alpha$", timeout=20)

            for target in (alpha, beta):
                for what, fields in malformed():
                    fields = dict(fields)
                    op.send(fields.pop("type"), target, **fields)
            for i in range(5000):
                op.send(FLOOD_TYPES[i % len(FLOOD_TYPES)], (alpha, beta)[i % 2], seq=i % 65536)

            time.sleep(1)
            for d in (alpha.kairon, beta.kairon):
                self.assertIsNone(d.returncode, d.output())
            # Still serving: the slave names its master ...
            op.drain()
            op.send("MSITE", beta, seq=7)
            answer = op.recv("ACK", timeout=10, src=beta.addr)
            self.assertEqual(answer.name if answer else None, "alpha")
            # ... and still synchronising.
            beta.set_offset_ms(beta.offset_ms() + 800)
            op.send("TEST", alpha, seq=8)
            lab.wait(lambda: abs(beta.offset_ms() - alpha.offset_ms()) < 10, timeout=20,
                     what="beta corrected after the flood")


if __name__ == "__main__":
    unittest.main()
