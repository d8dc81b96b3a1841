"""bench_lab.py [HOSTS] [SIMULATED]: how long the lab takes to build and close
HOSTS hosts on one bridge, and SIMULATED simulated hosts in four namespaces.
By hand only (not a test): prints the figures, and its progress on standard
error."""

import sys
import time

from lab import Lab, LabError


def progress(start, text):
    print("[%5.1f s] %s" % (time.monotonic() - start, text), file=sys.stderr, flush=True)


def main():
    hosts = int(sys.argv[1]) if len(sys.argv) > 1 else 250
    simulated = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    start = time.monotonic()
    with Lab() as lab:
        net = lab.network("10.90.0.0/16")
        for i in range(hosts):
            lab.host("h%d" % i, net, offset_ms=i)
        progress(start, "building %d hosts" % hosts)
        lab.build()
        built = time.monotonic()
        farms = [lab.host("farm%d" % i, net, icmp=False) for i in range(4)]
        per_farm = simulated // len(farms)
        for i, farm in enumerate(farms):
            progress(start, "simulating %d hosts in farm%d" % (per_farm, i))
            lab.simulate(farm, {"s%d_%d" % (i, j): j % 100 for j in range(per_farm)})
        simulated_at = time.monotonic()
        progress(start, "closing the lab")
    closed = time.monotonic()
    print("%d hosts built in %.2f s; %d simulated hosts in %.2f s; closed in %.2f s"
          % (hosts, built - start, per_farm * len(farms), simulated_at - built, closed - simulated_at))


if __name__ == "__main__":
    try:
        main()
    except LabError as e:
        sys.exit("bench_lab.py: %s" % e)
