"""Helpers for the master's lab scenarios: simulated slaves and rivals, the
master's trace read piece by piece, and the correction a round should send."""
import re
import time

import lab

TRACE_WAIT = 30


class Sim(lab.Peer):
    """A simulated host: a tsppeer session on port 525 of a lab host, named
    name, answering as a slave ("slave"), a master ("master"), or not at all
    (None)."""

    def __init__(self, host, name=None, mode="slave", port=lab.TSP_PORT):
        super().__init__(host, port=port, name=name or host.name, answer=mode)
        self.name = name or host.name

    def correction(self, timeout=5):
        """The next ADJTIME or SETTIME, or None."""
        deadline = time.monotonic() + timeout
        while True:
            m = self.recv(timeout=max(0, deadline - time.monotonic()))
            if m is None or m.type in ("ADJTIME", "SETTIME"):
                return m

    def collect(self, seconds, type=None, count=None):
        """Everything (of that type) that arrives within seconds, or the
        first count of them."""
        got = []
        deadline = time.monotonic() + seconds
        while count is None or len(got) < count:
            m = self.recv(type, timeout=max(0, deadline - time.monotonic()))
            if m is None:
                break
            got.append(m)
        return got


def signed(v):
    return v - (1 << 32) if v >= 1 << 31 else v


def roundms(ms):
    """A correction in ms as the (sec, usec) of the message: 5 ms steps,
    symmetric about zero, microseconds normalised."""
    r = (ms + 3) // 5 * 5 if ms >= 0 else -((-ms + 3) // 5 * 5)
    sec = int(r / 1000)
    usec = (r - sec * 1000) * 1000
    if usec < 0:
        usec += 1000000
        sec -= 1
    return sec, usec


def host_time(host):
    """The host's virtual time of day, in seconds."""
    return time.time() + host.offset_ms() / 1000.0


class Trace:
    """The master's trace read from a mark on."""

    def __init__(self, host):
        self.host = host
        self.mark = 0

    def set_mark(self):
        self.mark = len(self.host.trace())

    def since(self):
        return self.host.trace()[self.mark:]

    def wait(self, pattern, timeout=TRACE_WAIT):
        rx = re.compile(pattern, re.M)
        return lab.wait_for(lambda: rx.search(self.since()), timeout,
                            what="trace %r on %s" % (pattern, self.host.name),
                            daemons=self.host.daemons)

    def count(self, pattern):
        return len(re.findall(pattern, self.since(), re.M))


def start_master(host, *args):
    """Starts kairon as master with tracing; returns the daemon and its trace."""
    d = host.start_kairon("-M", "-t", *args)
    tr = Trace(host)
    try:
        tr.wait(r"^This machine is master$", timeout=40)
    except Exception:
        raise AssertionError("no master: %s\n%s" % (d.output(), host.trace()[-2000:]))
    return d, tr


def run_round(ctl, master, trace):
    """Asks the master for a round (TSP_TEST) and waits for its end: the loop
    probe it sends afterwards and hears back.  Returns the round's trace,
    from the TEST on (the trace is buffered, so lines of what came before
    may still arrive after the mark).  A TEST that came while the master
    waited for an acknowledgement was queued: it is traced as found."""
    trace.set_mark()
    seq = ctl.send("TEST", master)
    rx = re.compile(r"^readmsg: (?:found )?TEST 1 %d .*$(?:\n.*)*?\n"
                    r"^readmsg: (?:found )?LOOP 1 \d+ +#10 \S+ +%s$"
                    % (seq, re.escape(master.name)), re.M)
    found = lab.wait_for(lambda: rx.search(trace.since()), TRACE_WAIT,
                         what="the round after TEST %d on %s" % (seq, master.name),
                         daemons=master.daemons)
    return trace.since()[found.start():]


def round_results(text):
    """From a round's trace: {name: measured delta} and the local correction."""
    deltas = {m.group(2): int(m.group(1))
              for m in re.finditer(r"^measured delta +(-?\d+), \d+ trials to \S+ +(\S+)$", text, re.M)}
    c = re.search(r"^local correction of (-?\d+) ms\.$", text, re.M)
    return deltas, int(c.group(1)) if c else 0
