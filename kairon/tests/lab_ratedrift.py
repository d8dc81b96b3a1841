"""-R among real daemons, through the kernel's clock path: a master and
three slaves whose clocks drift up to 400 ppm from the master's, rounds forced every
5 s with TEST.  Offsets are measured with real ICMP timestamps, and every
host sets the rate it learns through adjtimex, which the lab's clock
applies: after eight rounds each clock runs much closer to the master's
rate than its drift alone (its drift plus the frequency it set), the
frequency in the kernel is the one the daemon saved, and nothing failed on
the way.

What -R does over many rounds (within 3 ms of the master, closer than
without it, every clock at one rate within 1 ppm, nothing read, set or
written without it) is checked where time is simulated, at the daemon's
own four-minute cadence: sim_rounds."""

import time
import unittest

from lab import Lab
from slavelab import AnsweringPeer, start

DRIFTS = [-400, 0, 400]     # the slaves'; the master's clock runs true, at their median
NAMES = ["alpha", "beta", "gamma", "delta"]
PERIOD = 5                  # s between forced rounds: 400 ppm is 2 ms in that time
ROUNDS = 8
STEER_PPM = 20              # the most the set frequency steers beyond the rate learned


class RateLearning(unittest.TestCase):
    def test_drifting_clocks_set_the_rate_they_learn_and_run_at_one_rate(self):
        with Lab() as lab:
            net = lab.network("10.68.0.0/24", name="lan")
            hosts = [lab.host(n, net, drift_ppm=d) for n, d in zip(NAMES, [0] + DRIFTS)]
            master, slaves = hosts[0], hosts[1:]
            op = lab.host("op", net)
            lab.build()
            peer = AnsweringPeer(op, port=526)
            start(master, "-M", "-t", "-R")
            master.wait_syslog(r"^This machine is master$", timeout=30)
            for h in slaves:
                start(h, "-R")
            for h in slaves:
                h.wait_syslog(r"^slave to alpha$", timeout=30)

            def rounds():
                return master.trace().count("measurements finished at")
            for k in range(ROUNDS):
                due = time.monotonic() + PERIOD
                done = rounds()
                peer.send("TEST", master, seq=0)
                lab.wait(lambda: rounds() > done, timeout=30, what="round %d of alpha" % (k + 1))
                time.sleep(max(0, due - time.monotonic()))   # the drift needs the time to show

            def total(h):
                with open(h.var_lib("kairon", "rate")) as f:
                    saved = float(f.read())
                # What the daemon saved is what it set in the kernel, but for
                # the steering that takes up the offset left.
                self.assertAlmostEqual(h.frequency_ppm(), saved, delta=STEER_PPM + 0.01, msg=h.name)
                print("%s: drift %+.0f ppm, saved %+.3f ppm, set %+.3f ppm"
                      % (h.name, h.drift_ppm(), saved, h.frequency_ppm()))
                return h.drift_ppm() + saved
            # The drifting clocks run far closer to the master's rate than
            # their drift alone would let them: a millisecond in 5 s is 200
            # ppm, so a few rounds allow no finer check (the one in gamma,
            # which does not drift, is noise alone).
            reference = total(master)
            for h in slaves:
                left = abs(total(h) - reference)
                if h.drift_ppm() == master.drift_ppm():
                    continue
                self.assertLessEqual(left, abs(h.drift_ppm() - master.drift_ppm()) / 4 + 50,
                                     "%s: drift %+.0f ppm, frequency %+.3f ppm; master %+.3f ppm"
                                     % (h.name, h.drift_ppm(), h.frequency_ppm(), reference))
            for h in hosts:
                self.assertFalse([t for t in h.syslog() if t.startswith(
                    ("adjtimex", "ignoring /var/lib", "cannot save"))], h.name)


if __name__ == "__main__":
    unittest.main()
