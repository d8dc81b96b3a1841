"""lab_keyed.py [ROUNDS] [EVERY_S]: real daemons in the lab (veth, the kernel's
receive time stamps, the lab's virtual clocks): a master and six slaves,
all with -R and drifts spread over +-80 ppm, keyed (-K) and then the same
without keys.  Rounds are asked for with a TEST every EVERY_S seconds, as
the lab tests shorten them (the daemon's own cadence is four minutes).
Each slave's offset from the master is read from the lab's record of the
clocks every 0.2 s; printed: the largest |offset| from the fourth round on.
By hand only (root; KAIRON names the daemon, LAB_BUILD_DIR the lab tools,
as in the tests), not a test."""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "tests", "lab"),
                os.path.join(HERE, "..", "..", "kairon", "tests")]

import keyedlab as kl  # noqa: E402
from lab import Lab  # noqa: E402

DRIFTS = [0, -80, 80, -48, 48, -16, 16]   # master first; evenly over +-80 ppm
OFFSETS = [0, 18, -12, 7, -19, 3, 14]     # ms at the start


def run(keyed, rounds, every):
    with Lab() as l:
        net = l.network("10.135.0.0/24")
        names = ["master"] + ["s%d" % i for i in range(1, 7)]
        hosts = [l.host(n, net, offset_ms=o, drift_ppm=d)
                 for n, o, d in zip(names, OFFSETS, DRIFTS)]
        op = l.host("op", net)
        l.build()
        master, slaves = hosts[0], hosts[1:]
        keys = kl.write_keyfile(os.path.join(l.dir, "keys"), kl.KEY1)
        extra = ["-K", keys] if keyed else []
        master.start_kairon("-M", "-R", "-t", *extra)
        master.wait_syslog("This machine is master", timeout=60)
        for h in slaves:
            h.start_kairon("-R", *extra)
        for h in slaves:
            master.wait_trace(r"^readmsg: SLAVEUP 1 0 +\S+ +%s$" % h.name, timeout=60)
        peer = l.peer(op, name="op")
        worst = {h.name: 0.0 for h in slaves}
        for n in range(1, rounds + 1):
            msg = kl.message("TEST", seq=7000 + n, name="op")
            if keyed:
                peer.send(0, master, raw=kl.sign(msg, kl.KEY1, (op.addr, peer.port),
                                                 master.addr).hex())
            else:
                peer.send(0, master, raw=msg.hex())
            end = time.monotonic() + every
            while time.monotonic() < end:
                if n >= 4:
                    m = master.offset_us()
                    for h in slaves:
                        worst[h.name] = max(worst[h.name], abs(h.offset_us() - m) / 1000)
                time.sleep(0.2)
        exchanged = master.trace().count("exchanged delta")
        return worst, exchanged


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 12
    every = float(sys.argv[2]) if len(sys.argv) > 2 else 8
    for keyed in (True, False):
        worst, exchanged = run(keyed, rounds, every)
        print("%s: %d rounds %g s apart, largest |offset| from round 4: %.3f ms (%s); "
              "%d exchanges" % ("keyed" if keyed else "unkeyed", rounds, every,
                                max(worst.values()),
                                " ".join("%s %.3f" % kv for kv in sorted(worst.items())),
                                exchanged), flush=True)


if __name__ == "__main__":
    main()
