"""Small additions to the lab harness for the slave, election, tree and loop
scenarios (lab_slave.py, lab_election.py, lab_convergence.py, lab_tree.py,
lab_badinput.py).  Everything else comes from tests/lab/lab.py."""

import queue
import re
import subprocess
import threading
import time

import lab as labmod
from lab import LabError, Peer, tool


class AnsweringPeer(Peer):
    """A tsppeer session that answers like a master, slave or ignoring host
    (mode), plus extra IN=OUT rules, on the service port by default.
    lab.peer() starts its sessions without an answer mode."""

    def __init__(self, host, mode=None, rules=(), name=None, port=525):
        args = [tool("tsppeer"), "session", "-p", str(port), "-n", name or host.name]
        if mode:
            args += ["-a", mode]
        for rule in rules:
            args += ["-R", rule]
        self.host = host
        self.proc = host.popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, bufsize=1)
        host.lab._procs.append(self.proc)
        self._lines = queue.Queue()
        self._replies = queue.Queue()
        self.messages = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        ready = self._reply(10)
        if not ready.startswith("ready"):
            raise LabError("tsppeer did not start: %s %s" % (ready, self.proc.stderr.read()))
        self.port = int(dict(f.split("=") for f in ready.split()[1:])["port"])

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


def master_of(lab, asker, target):
    """The name that target gives as the master (MSITE), or None."""
    seq = asker.send("MSITE", target, seq=4242)
    m = asker.recv("ACK", timeout=8, src=target.addr if hasattr(target, "addr") else target)
    return m.name if m else None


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


__all__ = ["AnsweringPeer", "start", "vnow", "wire_time", "count", "settle", "master_of",
           "masters", "labmod"]
