"""Submasters chaining networks: a date change climbing a tree of networks,
a loop of submasters broken by its probe, and two masters on one network
after a partition healed."""

import re
import time
import unittest

from lab import Lab, LabError
from slavelab import AnsweringPeer, count, masters, start, vnow, wire_time


def net_status(host):
    """The statuses of the host's last net status block: {network: status}."""
    blocks = host.trace().split("Net status:\n")
    status = {}
    for line in blocks[-1].splitlines():
        m = re.match(r"^\t(\d+\.\d+\.\d+\.\d+) +(NOMASTER|SLAVE|MASTER|IGNORE)$", line)
        if m:
            status[m.group(1)] = m.group(2)
        elif not line.startswith("\t"):
            break
    return status


def masters_per_network(hosts):
    count = {}
    for h in hosts:
        for net, st in net_status(h).items():
            count.setdefault(net, 0)
            count[net] += st == "MASTER"
    return count


class Tree(unittest.TestCase):
    def test_date_change_climbs_to_the_top(self):
        with Lab() as lab:
            x = lab.network("10.66.1.0/24", name="x")
            y = lab.network("10.66.2.0/24", name="y")
            z = lab.network("10.66.3.0/24", name="z")
            top = lab.host("top", x, slew="instant")
            s1 = lab.host("s1", x, y, slew="instant")
            s2 = lab.host("s2", y, z, slew="instant")
            leaf = lab.host("leaf", z, offset_ms=700, slew="instant")
            op = AnsweringPeer(lab.host("op", z, x), port=526)
            # Each level joins once the level above serves.
            start(top, "-M", "-t")
            top.wait_syslog(r"^This machine is master$", timeout=20)
            for host, above in [(s1, "top"), (s2, "s1")]:
                start(host, "-M", "-t")
                host.wait_syslog("^submaster to %s$" % above, timeout=25)
            start(leaf, "-t")
            leaf.wait_trace(r"^Looking for nets to master$", timeout=20)
            # A round of the top master flows down the tree to z.
            op.send("TEST", top.addr, seq=1)
            leaf.wait_syslog(r"^slave to s2$", timeout=40)
            lab.wait(lambda: abs(leaf.offset_ms() - top.offset_ms()) < 10, timeout=10,
                     what="leaf corrected from the top")

            sec, usec = wire_time(vnow(leaf) + 20)
            op.send("SETDATE", leaf.addr, seq=4711, sec=sec, usec=usec)
            ack = op.recv("DATEACK", timeout=15)
            self.assertIsNotNone(ack, "no DATEACK for the requester")
            self.assertEqual((ack.seq, ack.name), (4711, "leaf"))
            # Hop by hop: each forwarded the request of the one below.
            for host, requester in [(leaf, "op"), (s2, "leaf"), (s1, "s2")]:
                host.wait_syslog(r"^forwarding date change by %s to " % requester, timeout=5)
            top.wait_syslog(r"^date changed by s1 from ", timeout=5)
            # The new time flows down to z.
            for host in (top, s1, s2, leaf):
                lab.wait(lambda: abs(host.offset_ms() - 20000) < 300, timeout=15,
                         what="%s at +20 s" % host.name)
            self.assertEqual([r.line for r in leaf.wtmp()], ["|", "}"])


class Loop(unittest.TestCase):
    def test_loop_of_submasters_is_broken(self):
        with Lab() as lab:
            x = lab.network("10.67.1.0/24", name="x")
            y = lab.network("10.67.2.0/24", name="y")
            z = lab.network("10.67.3.0/24", name="z")
            a = lab.host("a", x, y, slew="instant")
            b = lab.host("b", y, z, slew="instant")
            c = lab.host("c", z, x, slew="instant")
            op = AnsweringPeer(lab.host("op", x), port=526)
            # A tree first: a masters x and y, b is its submaster for z, c a
            # slave of b (x, where a is master, stays IGNORE for c).
            start(a, "-M", "-t")
            a.wait_syslog(r"^This machine is master$", timeout=25)
            start(b, "-M", "-t")
            b.wait_syslog(r"^submaster to a$", timeout=20)
            start(c, "-M", "-t")
            c.wait_trace(r"^Looking for nets to master$", timeout=20)
            lab.wait(lambda: net_status(c) == {"10.67.3.0": "SLAVE", "10.67.1.0": "IGNORE"},
                     timeout=10, what="c slave on z")
            # a gives x up and stays master of y: a slave on x without master.
            op.send("QUIT", a.addr_on(x), seq=1)
            lab.wait(lambda: net_status(a) == {"10.67.1.0": "SLAVE", "10.67.2.0": "MASTER"},
                     timeout=10, what="a slave on x")
            # c loses an election on z to b, then takes over the masterless
            # x: time now runs a -> b -> c -> a.
            op.send("TEST", c.addr_on(x), seq=2)
            a.wait_syslog(r"^submaster to c$", timeout=25)
            # A probe of a may already be under way; otherwise TEST stands in
            # for the wait for a's next one: a loses an election on x to c
            # and probes its networks anew 3 s later.  The probe comes back
            # to a on x through b and c; a makes c quit x and wins x in the
            # election that follows.
            def a_master_again():
                return count(a, r"^This machine is master$") == 2
            try:
                lab.wait(a_master_again, timeout=8)
            except LabError:
                op.send("TEST", a.addr_on(x), seq=3)
                lab.wait(a_master_again, timeout=30, what="a master again")
            # a heard its own probe come back on x after three hops.
            self.assertRegex(a.trace(), r"(?m)LOOP 1 \d+ +#8 10\.67\.1\.\d+ +a$")
            lab.wait(lambda: net_status(a) == {"10.67.1.0": "MASTER", "10.67.2.0": "MASTER"},
                     timeout=5, what="a master of x and y")
            self.assertRegex(a.trace(), r"acksend: to broadcast: RESOLVE 1 \d+ +10\.67\.1\.255 ")
            lab.wait(lambda: list(masters_per_network([a, b, c]).values()) == [1, 1, 1],
                     timeout=10, what="one master per network")
            self.assertEqual(net_status(c), {"10.67.3.0": "SLAVE", "10.67.1.0": "IGNORE"})


class Conflict(unittest.TestCase):
    def test_two_masters_after_a_partition(self):
        with Lab() as lab:
            net = lab.network("10.68.0.0/24", name="lan")
            alpha = lab.host("alpha", net, slew="instant")
            beta = lab.host("beta", net, slew="instant")
            gamma = lab.host("gamma", net, slew="instant")
            delta = lab.host("delta", net, slew="instant")
            op = AnsweringPeer(lab.host("op", net), port=526)
            lab.partition([alpha], [beta, gamma, delta])
            start(alpha, "-M")
            start(beta, "-M")
            for h in (alpha, beta):
                h.wait_syslog(r"^This machine is master$", timeout=20)
            start(gamma)
            gamma.wait_syslog(r"^slave to beta$", timeout=40)
            lab.heal()
            # A newcomer hears two masters answer and reports the conflict.
            start(delta)

            def one_master():
                answers = set()
                for h in (alpha, beta, gamma, delta):
                    op.drain()
                    op.send("MSITE", h, seq=0)
                    m = op.recv("ACK", timeout=8, src=h.addr)
                    answers.add(m.name if m else None)
                return len(answers) == 1 and None not in answers and \
                    len(masters([alpha, beta])) == 1
            lab.wait(one_master, timeout=40, interval=1, what="one master")


if __name__ == "__main__":
    unittest.main()
