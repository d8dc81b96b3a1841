"""The randomised swarm of swarm.py over a bounded number of seeds: each
draws 24 simulated hours of crashes, partitions, loss bursts, clock steps
and drift changes, and every invariant must hold.  More seeds by hand:
python3 kairon/tests/swarm.py --seeds 1-500."""

import unittest

from swarm import replay_command, run_seed

SEEDS = range(1, 21)


class Swarm(unittest.TestCase):
    def test_every_seed_keeps_the_invariants(self):
        failures = []
        for seed in SEEDS:
            complaint = run_seed(seed)
            if complaint:
                failures.append("seed %d: %s\n  replay: %s" % (seed, complaint, replay_command(seed)))
        self.assertEqual(failures, [], "\n".join(failures))


if __name__ == "__main__":
    unittest.main()
