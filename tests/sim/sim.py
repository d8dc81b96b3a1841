"""The kairon simulator's harness: scenarios written in a few lines of
Python, run by kairon-sim, and their results read back.

    from sim import Scenario

    s = Scenario(duration="2h", seed=1)
    lan = s.network("lan", "10.1.0.0/24", delay="500us", jitter="100us")
    top = s.host("top", lan)
    slaves = [s.host("s%d" % i, lan, offset="%dms" % (300 * i), drift=20 * i) for i in range(4)]
    s.at(0, "start", top, "-M")
    s.at("10s~5s", "start", *slaves)
    s.at("1h", "kill", top)
    r = s.run()                      # a Result; r.dir holds every file
    r.check()                        # the invariants (see check())

Everything the harness does goes through the scenario file it writes
(scenario.scn in the run's directory), so that `kairon-sim --seed N
scenario.scn` replays a run by hand.  The formats are in README.md.
"""

import atexit
import csv
import json
import os
import re
import shutil
import subprocess
import tempfile

__all__ = ["Scenario", "Result", "SimError", "build_dir", "span_ns", "REPO"]

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NS = 1_000_000_000
ROUND_S = 240


class SimError(Exception):
    pass


_made = []


@atexit.register
def _remove_made():
    """The directories that run() made go when the program ends, unless
    SIM_KEEP=1 asks to keep them for inspection."""
    if os.environ.get("SIM_KEEP") == "1":
        return
    for d in _made:
        shutil.rmtree(d, ignore_errors=True)


def build_dir():
    """The directory of kairon-sim and libkaironsim.so."""
    env = os.environ.get("SIM_BUILD_DIR")
    if env:
        return env
    dirs = [os.path.join(REPO, "build")]
    dirs += sorted(os.path.join(REPO, d) for d in os.listdir(REPO) if d.startswith("build"))
    for d in dirs:
        if os.path.exists(os.path.join(d, "tests", "sim", "kairon-sim")):
            return os.path.join(d, "tests", "sim")
    raise SimError("kairon-sim not built: build the project or set SIM_BUILD_DIR")


_UNITS = {"ns": 1, "us": 1000, "ms": 10**6, "s": NS, "": NS, "m": 60 * NS, "min": 60 * NS,
          "h": 3600 * NS, "d": 86400 * NS}


def span_ns(text):
    """A duration as kairon-sim reads it (1.5s, 200ms, 10m, 2h; a number is
    seconds), in ns."""
    if isinstance(text, (int, float)):
        return int(round(text * NS))
    m = re.fullmatch(r"([-+]?\d+(?:\.\d*)?)([a-z]*)", str(text))
    if not m or m.group(2) not in _UNITS:
        raise SimError("bad duration %r" % text)
    return int(round(float(m.group(1)) * _UNITS[m.group(2)]))


def _word(x):
    if isinstance(x, Host):
        return x.name
    if isinstance(x, Network):
        return x.name
    if isinstance(x, float):
        return ("%.6f" % x).rstrip("0").rstrip(".")
    return str(x)


def _hosts(xs):
    return ",".join(_word(x) for x in xs)


class Network:
    def __init__(self, name, cidr=None):
        self.name = name
        self.cidr = cidr

    def __repr__(self):
        return "Network(%s)" % self.name


class Host:
    def __init__(self, name, drift):
        self.name = name
        self.drift = drift

    def __repr__(self):
        return "Host(%s)" % self.name


class Scenario:
    """A scenario being written: declarations first, then actions at times."""

    def __init__(self, duration, seed=1, sample_every="60s", start_jitter="1s", epoch=None,
                 sample_rounds=None):
        self.duration = duration
        self.seed = seed
        self.lines = ["duration %s" % _word(duration), "sample every %s" % _word(sample_every),
                      "jitter start %s" % _word(start_jitter)]
        if epoch:
            self.lines.append("epoch %s" % epoch)
        self.hosts = {}
        self.networks = {}
        self.actions = []
        self.date_changes = []
        if sample_rounds:
            self._rounds = sample_rounds
        else:
            self._rounds = None

    def _link(self, delay, jitter, loss, dup):
        words = []
        for k, v in (("delay", delay), ("jitter", jitter), ("loss", loss), ("dup", dup)):
            if v is not None:
                words += [k, _word(v)]
        return words

    def network(self, name, cidr, delay=None, jitter=None, loss=None, dup=None):
        self.lines.append(" ".join(["network", name, cidr] + self._link(delay, jitter, loss, dup)))
        n = Network(name, cidr)
        self.networks[name] = n
        return n

    def host(self, name, *networks, offset=None, drift=None, slew=None, addrs=None):
        """A host on the networks (addresses: addrs {network: address} or the
        next free one); offset of its clock from the true time; drift in ppm;
        slew "kernel" (500 us/s, the default) or "instant"."""
        words = ["host", name]
        for n in networks:
            a = (addrs or {}).get(n.name) or (addrs or {}).get(n)
            words.append("%s=%s" % (n.name, a) if a else n.name)
        if offset is not None:
            words += ["offset", _word(offset if isinstance(offset, str) else "%gms" % offset)]
        if drift is not None:
            words += ["drift", _word(drift)]
        if slew is not None:
            words += ["slew", slew]
        self.lines.append(" ".join(words))
        h = Host(name, drift or 0)
        self.hosts[name] = h
        return h

    def ptp(self, name, a, b, addr_a, addr_b, delay=None, jitter=None, loss=None):
        self.lines.append(" ".join(["ptp", name, a.name, b.name, addr_a, addr_b] +
                                   self._link(delay, jitter, loss, None)))
        n = Network(name)
        self.networks[name] = n
        return n

    def link(self, net=None, src=None, dst=None, delay=None, jitter=None, loss=None, dup=None):
        """A standing rule for the packets from src to dst on net (None: all)."""
        self.lines.append(" ".join(["link", "net", _word(net) if net else "*",
                                    "from", _hosts(src) if src else "*",
                                    "to", _hosts(dst) if dst else "*"] +
                                   self._link(delay, jitter, loss, dup)))

    def at(self, when, verb, *args):
        """An action: start HOSTS ARGS, restart HOSTS, kill HOSTS, run HOST
        PROG ARGS, step HOSTS D, offset HOSTS D, drift HOSTS PPM, partition
        NAME HOSTS / HOSTS, rule NAME ..., heal [NAME], clear NAME, sample,
        stop.  Several hosts: a list as the first argument, or Host objects
        for start/kill/restart."""
        words = []
        if verb in ("start", "restart", "kill", "step", "offset", "drift"):
            hosts = [a for a in args if isinstance(a, Host)]
            rest = [a for a in args if not isinstance(a, Host)]
            if rest and isinstance(rest[0], (list, tuple)):
                hosts += list(rest[0])
                rest = rest[1:]
            words = [_hosts(hosts)] + [_word(a) for a in rest]
        elif verb == "partition":
            name, left, right = args
            words = [name] + [_word(h) for h in left] + ["/"] + [_word(h) for h in right]
        else:
            words = [_word(a) for a in args]
        self.actions.append("at %s %s %s" % (_word(when), verb, " ".join(words)))

    def date_change(self, when, host, *args, options=()):
        """An operator's date change: kaironctl OPTIONS date ARGS on host at
        when.  Every clock then moves by design, so the clocks are no longer
        held to the true time from that moment on (see Result.check)."""
        self.at(when, "run", host, "kaironctl", *options, "date", *args)
        self.date_changes.append(span_ns(str(when).split("~")[0]) / NS)

    def text(self):
        lines = ["seed %d" % self.seed] + self.lines
        if self._rounds:
            lines.append("sample rounds %s" % _word(self._rounds))
        return "\n".join(lines + self.actions) + "\n"

    def run(self, out=None, timeout=600, seed=None, extra=()):
        """Writes the scenario into a fresh directory (out, or one under
        LAB_TMPDIR) and runs it; returns its Result.  extra: more options
        of kairon-sim."""
        if out is None:
            out = tempfile.mkdtemp(prefix="kairon-sim-", dir=os.environ.get("LAB_TMPDIR"))
            _made.append(out)
        os.makedirs(out, exist_ok=True)
        path = os.path.join(out, "scenario.scn")
        with open(path, "w") as f:
            f.write(self.text())
        r = run_file(path, os.path.join(out, "run"), seed=seed, timeout=timeout, extra=extra)
        r.date_changes = list(self.date_changes)
        return r


def run_file(path, out, seed=None, timeout=600, extra=()):
    """Runs a scenario file with kairon-sim into out; returns its Result."""
    if os.path.exists(out):
        shutil.rmtree(out)
    argv = [os.path.join(build_dir(), "kairon-sim"), "--quiet", "--out", out,
            "--real-limit", str(timeout)]
    if seed is not None:
        argv += ["--seed", str(seed)]
    argv += list(extra) + [path]
    try:
        proc = subprocess.run(argv, capture_output=True, text=True, timeout=timeout + 60)
    except subprocess.TimeoutExpired:
        raise SimError("kairon-sim did not end within %d s of real time on %s" % (timeout + 60, path))
    if proc.returncode == 1 or not os.path.exists(os.path.join(out, "run.json")):
        raise SimError("kairon-sim failed on %s (status %d): %s" %
                       (path, proc.returncode, proc.stderr.strip()))
    return Result(out, proc.returncode, proc.stderr)


# A sample: (time_s, host, offset_ms, master, master_offset_ms, role, why,
# pending_ms, corrected_s)
Sample = tuple
SYSLOG_LINE = re.compile(r"^<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d ([^\[:\s]*)(?:\[(\d+)\])?: ?(.*)$")
SEVERITIES = ["emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"]


class Result:
    """What a run left in its directory."""

    def __init__(self, out, status, stderr):
        self.dir = out
        self.status = status
        self.stderr = stderr
        self.date_changes = []   # true times of the operators' date changes
        with open(os.path.join(out, "run.json")) as f:
            self.info = json.load(f)
        self.failure = self.info["failure"]
        self.samples = []
        with open(os.path.join(out, "samples.csv")) as f:
            for r in csv.DictReader(f):
                self.samples.append((float(r["time"]), r["host"], float(r["offset_ms"]),
                                     r["master"] or None,
                                     float(r["master_offset_ms"]) if r["master_offset_ms"] else None,
                                     r["role"], r["why"], float(r["pending_ms"]),
                                     float(r["corrected_s"]) if r["corrected_s"] else None))
        with open(os.path.join(out, "roles.csv")) as f:
            self.roles = [(float(r["time"]), r["network"], r["masters"].split())
                          for r in csv.DictReader(f)]
        with open(os.path.join(out, "events.csv")) as f:
            self.events = [(float(r["time"]), r["host"], r["event"], r["detail"])
                           for r in csv.DictReader(f)]

    def __repr__(self):
        return "Result(%s)" % self.dir

    # -- files of the hosts

    def host_path(self, host, *parts):
        return os.path.join(self.dir, "hosts", _word(host), *parts)

    def _read(self, *parts):
        try:
            with open(os.path.join(*parts), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def trace(self, host):
        return self._read(self.host_path(host, "log", "kairon.log"))

    def traced(self, host, pattern):
        """Whether the host's trace has a match of the (multiline) pattern."""
        return re.search(pattern, self.trace(host), re.M) is not None

    def assert_traced(self, host, pattern):
        if not self.traced(host, pattern):
            raise AssertionError("no line of %s's trace matches %r" % (_word(host), pattern))

    def syslog_records(self, host):
        """(severity, ident, pid, text) of every line the host logged."""
        out = []
        for line in self._read(self.host_path(host, "syslog")).splitlines():
            m = SYSLOG_LINE.match(line)
            if m:
                out.append((SEVERITIES[int(m.group(1)) & 7], m.group(2),
                            int(m.group(3)) if m.group(3) else None, m.group(4)))
        return out

    def syslog(self, host):
        return [r[3] for r in self.syslog_records(host)]

    def wtmp(self, host):
        """(host clock, type, pid, line, user, host) of each record."""
        rows = []
        for line in self._read(self.host_path(host, "wtmp")).splitlines():
            t, typ, pid, ln, user, h = (line.split("\t") + [""] * 6)[:6]
            rows.append((float(t), int(typ), int(pid), ln, user, h))
        return rows

    def output(self, host, index=0):
        """What the host's index-th process wrote on standard output and error."""
        d = self.host_path(host, "out")
        names = sorted(os.listdir(d), key=lambda n: int(n.split(".")[0]))
        return self._read(d, names[index])

    # -- what was sampled

    def hosts(self):
        return [h["name"] for h in self.info["hosts"]]

    def drifts(self):
        return {h["name"]: h["drift_ppm"] for h in self.info["hosts"]}

    def at(self, t, why=None):
        """The samples taken at time t (the last sampling at or before it)."""
        times = sorted({s[0] for s in self.samples if why is None or s[6] == why})
        chosen = max((x for x in times if x <= t + 1e-9), default=None)
        return {s[1]: s for s in self.samples if s[0] == chosen and (why is None or s[6] == why)}

    def series(self, host, why=None):
        return [s for s in self.samples if s[1] == _word(host) and (why is None or s[6] == why)]

    def masters_at(self, network, t):
        """The masters of a network at time t, as last sampled."""
        current = []
        for when, net, names in self.roles:
            if net == network and when <= t + 1e-9:
                current = names
        return current

    def events_of(self, kind=None, host=None):
        return [e for e in self.events if (kind is None or e[2] == kind) and
                (host is None or e[1] == _word(host))]

    def syslog_count(self, host, pattern):
        rx = re.compile(pattern)
        return sum(1 for t in self.syslog(host) if rx.search(t))

    # -- the invariants

    FAULTS = ("start", "restart", "kill", "killed", "step", "offset", "drift", "partition",
              "rule", "heal", "clear", "exit")

    def fault_times(self):
        return sorted(e[0] for e in self.events if e[2] in self.FAULTS)

    def partitioned(self, t):
        """True while some partition cuts a network in two, or some rule
        made by an action (a loss burst) is in force."""
        active = set()
        for when, h, kind, detail in self.events:
            if when > t:
                break
            if kind == "partition":
                active.add(detail.split(":")[0])
            elif kind == "rule":
                active.add(detail.split()[1])
            elif kind in ("heal", "clear"):
                active = set() if detail == "*" else active - {detail}
        return bool(active)

    def settled(self, t, settle_s, host=None):
        """No fault in the settle_s seconds before t (and the run has been
        going that long), and no partition or loss burst in force; for a host, also no
        change of its master in that time (it logs one when it follows a
        master anew, after its election timer ran out, for instance)."""
        last = max((f for f in self.fault_times() if f <= t), default=0.0)
        if host is not None:
            joins = self._joins().get(host, [])
            last = max([last] + [j for j in joins if j <= t])
        return t - last >= settle_s and not self.partitioned(t)

    def _joins(self):
        if not hasattr(self, "_joined"):
            self._joined = {}
            rx = re.compile(r"^<\d+> (slave to |submaster to |This machine is master)")
            for t, h, kind, detail in self.events:
                if kind == "syslog" and rx.match(detail):
                    self._joined.setdefault(h, []).append(t)
        return self._joined

    def check(self, settle_s=1200, allowed_errors=(), bound_ms=None, slack_ms=25,
              networks=None, killed_ok=True, astray=()):
        """Raises SimError listing every broken invariant:
        - the run ended normally, no call slipped past the library, and no
          daemon exited except those the scenario killed;
        - once settled (settle_s after the last fault, and no partition in
          force), at most one master per network;
        - once settled, every synchronised host (one that its master has
          corrected in the last two rounds) is within bound_ms of its master,
          by default 2 x round interval x |drift difference| + slack_ms,
          counting the slews under way as done;
        - every clock stays within true_time_bound of the true time, slews
          under way done, but a clock the scenario stepped or set (for
          settle_s, and until its daemon runs again), and every clock from an
          operator's date change on (Scenario.date_change);
        - the hosts named in astray (steps the protocol cannot see) are held
          to neither bound;
        - no syslog line at priority err or above but those matching one of
          allowed_errors."""
        problems = self.true_time_problems(settle_s, slack_ms, astray)
        if self.failure:
            problems.append("run failed: %s" % self.failure)
        for t, h, kind, detail in self.events:
            if kind == "uncovered":
                problems.append("%s at %.3f: %s" % (h, t, detail))
            if kind == "exit" or (kind == "killed" and not killed_ok):
                problems.append("%s: daemon exit at %.3f: %s" % (h, t, detail))
        drifts = self._drifts_over_time()
        times = sorted({s[0] for s in self.samples})
        nets = networks or sorted({n for _, n, _ in self.roles})
        for t in times:
            if not self.settled(t, settle_s):
                continue
            for n in nets:
                m = self.masters_at(n, t)
                if len(m) > 1:
                    problems.append("%.0f s: %d masters on %s: %s" % (t, len(m), n, " ".join(m)))
        pending = {(s[0], s[1]): s[7] for s in self.samples}
        astray = {_word(h) for h in astray}
        for s in self.samples:
            t, host, _, master, moff = s[:5]
            if master is None or moff is None or not self.settled(t, settle_s, host) or \
                    host in astray:
                continue
            # Synchronised: corrected by this master in the last two rounds.
            if s[8] is None or s[8] > 2 * ROUND_S + 30:
                continue
            # Where the two clocks stand once the slews under way have run:
            # a correction being slewed is a correction made.
            moff = moff + s[7] - pending.get((t, master), 0.0)
            limit = bound_ms
            if limit is None:
                d = abs(drifts(host, t) - drifts(master, t))
                limit = 2 * ROUND_S * d / 1000.0 + slack_ms
            if abs(moff) > limit:
                problems.append("%.0f s: %s is %.3f ms from its master %s, slews done "
                                "(bound %.3f ms)" % (t, host, moff, master, limit))
        allowed = [re.compile(p) for p in allowed_errors]
        for h in self.hosts():
            for sev, ident, pid, text in self.syslog_records(h):
                if sev in ("emerg", "alert", "crit", "err") and \
                        not any(a.search(text) for a in allowed):
                    problems.append("%s logged at %s: %s" % (h, sev, text))
        if problems:
            shown = problems[:20] + (["... %d more" % (len(problems) - 20)] if len(problems) > 20 else [])
            raise SimError("invariants broken in %s:\n  %s" % (self.dir, "\n  ".join(shown)))

    def true_time_bound(self, slack_ms=25):
        """How far from the true time a clock may be at t (ms), as a
        function of t.  Every round moves the clocks to a point among them,
        within their majority: so they stay within the offsets they started
        with, widened at the largest rate error any of them had, plus
        slack_ms for the measurement's and the corrections' grain."""
        start = {}
        for s in self.samples:
            start.setdefault(s[1], abs(s[2]))
        rates = [abs(d) for d in self.drifts().values()]
        rates += [abs(float(e[3])) for e in self.events_of("drift")]
        base = max(start.values(), default=0.0) + slack_ms
        rate = max(rates, default=0.0) / 1000.0
        return lambda t: base + rate * t

    def _set_aside(self, settle_s):
        """Per host, the times its clock is not held to the true time: from
        each step or setting of it by the scenario for settle_s, or, when its
        daemon was down, until settle_s after it started again."""
        spans = {}
        down = {}
        for t, h, kind, detail in self.events:
            if kind in ("killed", "exit"):
                down[h] = True
            elif kind == "start":
                down[h] = False
                for span in spans.get(h, []):
                    if span[1] is None:
                        span[1] = t + settle_s
            elif kind in ("step", "offset"):
                spans.setdefault(h, []).append([t, None if down.get(h, True) else t + settle_s])
        # Two clocks cut off together are both the majority of their side:
        # with a stepped one they meet half way.  When the cut heals, the
        # two may face as many clocks that kept the time, with no majority
        # either way, and the network may keep the half-way time for good:
        # from then on no clock is held to the true time.
        everyone = {s[1] for s in self.samples}
        for a, b, side in self._pairs():
            hit = [max(start, a) for h in side for start, end in spans.get(h, [])
                   if start < b and (end is None or end > a)]
            for h in everyone if hit else ():
                spans.setdefault(h, []).append([min(hit), None])
        return spans

    def _pairs(self):
        """(from, until, hosts) of every side of a partition that holds at
        most two hosts."""
        cuts = {}
        out = []
        for t, h, kind, detail in self.events + [(float("inf"), "*", "clear", "*")]:
            if kind == "partition":
                name, _, groups = detail.partition(": ")
                cuts[name] = (t, [set(g.split(",")) for g in groups.split(" / ")])
            elif kind in ("heal", "clear"):
                for name in list(cuts) if detail == "*" else [detail]:
                    if name in cuts:
                        start, sides = cuts.pop(name)
                        out += [(start, t, side) for side in sides if len(side) <= 2]
        return out

    def true_time_problems(self, settle_s, slack_ms=25, astray=()):
        problems = []
        astray = {_word(h) for h in astray}
        aside = self._set_aside(settle_s)
        changed = min(self.date_changes, default=None)
        bound = self.true_time_bound(slack_ms)
        for s in self.samples:
            t, host, offset = s[:3]
            if (changed is not None and t >= changed) or host in astray:
                continue
            if any(a <= t and (b is None or t < b) for a, b in aside.get(host, [])):
                continue
            limit = bound(t)
            if abs(offset + s[7]) > limit:
                problems.append("%.0f s: %s is %.3f ms from the true time, slews done "
                                "(bound %.3f ms)" % (t, host, offset + s[7], limit))
        return problems

    def _drifts_over_time(self):
        base = self.drifts()
        changes = {}
        for t, h, kind, detail in self.events:
            if kind == "drift":
                changes.setdefault(h, []).append((t, float(detail)))

        def drift(host, t):
            d = base.get(host, 0.0)
            for when, v in changes.get(host, []):
                if when <= t:
                    d = v
            return d
        return drift
