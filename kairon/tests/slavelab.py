"""Small additions to the lab harness for the slave scenarios (lab_slave.py,
lab_submaster.py, lab_badinput.py, sim_crosscheck.py).  Everything else comes
from tests/lab/lab.py.  The multi-host scenarios over the daemon's long
timers (elections, trees, loops, convergence) run in simulated time:
sim_*.py."""

import re
import time

from lab import Peer


class AnsweringPeer(Peer):
    """A peer that stands for a host: on the service port and with the
    host's name by default, answering like a master, slave or ignoring host
    (mode), plus extra IN=OUT rules."""

    def __init__(self, host, mode=None, rules=(), name=None, port=525):
        super().__init__(host, port=port, name=name or host.name, answer=mode, rules=rules)

    def drain(self):
        """Forgets what arrived so far."""
        while self.recv(timeout=0) is not None:
            pass


def start(host, *args):
    """Starts kairon on host (the lab is built first)."""
    host.lab.build()
    return host.start_kairon(*args)


def vnow(host):
    """The host's virtual time of day, in seconds."""
    return time.time() + host.offset_us() / 1e6


def wire_time(t):
    """A time in seconds as the message's (sec, usec)."""
    sec = int(t // 1)
    return sec, int(round((t - sec) * 1e6)) % 1000000


def count(host, pattern):
    rx = re.compile(pattern)
    return sum(1 for t in host.syslog() if rx.search(t))


def settle(lab, host, timeout=5, tolerance_ms=1):
    """Waits until host's offset stops moving; returns it in milliseconds."""
    last = [host.offset_ms()]

    def still():
        time.sleep(0.3)
        now = host.offset_ms()
        quiet = abs(now - last[0]) < tolerance_ms
        last[0] = now
        return quiet
    lab.wait(still, timeout=timeout, what="a still clock on %s" % host.name)
    return last[0]


def masters(hosts):
    """Hosts whose syslog says they run the master loop, from the last
    start of a role on."""
    out = []
    for h in hosts:
        roles = [t for t in h.syslog() if t == "This machine is master" or
                 t.startswith("slave to ") or t.startswith("submaster to ")]
        if roles and roles[-1] == "This machine is master":
            out.append(h)
    return out


__all__ = ["AnsweringPeer", "start", "vnow", "wire_time", "count", "settle", "masters"]
