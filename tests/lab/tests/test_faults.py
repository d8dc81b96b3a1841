"""Partitions and packet loss between lab hosts."""

import unittest

from lab import Lab


class Faults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        net = cls.lab.network("10.79.0.0/24")
        cls.a, cls.b, cls.c = (cls.lab.host(n, net) for n in ("alpha", "beta", "gamma"))
        cls.peers = {h: cls.lab.peer(h, port=525) for h in (cls.a, cls.b, cls.c)}

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def tearDown(self):
        self.lab.heal()

    def arrived(self, src, dst, count=1, broadcast=False):
        """How many of count messages from src reach dst."""
        to = "10.79.0.255" if broadcast else dst.addr
        seqs = {self.peers[src].send("TEST", to) for _ in range(count)}
        got = 0
        # A generous wait for the first, as the machine may be busy.
        while self.peers[dst].recv("TEST", timeout=1.5 if got == 0 else 0.3, src=src.addr):
            got += 1
        self.assertLessEqual(got, len(seqs))
        return got

    def test_a_partition_cuts_both_ways_and_heals(self):
        self.lab.partition([self.a], [self.b, self.c])
        for src, dst in ((self.a, self.b), (self.b, self.a), (self.c, self.a)):
            self.assertEqual(self.arrived(src, dst), 0)
        self.assertEqual(self.arrived(self.b, self.c), 1)
        self.assertEqual(self.arrived(self.a, self.c, broadcast=True), 0)
        self.lab.heal()
        self.assertEqual(self.arrived(self.a, self.b), 1)

    def test_loss_in_one_direction(self):
        self.lab.loss(100, src=self.a, dst=self.b)
        self.assertEqual(self.arrived(self.a, self.b), 0)
        self.assertEqual(self.arrived(self.b, self.a), 1)
        self.assertEqual(self.arrived(self.a, self.c), 1)

    def test_partial_loss_drops_some(self):
        self.lab.loss(50, dst=self.b)
        got = self.arrived(self.a, self.b, count=200)
        # Binomial(200, 0.5): outside 40..160 once in more than 10^17 runs.
        self.assertGreater(got, 40)
        self.assertLess(got, 160)


if __name__ == "__main__":
    unittest.main()
