"""The kairon network lab: hosts as namespaces on bridges and point-to-point
links, each with its own virtual clock, /etc files, syslog, /var/log and
/var/lib.

    with Lab() as lab:
        net = lab.network("10.1.0.0/24")
        a = lab.host("alpha", net)
        b = lab.host("beta", net, offset_ms=1500)
        a.start_kairon("-M")
        lab.wait(lambda: lab.spread_ms([a, b]) < 20, timeout=60)

Hosts are declared first and built in batches when first used (or by
lab.build()), so that a lab of hundreds of hosts costs a few processes per
host.  Every namespace is anchored by a labhost process whose death (or the
death of this Python process) ends it: a killed test leaves nothing behind
but, at worst, its directory under /tmp.
"""

import atexit
import collections
import ipaddress
import mmap
import os
import queue
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time

__all__ = ["Lab", "Host", "Network", "Daemon", "Peer", "Message", "LabError", "DaemonExited",
           "build_dir", "kairon_path", "wait_for", "TSP_TYPES", "KAIRON_CAPS", "UNPRIVILEGED"]

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
REPLY_MARK = 0x4b4c
SERVICES = "kairon\t\t525/udp\n"
TSP_PORT = 525
# What kairon holds when it runs without root: the service port and the raw
# ICMP socket (CAP_SYS_TIME never enters a lab host; the virtual clock answers).
KAIRON_CAPS = ("CAP_NET_BIND_SERVICE", "CAP_NET_RAW")
# A uid and gid that no file of the machine needs to belong to.
UNPRIVILEGED = 52500

TSP_TYPES = ["ANY", "ADJTIME", "ACK", "MASTERREQ", "MASTERACK", "SETTIME", "MASTERUP",
             "SLAVEUP", "ELECTION", "ACCEPT", "REFUSE", "CONFLICT", "RESOLVE", "QUIT",
             "DATE", "DATEREQ", "DATEACK", "TRACEON", "TRACEOFF", "MSITE", "MSITEREQ",
             "TEST", "SETDATE", "SETDATEREQ", "LOOP"]


class LabError(Exception):
    pass


class DaemonExited(LabError):
    """A daemon the lab waited for is gone: waiting longer cannot help."""

    def __init__(self, message, daemon):
        super().__init__(message)
        self.daemon = daemon


def as_given(path):
    """A path named by the user, resolved against the directory we were
    started from: the lab runs its commands from other directories.  A bare
    command name stays one, for the search of PATH."""
    if not path or os.sep not in path:
        return path
    return os.path.abspath(path)


def _first_existing(candidates):
    for path in candidates:
        if path and os.path.exists(path):
            return path
    return None


def _build_dirs():
    dirs = [os.path.join(REPO, "build")]
    dirs += sorted(os.path.join(REPO, d) for d in os.listdir(REPO) if d.startswith("build"))
    return dirs


def build_dir():
    """The directory of the lab's built tools."""
    env = os.environ.get("LAB_BUILD_DIR")
    if env:
        if not os.path.exists(os.path.join(env, "labhost")):
            raise LabError("no lab tools in %s (LAB_BUILD_DIR): build the project" % os.path.abspath(env))
        return os.path.abspath(env)
    found = _first_existing(os.path.join(d, "tests", "lab", "labhost") for d in _build_dirs())
    if not found:
        raise LabError("lab tools not built: build the project or set LAB_BUILD_DIR")
    return os.path.dirname(found)


def kairon_path():
    """The daemon under test."""
    env = os.environ.get("KAIRON")
    if env:
        return as_given(env)
    found = _first_existing(os.path.join(d, "kairon", "kairon") for d in _build_dirs())
    if not found:
        raise LabError("kairon not built: build the project or set KAIRON")
    return found


def tool(name):
    return os.path.join(build_dir(), name)


BATCH_TIMEOUT = 120   # seconds for one batch of ip or nft commands


def _run_batch(argv, text, what):
    """Runs one batch program (ip -batch, nft -f) and fails loudly."""
    try:
        proc = subprocess.run(argv, input=text, capture_output=True, text=True,
                              timeout=BATCH_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise LabError("%s did not end within %d s" % (what, BATCH_TIMEOUT)) from None
    if proc.returncode != 0:
        raise LabError("%s failed: %s\n%s" % (what, proc.stderr.strip(), text))


def _run_parallel(jobs, what, scratch):
    """Runs (argv, input text) jobs at once, each reading its input from a
    file named by its last argument: a lab of many hosts sets up in parallel."""
    procs = []
    for argv, text in jobs:
        fd, path = tempfile.mkstemp(prefix="batch.", dir=scratch)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        procs.append((subprocess.Popen(argv + [path], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       text=True), text, path))
    errors = []
    deadline = time.monotonic() + BATCH_TIMEOUT
    for p, text, path in procs:
        try:
            _, err = p.communicate(timeout=max(0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            for q, _, _ in procs:
                q.kill()
            raise LabError("%s did not end within %d s" % (what, BATCH_TIMEOUT)) from None
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        if p.returncode != 0:
            errors.append("%s\n%s" % (err.strip(), text))
    if errors:
        raise LabError("%s failed: %s" % (what, errors[0]))


# ---------------------------------------------------------------------------
# The virtual clock's state file (layout in vclock_state.h)

_NS_PER_SLEW_NS = 2000  # 500 us of slew per second
_STATE_SIZE = 10312
_STATE_VERSION = 2
_DRIFT_PER_PPM = 10 ** 6    # drift: parts per 10^12
_FREQ_PER_PPM = 65536       # frequency: the kernel's scaled ppm
MAX_PPM = 500
_WTMP_COUNT, _WTMP_BASE = 64, 72
WtmpRecord = collections.namedtuple("WtmpRecord", "time type pid line user host")
ClockReading = collections.namedtuple("ClockReading", "offset_ns pending_ns drift freq")


def rate_applied(drift, freq, start, now):
    """What a rate error of drift (ppm x 10^6) plus freq (ppm x 2^16) has
    added from start to now (monotonic ns), rounded down as the library does."""
    scaled = drift * _FREQ_PER_PPM + freq * _DRIFT_PER_PPM
    return scaled * (now - start) // (_FREQ_PER_PPM * _DRIFT_PER_PPM * 10 ** 6)


class ClockState:
    def __init__(self, path):
        self.path = path
        self._map = None

    def _mapped(self):
        if self._map is None:
            with open(self.path, "r+b") as f:
                self._map = mmap.mmap(f.fileno(), _STATE_SIZE)
            version = struct.unpack_from("<I", self._map, 4)[0]
            if version != _STATE_VERSION:
                self.close()
                raise LabError("%s: clock state version %d, not %d"
                               % (self.path, version, _STATE_VERSION))
        return self._map

    def close(self):
        if self._map is not None:
            self._map.close()
            self._map = None

    def reading(self):
        """The state now: offset (slew so far and rate error included),
        pending slew, drift (ppm x 10^6) and frequency (ppm x 2^16)."""
        m = self._mapped()
        spins = 0
        while True:
            spins += 1
            seq = struct.unpack_from("<I", m, 8)[0]
            if seq & 1 and not (spins > 1000 and self._writer_died(m)):
                continue
            off, slew, start, drift, freq, rate_start = struct.unpack_from("<qqqqqq", m, 16)
            if struct.unpack_from("<I", m, 8)[0] == seq:
                break
        now = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        most = max(0, now - start) // _NS_PER_SLEW_NS
        applied = min(slew, most) if slew >= 0 else max(slew, -most)
        return ClockReading(off + applied + rate_applied(drift, freq, rate_start, now),
                            slew - applied, drift, freq)

    def read(self):
        """(offset_ns, pending_ns) now, the slew's progress and the rate
        error included."""
        r = self.reading()
        return r.offset_ns, r.pending_ns

    @staticmethod
    def _writer_died(m):
        """A writer killed inside a write leaves the sequence odd for good."""
        owner = struct.unpack_from("<i", m, 12)[0]
        if owner == 0:
            return False
        try:
            os.kill(owner, 0)
            return False
        except ProcessLookupError:
            return True
        except PermissionError:
            return False

    def wtmp(self):
        m = self._mapped()
        count = struct.unpack_from("<I", m, _WTMP_COUNT)[0]
        records = []
        for i in range(max(0, count - 64), count):
            base = _WTMP_BASE + (i % 64) * 160
            sec, usec, typ, pid = struct.unpack_from("<qiii", m, base)

            def text(off, size):
                return bytes(m[base + off:base + off + size]).split(b"\0")[0].decode(errors="replace")
            records.append(WtmpRecord(sec + usec / 1e6, typ, pid, text(20, 32), text(52, 32),
                                      text(84, 64)))
        return records


def _check_drift(ppm):
    if not -MAX_PPM <= ppm <= MAX_PPM:
        raise LabError("drift %r ppm out of +-%d" % (ppm, MAX_PPM))


# ---------------------------------------------------------------------------
# Logs

SyslogRecord = collections.namedtuple("SyslogRecord", "facility severity ident pid text")
_SYSLOG_LINE = re.compile(r"^<(\d+)>(?:\w{3} [ \d]\d \d\d:\d\d:\d\d )?([^\[:\s]*)(?:\[(\d+)\])?: ?(.*)$")
SEVERITIES = ["emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"]


def parse_syslog_line(line):
    m = _SYSLOG_LINE.match(line)
    if not m:
        return SyslogRecord(None, None, None, None, line)
    pri = int(m.group(1))
    return SyslogRecord(pri >> 3, SEVERITIES[pri & 7], m.group(2),
                        int(m.group(3)) if m.group(3) else None, m.group(4))


def _read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


# What a daemon said just before it exited can still be on its way (its
# syslog lines pass through the host's listener): a wait that sees the daemon
# gone looks this much longer before it gives up.
EXIT_GRACE = 1.0


def wait_for(predicate, timeout, interval=0.05, what="condition", daemons=()):
    """Polls predicate until it returns something true; returns that.  Ends
    with DaemonExited as soon as one of the daemons (Daemon objects, looked
    at on every poll) has exited without the lab stopping it."""
    deadline = time.monotonic() + timeout
    watch = _ExitWatch(daemons)
    while True:
        value = predicate()
        if value:
            return value
        watch.check("waiting for %s" % what)
        if time.monotonic() >= deadline:
            raise LabError("timed out after %gs waiting for %s" % (timeout, what))
        time.sleep(interval)


class _ExitWatch:
    """Tells a wait when a daemon it depends on has exited on its own (not
    stopped by the lab, not waited for), EXIT_GRACE after it was seen gone."""

    def __init__(self, daemons):
        self.daemons = daemons
        self.gone = None
        self.since = None

    def check(self, during):
        if self.gone is None:
            self.gone = next((d for d in self.daemons if d.exited_unexpectedly()), None)
            self.since = time.monotonic()
        if self.gone is not None and time.monotonic() - self.since >= EXIT_GRACE:
            raise DaemonExited(self.gone.exit_report(during), self.gone)


# ---------------------------------------------------------------------------

class Network:
    """A broadcast network: a bridge in the lab's switch namespace."""

    def __init__(self, lab, cidr, name, index):
        self.lab = lab
        self.net = ipaddress.IPv4Network(cidr)
        self.name = name
        self.bridge = "br%d" % index
        self.broadcast = str(self.net.broadcast_address)
        self.prefixlen = self.net.prefixlen
        self._hosts = self.net.hosts()
        self.built = False

    def next_address(self):
        try:
            return str(next(self._hosts))
        except StopIteration:
            raise LabError("network %s is full" % self.net) from None

    def __repr__(self):
        return "Network(%s %s)" % (self.name, self.net)


REPORT_LINES = 10   # lines of a daemon's output quoted when it exited
_ENDING_SIGNALS = {signal.SIGTERM, signal.SIGKILL, signal.SIGINT, signal.SIGQUIT}


class Daemon:
    """A kairon started with -d inside a host."""

    def __init__(self, host, popen, out_path, argv):
        self.host = host
        self.proc = popen
        self.pid = popen.pid
        self.out_path = out_path
        self.argv = argv
        self.exit_expected = False   # stopped by the lab, or waited for

    @property
    def returncode(self):
        return self.proc.poll()

    def running(self):
        return self.proc.poll() is None

    def wait(self, timeout=10):
        """Waits for the daemon to exit (which the test thus expects)."""
        self.exit_expected = True
        return self.proc.wait(timeout)

    def output(self):
        """Everything it wrote on standard output and error."""
        return _read_text(self.out_path)

    def exited_unexpectedly(self):
        return not self.exit_expected and self.proc.poll() is not None

    def exit_report(self, during):
        """Why a wait ended early: how the daemon exited and its last words."""
        code = self.proc.poll()
        if code is not None and code < 0:
            how = "was killed by signal %d (%s)" % (-code, signal.Signals(-code).name)
        else:
            how = "exited with status %s" % code
        text = ["%s in %s %s while the lab was %s" % (" ".join(self.argv), self.host.name, how,
                                                      during)]
        out = self.output().splitlines()[-REPORT_LINES:]
        text.append("its last output:" if out else "it wrote no output")
        text += ["    " + line for line in out]
        logged = [r.text for r in self.host.syslog_records() if r.pid == self.pid]
        if logged:
            text.append("its last syslog lines:")
            text += ["    " + line for line in logged[-REPORT_LINES:]]
        return "\n".join(text)

    def check(self, during="running"):
        """Raises DaemonExited if the daemon has exited without the lab
        stopping it (for waits of one's own)."""
        if self.exited_unexpectedly():
            raise DaemonExited(self.exit_report(during), self)

    def signal(self, sig):
        if sig in _ENDING_SIGNALS:
            self.exit_expected = True
        if self.running():
            self.proc.send_signal(sig)

    def stop(self, timeout=5):
        """SIGTERM, then SIGKILL; returns the exit status."""
        self.signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return self.kill()

    def kill(self):
        self.signal(signal.SIGKILL)
        return self.proc.wait(10)


class Host:
    def __init__(self, lab, name, index, networks, offset_ms, drift_ppm, slew, icmp, services,
                 hosts, addrs, icmp_delay_ms=0):
        self.lab = lab
        self.name = name
        self.index = index
        self.dir = os.path.join(lab.dir, "hosts", name)
        self.slew = slew
        self.offset_ms_initial = offset_ms
        self.drift_ppm_initial = drift_ppm
        self._icmp = icmp       # the anchor answers timestamp requests
        self._icmp_delay_ms = icmp_delay_ms   # ... this late
        self._silent = False    # every timestamp reply is dropped
        self.services = SERVICES if services is None else services
        self.hosts_text = hosts
        self.links = []      # (ifname, our address, network or peer address)
        for i, net in enumerate(networks):
            addr = addrs[i] if addrs and i < len(addrs) else net.next_address()
            self.links.append(("eth%d" % i, addr, net))
        self.anchor = None
        self.pid = None
        self.netns = None
        self.daemons = []
        self.clock = ClockState(os.path.join(self.dir, "vclock"))
        self.built = False

    def __repr__(self):
        return "Host(%s %s)" % (self.name, " ".join(self.addrs))

    @property
    def addrs(self):
        return [addr for _, addr, _ in self.links]

    @property
    def addr(self):
        return self.links[0][1] if self.links else "127.0.0.1"

    def next_ptp_name(self):
        return "ptp%d" % sum(1 for ifname, _, _ in self.links if ifname.startswith("ptp"))

    def addr_on(self, network):
        for _, addr, net in self.links:
            if net is network:
                return addr
        raise LabError("%s is not on %s" % (self.name, network))

    # -- running things inside -------------------------------------------

    def _ensure(self):
        if not self.built:
            self.lab.build()
        elif not os.path.exists(self.clock.path):
            self.lab.check_dir()

    def command(self, args, guard=True, clock=True, env=None, user=None, caps=()):
        """The argv that runs args inside this host; with user, as that uid
        (and gid) holding only the capabilities caps."""
        self._ensure()
        argv = [tool("labhost"), "exec", "--pid", str(self.pid)]
        if guard:
            argv.append("--guard")
        if clock:
            argv += ["--vclock", self.clock.path, "--slew", self.slew]
            if user is not None:
                argv += ["--preload", self.lab.reachable_preload()]
        for k, v in (env or {}).items():
            argv += ["--env", "%s=%s" % (k, v)]
        argv.append("--")
        if user is not None:
            argv += self._as_user(user, caps)
        return argv + [str(a) for a in args]

    def _as_user(self, uid, caps):
        """setpriv's argv for uid with caps, as a service manager would start
        it: ambient capabilities, a bounding set of just those, no groups."""
        self.lab.open_path(os.path.join(self.dir, "log"))
        os.chown(self.clock.path, uid, uid)
        keep = "".join(",+" + c.lower().removeprefix("cap_") for c in caps)
        return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
                "--inh-caps=-all" + keep, "--ambient-caps=-all" + keep,
                "--bounding-set=-all" + keep, "--pdeathsig=keep", "--"]

    def popen(self, args, guard=True, clock=True, env=None, user=None, caps=(), **kw):
        return subprocess.Popen(self.command(args, guard, clock, env, user, caps), **kw)

    def run(self, args, timeout=30, check=False, input=None, guard=True, clock=True, env=None,
            user=None, caps=()):
        """Runs args in the host; returns a CompletedProcess with text output."""
        return subprocess.run(self.command(args, guard, clock, env, user, caps), input=input,
                              capture_output=True, text=True, timeout=timeout, check=check)

    def start_kairon(self, *args, env=None, kairon=None, user=None, caps=KAIRON_CAPS):
        """Starts the daemon (always with -d, so that the lab keeps its pid).
        With user, as that uid holding only caps, its trace file made and
        given to it beforehand as an installation would."""
        self._ensure()
        n = len(self.daemons)
        out_path = os.path.join(self.dir, "kairon.%d.out" % n)
        if user is not None:
            self.give_trace(user)
        argv = [as_given(kairon) if kairon else kairon_path(), "-d"] + [str(a) for a in args]
        out = open(out_path, "w")
        try:
            proc = self.popen(argv, env=env, user=user, caps=caps, stdin=subprocess.DEVNULL,
                              stdout=out, stderr=subprocess.STDOUT)
        finally:
            out.close()
        daemon = Daemon(self, proc, out_path, argv)
        self.daemons.append(daemon)
        self.lab._daemons.append(daemon)
        return daemon

    @property
    def kairon(self):
        """The daemon started last."""
        return self.daemons[-1] if self.daemons else None

    # -- clock --------------------------------------------------------------

    def offset_us(self):
        self._ensure()
        return self.clock.read()[0] / 1000

    def offset_ms(self):
        """The host's clock minus the real clock, in milliseconds."""
        return self.offset_us() / 1000

    def now(self):
        """The host's time of day, in seconds since the epoch."""
        self._ensure()
        return (time.time_ns() + self.clock.read()[0]) / 1e9

    def pending_ms(self):
        self._ensure()
        return self.clock.read()[1] / 1e6

    def set_offset_ms(self, ms):
        self._ensure()
        subprocess.run([tool("vclockctl"), "set", self.clock.path, str(int(ms * 1000))], check=True)

    def drift_ppm(self):
        """The host's own rate error: its clock runs at 1 + ppm/10^6 of the real rate."""
        self._ensure()
        return self.clock.reading().drift / _DRIFT_PER_PPM

    def set_drift_ppm(self, ppm):
        self._ensure()
        _check_drift(ppm)
        subprocess.run([tool("vclockctl"), "drift", self.clock.path, repr(float(ppm))], check=True)

    def frequency_ppm(self):
        """The frequency set through ADJ_FREQUENCY (added to the drift), in ppm."""
        self._ensure()
        return self.clock.reading().freq / _FREQ_PER_PPM

    def wtmp(self):
        self._ensure()
        return self.clock.wtmp()

    # -- logs --------------------------------------------------------------

    def syslog_records(self):
        text = _read_text(os.path.join(self.dir, "syslog"))
        return [parse_syslog_line(line) for line in text.splitlines()]

    def syslog(self):
        """The texts of the messages logged in this host, oldest first."""
        return [r.text for r in self.syslog_records()]

    def wait_syslog(self, pattern, timeout=10, count=1):
        """Waits for count syslog messages matching the regular expression
        (lines arrive a moment after the daemon's call); returns the last."""
        rx = re.compile(pattern)

        def matching():
            found = [t for t in self.syslog() if rx.search(t)]
            return found[count - 1] if len(found) >= count else None
        try:
            return wait_for(matching, timeout, what="%d x syslog %r on %s" % (count, pattern, self.name),
                            daemons=self.daemons)
        except LabError:
            self.lab.check_dir()
            raise

    def trace_path(self):
        return os.path.join(self.dir, "log", "kairon.log")

    def give_trace(self, uid):
        """Makes the host's /var/log/kairon.log, if there is none, and gives
        it to uid: a daemon without root cannot create it in /var/log."""
        path = self.trace_path()
        with open(path, "a"):
            pass
        os.chown(path, uid, uid)

    def var_lib(self, *path):
        """A path in the host's own /var/lib, as seen from outside."""
        return os.path.join(self.dir, "lib", *path)

    def trace(self):
        """The text of the host's /var/log/kairon.log ("" while there is none)."""
        return _read_text(self.trace_path())

    def wait_trace(self, pattern, timeout=10):
        rx = re.compile(pattern, re.M)
        try:
            return wait_for(lambda: rx.search(self.trace()), timeout,
                            what="trace %r on %s" % (pattern, self.name), daemons=self.daemons)
        except LabError:
            self.lab.check_dir()
            raise

    # -- faults --------------------------------------------------------------

    def icmp(self, on):
        """Lets the host answer ICMP timestamp requests, or silences it."""
        self._silent = not on
        self.lab._load_filters([self])


class Lab:
    def __init__(self, keep=None):
        self.keep = os.environ.get("LAB_KEEP") == "1" if keep is None else keep
        self.dir = os.path.abspath(tempfile.mkdtemp(prefix="kairon-lab-",
                                                    dir=os.environ.get("LAB_TMPDIR") or None))
        os.makedirs(os.path.join(self.dir, "hosts"))
        self.networks = []
        self.hosts = {}
        self.switch = None
        self._daemons = []
        self._procs = []         # anchors and links: closed with the lab
        self._ptp = []           # (host a, ifname, host b, ifname), pending or built
        self._ptp_count = 0
        self._faults = []        # (src host or None, dst host, percent, extra match)
        self._sims = []
        self._closed = False
        self._stopping = False   # a signal is unwinding towards close()
        self._preload = None     # the clock library for daemons without root
        self._old_handlers = {}
        if threading.current_thread() is threading.main_thread():
            for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                self._old_handlers[sig] = signal.signal(sig, self._on_signal)
        # Also for a lab left without its with block, or a signal before it.
        atexit.register(self.close)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def reachable_preload(self):
        """The clock library where a daemon without root can load it: the
        build tree may lie below a directory that only root may pass (a
        checkout in a mktemp directory), so a copy goes into the lab's."""
        if self._preload is None:
            bindir = os.path.join(self.dir, "lib")
            os.makedirs(bindir, exist_ok=True)
            copy = os.path.join(bindir, "libvclock.so")
            shutil.copyfile(tool("libvclock.so"), copy)
            os.chmod(copy, 0o755)
            self.open_path(bindir)
            self._preload = copy
        return self._preload

    def open_path(self, path):
        """Lets every user pass through the directories from the lab's own
        (which mkdtemp made for root alone) down to path, so that a daemon
        without root reaches its files there."""
        path = os.path.abspath(path)
        if path != self.dir and not path.startswith(self.dir + os.sep):
            raise LabError("%s is not in the lab's directory" % path)
        while True:
            mode = os.stat(path).st_mode
            if mode & 0o011 != 0o011:
                os.chmod(path, (mode & 0o7777) | 0o011)
            if path == self.dir:
                return
            path = os.path.dirname(path)

    def _on_signal(self, sig, frame):
        # A second signal (timeout(1) signals its child and then its whole
        # group) must not cut the unwinding or the clean-up short.
        if self._closed or self._stopping:
            return
        self._stopping = True
        # Unwind through the with statement so that clean-up runs.
        raise SystemExit(128 + sig)

    # -- declaring ---------------------------------------------------------

    def network(self, cidr=None, name=None):
        index = len(self.networks)
        if cidr is None:
            cidr = "198.18.%d.0/24" % index
        net = Network(self, cidr, name or "net%d" % index, index)
        self.networks.append(net)
        return net

    def host(self, name, *networks, offset_ms=0, drift_ppm=0, slew="kernel", icmp=True,
             services=None, hosts=None, addrs=None, icmp_delay_ms=0):
        """Declares a host on the given networks (addresses given or next free)."""
        if name in self.hosts:
            raise LabError("host %s exists" % name)
        if not 0 <= icmp_delay_ms <= 10000:
            raise LabError("icmp_delay_ms is 0 to 10000")
        if slew not in ("kernel", "instant"):
            raise LabError("slew is kernel or instant")
        _check_drift(drift_ppm)
        h = Host(self, name, len(self.hosts), networks, offset_ms, drift_ppm, slew, icmp,
                 services, hosts, addrs, icmp_delay_ms)
        self.hosts[name] = h
        if self.switch is not None:
            self._write_etc()   # running hosts know a new name at once
        return h

    def hosts_on(self, network, offsets, **options):
        """Several hosts on one network, from a mapping of name to clock
        offset in ms; options as for host().  Returns them in order."""
        return [self.host(name, network, offset_ms=off, **options) for name, off in offsets.items()]

    def ptp(self, a, b, cidr=None):
        """A point-to-point link between two hosts; returns their addresses."""
        n = self._ptp_count
        self._ptp_count += 1
        net = ipaddress.IPv4Network(cidr or "198.19.%d.%d/30" % (n // 64, (n % 64) * 4))
        addr_a, addr_b = [str(x) for x in list(net.hosts())[:2]]
        ifa, ifb = a.next_ptp_name(), b.next_ptp_name()
        a.links.append((ifa, addr_a, addr_b))
        b.links.append((ifb, addr_b, addr_a))
        self._ptp.append([a, ifa, b, ifb, False])
        if a.built or b.built:
            self.build()
        return addr_a, addr_b

    # -- building ------------------------------------------------------------

    def _start_waiting(self, argv):
        p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        self._procs.append(p)
        return p

    @staticmethod
    def _ready_pid(p, what, timeout=30):
        ready, _, _ = select.select([p.stdout], [], [], timeout)
        if not ready:
            raise LabError("%s did not say ready within %d s" % (what, timeout))
        line = p.stdout.readline()
        if not line.startswith("ready "):
            err = p.stderr.read() if p.poll() is not None else ""
            raise LabError("%s did not start: %s" % (what, err.strip() or line))
        return int(line.split()[1])

    def build(self):
        """Builds every declared host, network and link not yet built."""
        if self._closed:
            raise LabError("lab closed")
        if self.switch is None:
            p = self._start_waiting([tool("labhost"), "switch"])
            self.switch = self._ready_pid(p, "switch namespace")
        new_hosts = [h for h in self.hosts.values() if not h.built]
        self._write_etc()
        for h in new_hosts:
            os.makedirs(os.path.join(h.dir, "log"), exist_ok=True)
            os.makedirs(os.path.join(h.dir, "lib"), exist_ok=True)
            with open(os.path.join(h.dir, "services"), "w") as f:
                f.write(h.services)
            if h.hosts_text is not None:
                with open(os.path.join(h.dir, "hosts"), "w") as f:
                    f.write(h.hosts_text)
        starting = []
        for h in new_hosts:
            argv = [tool("labhost"), "anchor", "--dir", h.dir, "--hostname", h.name,
                    "--services", os.path.join(h.dir, "services"),
                    "--hosts", os.path.join(h.dir, "hosts") if h.hosts_text is not None
                    else os.path.join(self.dir, "hosts.txt"),
                    "--networks", os.path.join(self.dir, "networks.txt"),
                    "--offset", str(int(h.offset_ms_initial * 1000)),
                    "--drift", repr(float(h.drift_ppm_initial))]
            if not h._icmp:
                argv.append("--no-icmp")
            elif h._icmp_delay_ms:
                argv += ["--icmp-delay", str(int(h._icmp_delay_ms * 1000))]
            starting.append((h, self._start_waiting(argv)))
        for h, p in starting:
            h.anchor = p
            h.pid = self._ready_pid(p, "host " + h.name)
            h.netns = os.readlink("/proc/%d/ns/net" % h.pid)

        switch_cmds = []
        for net in self.networks:
            if not net.built:
                switch_cmds += ["link add %s type bridge" % net.bridge,
                                "link set %s up" % net.bridge]
                net.built = True
        host_cmds = {h: ["link set lo up"] for h in new_hosts}
        for h in new_hosts:
            for i, (ifname, addr, net) in enumerate(h.links):
                if not isinstance(net, Network):
                    continue
                outer = "v%dn%d" % (h.index, i)
                switch_cmds += ["link add %s type veth peer name %s netns %d" % (outer, ifname, h.pid),
                                "link set %s master %s up" % (outer, net.bridge)]
                host_cmds[h] += ["addr add %s/%d broadcast %s dev %s" % (addr, net.prefixlen,
                                                                        net.broadcast, ifname),
                                 "link set %s up" % ifname]
        if switch_cmds:
            _run_batch([tool("labhost"), "exec", "--net-only", "--pid", str(self.switch), "--",
                        "ip", "-batch", "-"], "\n".join(switch_cmds) + "\n", "bridge set-up")
        for link in self._ptp:
            a, ifa, b, ifb, built = link
            if built:
                continue
            p = self._start_waiting([tool("labhost"), "ptp", str(a.pid), ifa, str(b.pid), ifb])
            self._ready_pid(p, "link %s-%s" % (a.name, b.name))
            for h, ifname in ((a, ifa), (b, ifb)):
                addr, peer = next((ad, pe) for n, ad, pe in h.links if n == ifname)
                host_cmds.setdefault(h, []).extend(
                    ["addr add %s peer %s/32 dev %s" % (addr, peer, ifname), "link set %s up" % ifname])
            link[4] = True
        _run_parallel([([tool("labhost"), "exec", "--net-only", "--pid", str(h.pid), "--",
                         "ip", "-batch"], "\n".join(cmds) + "\n")
                       for h, cmds in host_cmds.items()], "host network set-up", self.dir)
        for h in new_hosts:
            h.built = True
        self._load_filters(new_hosts)

    def _write_etc(self):
        """The lab-wide /etc/hosts and /etc/networks, rewritten in place: the
        hosts see them through bind mounts of these very files."""
        lines = ["127.0.0.1\tlocalhost", "::1\tlocalhost ip6-localhost"]
        for h in self.hosts.values():
            for addr in h.addrs:
                lines.append("%s\t%s" % (addr, h.name))
        for sim in self._sims:
            for name, addr in sim.addrs.items():
                lines.append("%s\t%s" % (addr, name))
        self._rewrite(os.path.join(self.dir, "hosts.txt"), "\n".join(lines) + "\n")
        nets = ["%s\t%s" % (n.name, str(n.net.network_address).removesuffix(".0"))
                for n in self.networks]
        self._rewrite(os.path.join(self.dir, "networks.txt"), "\n".join(nets) + "\n")

    @staticmethod
    def _rewrite(path, text):
        with open(path, "a+") as f:
            f.seek(0)
            if f.read() == text:
                return
            f.seek(0)
            f.truncate()
            f.write(text)

    # -- faults ----------------------------------------------------------------

    def _ruleset(self, h):
        rules = []
        for src, dst, percent, only in self._faults:
            if dst is not h:
                continue
            match = "ip saddr { %s } " % ", ".join(src.addrs) if src is not None else 'iifname != "lo" '
            match += only
            if percent >= 100:
                rules.append(match + "drop")
            elif percent > 0:
                rules.append(match + "numgen random mod 100 < %d drop" % percent)
        reply = "icmp type timestamp-reply drop" if h._silent else \
            "icmp type timestamp-reply meta mark != 0x%x drop" % REPLY_MARK
        return "\n".join([
            "table ip lab", "delete table ip lab", "table ip lab {",
            " chain input { type filter hook input priority 0; policy accept;"] +
            ["  " + r for r in rules] +
            [" }",
             " chain output { type filter hook output priority 0; policy accept;",
             "  " + reply, " }", "}"]) + "\n"

    def _load_filters(self, hosts):
        hosts = [h for h in hosts if h.built]
        _run_parallel([([tool("labhost"), "exec", "--net-only", "--pid", str(h.pid), "--",
                         "nft", "-f"], self._ruleset(h)) for h in hosts], "nftables", self.dir)

    def _hosts_of(self, group):
        if isinstance(group, Host):
            return [group]
        return list(group)

    def partition(self, group_a, group_b):
        """Cuts every host of one group off from every host of the other."""
        a, b = self._hosts_of(group_a), self._hosts_of(group_b)
        for x in a:
            for y in b:
                self._faults += [(x, y, 100, ""), (y, x, 100, "")]
        self.build()
        self._load_filters(set(a) | set(b))

    def loss(self, percent, src=None, dst=None, tsp_type=None):
        """Drops percent of the packets from src to dst (hosts or groups; None:
        every host).  With both given, only that direction.  With tsp_type,
        only the service's datagrams (UDP port 525) of that message type."""
        # The type is the datagram's first byte: 8 bytes into the UDP header.
        only = "" if tsp_type is None else "udp dport 525 @th,64,8 %d " % tsp_type
        dsts = self._hosts_of(dst) if dst is not None else list(self.hosts.values())
        srcs = self._hosts_of(src) if src is not None else [None]
        # The receivers drop, so that broadcasts are lost per receiver.
        for d in dsts:
            for s in srcs:
                if s is not d:
                    self._faults.append((s, d, int(percent), only))
        self.build()
        self._load_filters(dsts)

    def heal(self):
        """Removes every partition and loss."""
        self._faults = []
        self._load_filters(list(self.hosts.values()))

    # -- observing --------------------------------------------------------------

    def spread_ms(self, hosts=None):
        """The largest clock difference among the hosts, in milliseconds."""
        offsets = [h.offset_ms() for h in (hosts or self.hosts.values())]
        return max(offsets) - min(offsets)

    def wait(self, predicate, timeout=30, interval=0.1, what="condition", daemons=None):
        """Polls predicate (see wait_for); gives up as soon as a daemon of
        the lab (or of daemons, if given) has exited unless stopped."""
        return wait_for(predicate, timeout, interval, what,
                        self._daemons if daemons is None else daemons)

    def wait_spread(self, limit_ms, hosts=None, timeout=60):
        """Waits until the hosts' clocks lie within limit_ms of each other;
        returns the seconds it took."""
        start = time.monotonic()
        daemons = [d for h in (hosts or self.hosts.values()) for d in h.daemons]
        wait_for(lambda: self.spread_ms(hosts) <= limit_ms, timeout, 0.1,
                 "clocks within %g ms" % limit_ms, daemons)
        return time.monotonic() - start

    def simulate(self, host, hosts, network=None, answer="slave", rules=()):
        """Simulated hosts as extra addresses of host (made with icmp=False,
        so that its own responder leaves them alone): hosts maps each name to
        its clock offset in ms for ICMP timestamp replies (None: silent).
        They answer TSP as `answer` (slave, master, ignore) plus rules such
        as "MASTERUP=SLAVEUP".  Returns a Simulation."""
        if host._icmp:
            raise LabError("simulated hosts need a host made with icmp=False")
        host._ensure()
        net = network or next(n for _, _, n in host.links if isinstance(n, Network))
        ifname = next(i for i, _, n in host.links if n is net)
        sim = Simulation(self, host, {name: net.next_address() for name in hosts}, hosts)
        self._sims.append(sim)
        self._write_etc()
        _run_parallel([([tool("labhost"), "exec", "--net-only", "--pid", str(host.pid), "--",
                         "ip", "-batch"],
                        "".join("addr add %s/%d broadcast %s dev %s\n" % (a, net.prefixlen, net.broadcast, ifname)
                                for a in sim.addrs.values()))], "simulated addresses", self.dir)
        args = [tool("tsppeer"), "sim", "-a", answer]
        for r in rules:
            args += ["-R", r]
        for name, addr in sim.addrs.items():
            off = hosts[name]
            args.append("%s@%s" % (name, addr) + ("" if off is None else "=%d" % off))
        with open(sim.log, "w") as out:
            sim.proc = host.popen(args, clock=False, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.PIPE, text=True)
        self._procs.append(sim.proc)
        wait_for(lambda: _read_text(sim.log).startswith("ready") or sim.proc.poll() is not None,
                 10, what="simulated hosts")
        if sim.proc.poll() is not None:
            raise LabError("tsppeer sim failed: %s" % sim.proc.stderr.read())
        return sim

    def peer(self, host, port=None, name=None, answer=None, rules=()):
        """A TSP peer speaking from inside host (see Peer)."""
        return Peer(host, port, name, answer, rules)

    def __getitem__(self, name):
        return self.hosts[name]

    def check_dir(self):
        """Fails loudly when the lab's directory was removed from outside
        (a hand clean-up of /tmp during a run): every log would read empty."""
        if not self._closed and not os.path.isdir(os.path.join(self.dir, "hosts")):
            raise LabError("the lab's directory %s was removed while the lab ran" % self.dir)

    # -- ending ------------------------------------------------------------------

    def _kill_strays(self):
        """Kills what still runs in a host without the lab knowing it (a
        daemon that forked away, a command's background child): it would
        keep the host's namespaces alive."""
        ours = {h.netns for h in self.hosts.values() if h.netns}
        anchors = {h.pid for h in self.hosts.values()}
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) in anchors:
                continue
            try:
                if os.readlink("/proc/%s/ns/net" % entry) in ours:
                    os.kill(int(entry), signal.SIGKILL)
            except OSError:
                pass

    def close(self):
        if self._closed:
            return
        self._closed = True
        for d in self._daemons:
            d.signal(signal.SIGKILL)
        for sim in self._sims:
            sim.stop()
        self._kill_strays()
        for d in self._daemons:
            try:
                d.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        for h in self.hosts.values():
            h.clock.close()
        for p in self._procs:
            try:
                if p.stdin:
                    p.stdin.close()
            except OSError:
                pass
        for p in self._procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)
            for f in (p.stdout, p.stderr):
                if f:
                    f.close()
        atexit.unregister(self.close)
        if self.keep:
            print("lab: kept %s" % self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)
        if threading.current_thread() is threading.main_thread():
            for sig, handler in self._old_handlers.items():
                signal.signal(sig, handler)


class Simulation:
    """Simulated hosts served by one 'tsppeer sim' inside a lab host."""

    def __init__(self, lab, host, addrs, offsets):
        self.lab = lab
        self.host = host
        self.addrs = addrs          # name -> address
        self.offsets = offsets      # name -> ICMP offset in ms, or None
        self.log = os.path.join(lab.dir, "sim%d.log" % len(lab._sims))
        self.proc = None

    def messages(self):
        """Every message the simulated hosts received, oldest first."""
        return [parse_message_line(l) for l in _read_text(self.log).splitlines()
                if l.startswith("recv ")]

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


# ---------------------------------------------------------------------------
# The protocol peer as Python calls

Message = collections.namedtuple("Message", "src port type version seq sec usec hops name length")


def parse_message_line(line):
    """A 'recv ...' line of tsppeer as a Message."""
    fields = dict(f.split("=", 1) for f in line.split()[1:] if "=" in f)
    src, _, port = fields["from"].rpartition(":")
    t = fields.get("type", "")
    type_name = t.split("(")[0]
    if type_name == "?":    # a number without a name: the number
        type_name = t[2:-1]
    return Message(src, int(port), type_name, int(fields.get("version", -1)),
                   int(fields.get("seq", -1)), int(fields.get("sec", 0)), int(fields.get("usec", 0)),
                   int(fields.get("hops", 0)), unescape(fields.get("name", "")), int(fields["len"]))


def unescape(text):
    return re.sub(r"\\x([0-9a-fA-F]{2})", lambda m: chr(int(m.group(1), 16)), text)


class Peer:
    """A long-running 'tsppeer session' inside a host."""

    def __init__(self, host, port=None, name=None, answer=None, rules=()):
        """port: local port (525 to stand for a host; default any free one);
        name: the sender name (default the host's); answer: slave, master
        or ignore, to acknowledge as such a host would; rules: extra
        answers such as "MASTERUP=SLAVEUP"."""
        args = [tool("tsppeer"), "session"]
        if port is not None:
            args += ["-p", str(port)]
        if name is not None:
            args += ["-n", name]
        if answer:
            args += ["-a", answer]
        for r in rules:
            args += ["-R", r]
        self.host = host
        self.proc = host.popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, bufsize=1)
        host.lab._procs.append(self.proc)
        self._lines = queue.Queue()
        self._replies = queue.Queue()
        self.messages = []   # everything received, in order
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        ready = self._reply(10)
        if not ready.startswith("ready"):
            raise LabError("tsppeer did not start: %s %s" % (ready, self.proc.stderr.read()))
        self.port = int(dict(f.split("=") for f in ready.split()[1:])["port"])

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            if line.startswith("recv "):
                self._lines.put(parse_message_line(line))
            else:
                self._replies.put(line)
        self._replies.put("eof")

    def _reply(self, timeout):
        try:
            return self._replies.get(timeout=timeout)
        except queue.Empty:
            raise LabError("tsppeer did not answer") from None

    def send(self, type, to, port=TSP_PORT, **fields):
        """Sends one message; fields: seq, name, version, sec, usec, hops, raw
        (hex bytes instead of a message).  Returns the sequence number."""
        to = to.addr if isinstance(to, Host) else to
        words = ["send", "%s:%d" % (to, port), str(type)]
        for k, v in fields.items():
            words.append("%s=%s" % (k, v))
        self.proc.stdin.write(" ".join(words) + "\n")
        self.proc.stdin.flush()
        reply = self._reply(10)
        if not reply.startswith("sent"):
            raise LabError("tsppeer: %s" % reply)
        return int(dict(f.split("=") for f in reply.split()[1:]).get("seq", -1))

    def recv(self, type=None, seq=None, timeout=5, src=None):
        """The next message (of that type, seq and source, if given), or None
        after timeout.  Messages passed over on the way are not returned by
        a later recv; all of them are in self.messages."""
        want = TSP_TYPES[type] if isinstance(type, int) and 0 <= type < len(TSP_TYPES) else type
        deadline = time.monotonic() + timeout
        watch = _ExitWatch(self.host.lab._daemons)
        while True:
            left = deadline - time.monotonic()
            try:
                m = self._lines.get(timeout=max(0, min(left, 0.1)))
            except queue.Empty:
                if left <= 0.1:
                    return None
                if not self._reader.is_alive() and self._lines.empty():
                    raise LabError("tsppeer in %s ended (status %s) while awaiting %s: %s" % (
                        self.host.name, self.proc.poll(), want or "a message",
                        self.proc.stderr.read().strip()))
                # What the daemons sent is in; a daemon gone sends no more.
                watch.check("waiting for %s from %s at the peer in %s"
                            % (want or "a message", src or "anyone", self.host.name))
                continue
            self.messages.append(m)
            if (want is None or m.type == str(want)) and (seq is None or m.seq == seq) \
                    and (src is None or m.src == src):
                return m

    def drain(self):
        """Forgets what has arrived so far (it stays in .messages)."""
        while self.recv(timeout=0) is not None:
            pass

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
