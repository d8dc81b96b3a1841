"""How a starting daemon finds the master of a network: rival masters, and
requests, announcements and candidacies heard while it asked."""
import re
import unittest

from lab import Lab

THIRD_BLOCK = r"(Net status:\n(.*\n)*?\tnets=.*\n(.*\n)*?){3}"


def status_after_search(host):
    host.wait_trace(THIRD_BLOCK, timeout=20)
    block = host.trace().split("Net status:\n")[3]
    return re.findall(r"^\t\S+ +(\S+)$", block.split("\tnets=")[0], re.M)


class SeekMaster(unittest.TestCase):
    def test_search_outcomes(self):
        with Lab() as l:
            net_a, net_b, net_c = (l.network("10.12%d.0.0/24" % i) for i in range(3))
            d1, m1, m2 = l.host("d1", net_a), l.host("m1", net_a), l.host("m2", net_a)
            d2, p2 = l.host("d2", net_b), l.host("p2", net_b)
            d3, alpha, impostor = l.host("d3", net_c), l.host("alpha", l.network("10.129.0.0/24")), \
                l.host("impostor", net_c)
            l.build()
            first, second = l.peer(m1, port=525, name="m1"), l.peer(m2, port=525, name="m2")
            asker = l.peer(p2, name="p2")
            fake = l.peer(impostor, port=525, name="alpha")

            d1.start_kairon("-t")
            d2.start_kairon("-t", "-M")
            d3.start_kairon("-t", "-F", "alpha")

            # Two masters answer d1: the first is told of the conflict.
            req = first.recv("MASTERREQ", timeout=10)
            second.recv("MASTERREQ", timeout=10)
            first.send("MASTERACK", d1, seq=req.seq)
            second.send("MASTERACK", d1, seq=req.seq)
            conflict = first.recv("CONFLICT", timeout=5)
            self.assertIsNotNone(conflict)
            self.assertEqual(conflict.name, "d1")
            first.send("ACK", d1, seq=conflict.seq)

            # d2 hears another host asking; d3 an untrusted announcement.
            d2.wait_trace(r"acksend: to broadcast: MASTERREQ", timeout=10)
            asker.send("MASTERREQ", d2, seq=5)
            fake.recv("MASTERREQ", timeout=10)
            fake.send("MASTERUP", d3, seq=0)

            self.assertEqual(status_after_search(d1), ["SLAVE"])
            self.assertIsNone(second.recv("CONFLICT", timeout=0.2))
            self.assertNotIn("error on sending TSP_CONFLICT", d1.syslog())

            self.assertEqual(status_after_search(d2), ["SLAVE"])

            self.assertEqual(status_after_search(d3), ["NOMASTER"])
            self.assertIsNotNone(fake.recv("QUIT", timeout=5))
            self.assertIn("suppressing false master alpha", d3.syslog())


    def test_which_networks_are_asked(self):
        """A host that may not be master stops at the first network where it
        becomes a slave; a master-capable host asks on every network."""
        with Lab() as l:
            nets = [l.network("10.13%d.0.0/24" % i) for i in range(4)]
            plain = l.host("plain", nets[0], nets[1])
            capable = l.host("capable", nets[2], nets[3])
            boss1, ear1 = l.host("boss1", nets[0]), l.host("ear1", nets[1])
            boss2, ear2 = l.host("boss2", nets[2]), l.host("ear2", nets[3])
            l.build()
            peers = {h.name: l.peer(h, port=525, name=h.name) for h in (boss1, ear1, boss2, ear2)}
            plain.start_kairon("-t")
            capable.start_kairon("-t", "-M")
            for boss, daemon in (("boss1", plain), ("boss2", capable)):
                req = peers[boss].recv("MASTERREQ", timeout=10)
                peers[boss].send("MASTERACK", daemon, seq=req.seq)

            self.assertEqual(status_after_search(plain), ["SLAVE", "NOMASTER"])
            self.assertIsNone(peers["ear1"].recv("MASTERREQ", timeout=0.5))
            self.assertEqual(status_after_search(capable), ["SLAVE", "MASTER"])
            self.assertIsNotNone(peers["ear2"].recv("MASTERREQ", timeout=1))


if __name__ == "__main__":
    unittest.main()
