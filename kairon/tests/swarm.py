"""A randomised swarm over the simulator: each seed draws a network and a
fault schedule for 24 simulated hours (crashes and restarts, partitions,
loss bursts, clock steps, drift changes) and the run is checked against the
invariants of sim.Result.check.

    python3 kairon/tests/swarm.py --seeds 1-200        # a range of seeds
    python3 kairon/tests/swarm.py --seed 17 --keep     # replay one, keep its files

A failing seed is printed with the command that replays it.  The seed decides
everything: the schedule drawn here and the simulator's own draws.
"""

import argparse
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "sim"))

from sim import Scenario, SimError  # noqa: E402

DAY = 24 * 3600
SETTLE_S = 1800
# What a fault makes the daemons say at priority err: a host gone or cut off
# does not answer the master's measurements or orders.
EXPECTED_ERRORS = [r"^measure: \S+ did not respond$", r"^election error by \S+$",
                   r"^no response from \S+ to CONFLICT-QUIT$", r"^error in election from \S+$",
                   r"^no reply from \S+ to (ELECTION|master LOOP|slave LOOP)-QUIT$",
                   r"^error on sending TSP_CONFLICT$"]


def replay_command(seed):
    return "python3 %s --seed %d --keep" % (os.path.relpath(os.path.abspath(__file__)), seed)


def draw(seed):
    """The scenario of one seed."""
    rnd = random.Random(seed)
    s = Scenario(duration="24h", seed=seed)
    lan = s.network("lan", "10.5.0.0/24", delay="%dus" % rnd.randint(100, 2000),
                    jitter="%dus" % rnd.randint(0, 1000))
    ncap, nplain = rnd.randint(2, 4), rnd.randint(2, 5)
    names = ["m%d" % i for i in range(ncap)] + ["s%d" % i for i in range(nplain)]
    hosts = [s.host(n, lan, offset="%dms" % rnd.randint(-200, 200),
                    drift="%.2f" % rnd.uniform(-50, 50)) for n in names]
    capable = hosts[:ncap]
    s.at(0, "start", capable[0], "-M")
    s.at("30s~30s", "start", capable[1:], "-M")
    s.at("30s~30s", "start", hosts[ncap:])
    faults = []
    for k in range(rnd.randint(4, 8)):
        t = rnd.randint(3600, DAY - 3 * 3600)
        kind = rnd.choice(["crash", "partition", "loss", "step", "drift"])
        length = rnd.randint(10 * 60, 60 * 60)
        victim = rnd.choice(hosts)
        if kind == "crash":
            s.at(t, "kill", victim)
            s.at(t + length, "restart", victim)
        elif kind == "partition":
            cut = rnd.sample(hosts, rnd.randint(1, len(hosts) // 2))
            s.at(t, "partition", "p%d" % k, cut, [h for h in hosts if h not in cut])
            s.at(t + length, "heal", "p%d" % k)
        elif kind == "loss":
            s.at(t, "rule", "l%d" % k, "loss", "%d%%" % rnd.randint(10, 60))
            s.at(t + length, "clear", "l%d" % k)
        elif kind == "step":
            # Either small enough to be slewed soon or large enough to be set.
            step = rnd.choice([rnd.uniform(-0.5, 0.5), rnd.uniform(12, 120) * rnd.choice([-1, 1])])
            s.at(t, "step", victim, "%.3fs" % step)
        else:
            s.at(t, "drift", victim, "%.2f" % rnd.uniform(-50, 50))
        faults.append((t, kind, victim.name))
    return s, sorted(faults)


def run_seed(seed, keep=False):
    """Runs one seed; None when every invariant held, else the complaint."""
    s, faults = draw(seed)
    out = None
    if keep:
        out = os.path.join(os.environ.get("LAB_TMPDIR", "/tmp"), "kairon-swarm-%d" % seed)
    try:
        r = s.run(out=out)
        r.check(settle_s=SETTLE_S, allowed_errors=EXPECTED_ERRORS)
        # Once the last fault has settled, every network has its master.
        if r.settled(DAY, SETTLE_S) and not r.masters_at("lan", DAY):
            raise SimError("no master at the end")
    except SimError as e:
        return "%s\n  faults: %s" % (e, faults)
    finally:
        if keep:
            print("seed %d: files in %s" % (seed, out))
    return None


def seeds_of(text):
    out = []
    for part in text.split(","):
        a, _, b = part.partition("-")
        out += list(range(int(a), int(b or a) + 1))
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seeds", default="1-20", help="seeds: 1-50 or 3,7,9 (default 1-20)")
    p.add_argument("--seed", type=int, help="one seed")
    p.add_argument("--keep", action="store_true", help="keep the run's files")
    a = p.parse_args()
    seeds = [a.seed] if a.seed is not None else seeds_of(a.seeds)
    failed = []
    start = time.monotonic()
    for seed in seeds:
        complaint = run_seed(seed, a.keep)
        if complaint:
            failed.append(seed)
            print("seed %d FAILED: %s\n  replay: %s" % (seed, complaint, replay_command(seed)))
    print("%d seeds, %d failed (%s) in %.0f s" % (len(seeds), len(failed),
                                                 " ".join(map(str, failed)) or "none",
                                                 time.monotonic() - start))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
