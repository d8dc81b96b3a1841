"""Elections between real kairon daemons: a new master after the old one
died, an election timer that really expires (on a virtual clock jumped past
it), and an untrusted candidate that is turned down."""

import re
import unittest

from lab import Lab
from slavelab import AnsweringPeer, count, masters, start


def formed(lab, roles, args=None):
    """One network of hosts (name -> kairon arguments); the first is started
    first and becomes master, the others join it as slaves."""
    net = lab.network("10.65.0.0/24", name="lan")
    hosts = {name: lab.host(name, net, slew="instant") for name in roles}
    op = lab.host("op", net)
    lab.build()
    names = list(roles)
    first = hosts[names[0]]
    start(first, *roles[names[0]])
    first.wait_syslog(r"^This machine is master$", timeout=20)
    for name in names[1:]:
        start(hosts[name], *roles[name])
    for name in names[1:]:
        hosts[name].wait_syslog(r"^slave to %s$" % names[0], timeout=40)
    return hosts, AnsweringPeer(op, port=526)


class Election(unittest.TestCase):
    def test_new_master_after_the_old_one_died(self):
        with Lab() as lab:
            h, op = formed(lab, {"alpha": ["-M"], "beta": ["-M"], "gamma": [], "delta": []})
            h["alpha"].kairon.kill()
            # TEST stands in for beta's election timer.
            op.send("TEST", h["beta"], seq=0)
            h["beta"].wait_syslog(r"^This machine is a candidate time master$", timeout=10)
            h["beta"].wait_syslog(r"^This machine is master$", timeout=10)
            for name in ("gamma", "delta"):
                h[name].wait_syslog(r"^slave to beta$", timeout=10)
            self.assertEqual(masters([h["beta"], h["gamma"], h["delta"]]), [h["beta"]])

    def test_election_timer_expires_on_its_own(self):
        with Lab() as lab:
            h, op = formed(lab, {"alpha": ["-M"], "beta": ["-M", "-t"], "gamma": []})
            h["alpha"].kairon.kill()
            delay2 = int(re.search(r"delay2=(\d+)", h["beta"].trace()).group(1))
            # beta's time of day passes its election timer: the clock jumps
            # past it, and any message wakes the loop to notice.
            h["beta"].set_offset_ms(h["beta"].offset_ms() + (delay2 + 5) * 1000)
            op.send("ACCEPT", h["beta"], seq=0)
            h["beta"].wait_trace(r"^election timer expired$", timeout=10)
            h["beta"].wait_syslog(r"^This machine is master$", timeout=10)
            h["gamma"].wait_syslog(r"^slave to beta$", timeout=10)
            self.assertEqual(masters([h["beta"], h["gamma"]]), [h["beta"]])

    def test_untrusted_candidate_is_turned_down(self):
        trust = ["-F", "alpha", "beta"]
        with Lab() as lab:
            h, op = formed(lab, {"alpha": trust, "beta": trust, "mallory": ["-M"]})
            op.send("TEST", h["mallory"], seq=0)
            h["mallory"].wait_syslog(r"^This machine is a candidate time master$", timeout=10)
            h["beta"].wait_syslog(r"^suppress election of mallory$", timeout=10)
            # The candidate gives up on the QUIT orders and stays a slave.
            lab.wait(lambda: count(h["mallory"], r"^slave to alpha$") >= 2, timeout=15,
                     what="mallory back under alpha")
            self.assertEqual(masters(h.values()), [h["alpha"]])


if __name__ == "__main__":
    unittest.main()
