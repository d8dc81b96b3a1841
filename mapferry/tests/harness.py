"""Test harness for the mapferry daemon.

Every test runs inside private namespaces made by re-executing itself under
unshare(1): a mount namespace in which /etc and /dev are overlays (so that the
daemon finds the test's own mapkeeper.conf, hosts.allow, hosts.deny, rpc and a
/dev/log listener, while the machine's files stay untouched), and a pid
namespace whose end takes every process the test started with it.  Unless a
test asks for the machine's portmapper, it also gets its own network
namespace with its own rpcbind, so that tests can register the program at
the same time.
"""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

PROG = 600100069
VERS = 1

BUILD = os.environ.get("MAPFERRY_BUILD", "")
DAEMON = os.environ.get("MAPFERRY", os.path.join(BUILD, "mapferry"))
FETCH = os.environ.get("MAPFERRY_FETCH", os.path.join(BUILD, "mapferry-fetch"))


def enter_namespaces(host_rpcbind=False):
    """Re-executes the calling script inside fresh namespaces once."""
    if os.environ.get("MAPFERRY_IN_NS") == "1":
        # As the namespace's first process, no signal reaches us without a
        # handler; SIGTERM must still let the cleanup run.
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
        return
    env = dict(os.environ, MAPFERRY_IN_NS="1",
               MAPFERRY_HOST_RPCBIND="1" if host_rpcbind else "0")
    cmd = ["unshare", "-m", "-p", "-f", "--kill-child=SIGTERM", "--mount-proc", "--propagation", "private"]
    if not host_rpcbind:
        cmd.append("-n")
    os.execvpe(cmd[0], cmd + [sys.executable] + sys.argv, env)


def run(cmd, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 60)
    return subprocess.run(cmd, **kw)


class Syslog:
    """Collects what processes send to /dev/log."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.path = path
        self.sock.bind(path)
        os.chmod(path, 0o666)  # as a system logger's: daemons need not be root
        self.sock.settimeout(0.2)
        self.lines = []
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while not self.stop:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            m = re.match(rb"<(\d+)>(.*?) (\S+?)(?:\[(\d+)\])?: (.*)$", data, re.S)
            if m:
                entry = (int(m.group(1)), m.group(3).decode(), m.group(5).decode(errors="replace"))
            else:
                entry = (-1, "", data.decode(errors="replace"))
            with self.lock:
                self.lines.append(entry)

    def settle(self, timeout=10.0):
        """Waits until every message sent so far has been read: a datagram
        socket keeps order, so a marker of our own comes out last."""
        marker = "settle-%d-%f" % (os.getpid(), time.time())
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(("<191>Jan  1 00:00:00 harness: " + marker).encode(), self.path)
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                if any(text == marker for _, _, text in self.lines):
                    self.lines = [l for l in self.lines if l[2] != marker]
                    return
            time.sleep(0.02)
        raise AssertionError("syslog listener did not catch up")

    def entries(self):
        """(priority, identity, text) of every message so far."""
        with self.lock:
            return list(self.lines)

    def messages(self, priority=None):
        with self.lock:
            return [text for pri, _, text in self.lines if priority is None or pri == priority]

    def wait_for(self, pattern, timeout=5.0, priority=None):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for text in self.messages(priority):
                if re.search(pattern, text):
                    return text
            time.sleep(0.05)
        raise AssertionError("no syslog line matching %r in %r" % (pattern, self.messages()))

    def close(self):
        self.stop = True
        self.thread.join(1)
        self.sock.close()


LOG_DAEMON = 3 << 3
LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO = 3, 4, 5, 6


def proc_stat(pid):
    """(state, parent pid) of a process, or None when it is gone."""
    try:
        with open("/proc/%s/stat" % pid) as f:
            fields = f.read().split(") ")[1].split()
        return fields[0], int(fields[1])
    except (OSError, IndexError, ValueError):
        return None


def processes():
    """(pid, state, parent pid) of every process in this pid namespace."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            st = proc_stat(entry)
            if st is not None:
                yield int(entry), st[0], st[1]


class Daemon:
    def __init__(self, env, pid, proc=None):
        self.env = env
        self.pid = pid
        self.proc = proc  # set in debug mode: the daemon is our direct child

    def alive(self):
        st = proc_stat(self.pid)
        return st is not None and st[0] != "Z"

    def children(self):
        return [pid for pid, state, ppid in processes() if ppid == self.pid and state != "Z"]

    def signal(self, sig):
        os.kill(self.pid, sig)

    def wait(self, timeout=10.0):
        """Waits for the daemon to end and returns its exit status."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                pid, status = os.waitpid(self.pid, os.WNOHANG)
            except ChildProcessError:
                if not self.alive():
                    return None
                pid, status = 0, 0
            if pid == self.pid:
                if self.proc is not None:
                    self.proc.returncode = os.waitstatus_to_exitcode(status)
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.05)
        raise AssertionError("daemon %d did not end" % self.pid)

    def stop(self):
        if self.alive():
            self.signal(signal.SIGTERM)
            try:
                return self.wait(5)
            except AssertionError:
                self.signal(signal.SIGKILL)
        return None

    def stderr(self):
        """In debug mode: what the daemon wrote to standard error so far."""
        with open(self.env.path("daemon.err"), errors="replace") as f:
            return f.read()


class Env:
    def __init__(self, conf=None, allow="ALL: ALL\n", deny="", rpc_name=True):
        self.tmp = tempfile.mkdtemp(prefix="mapferry-test-")
        self.db = self.path("db")
        os.mkdir(self.db)
        self.daemons = []
        self.mounts = []
        self.rpcbind = None
        self.syslog = None
        try:
            self._overlay("/etc", "etc")
            self._overlay("/dev", "dev")
            if os.path.lexists("/dev/log"):
                os.unlink("/dev/log")
            self.syslog = Syslog("/dev/log")
            self.write_conf(conf)
            self.write_etc("hosts.allow", allow)
            self.write_etc("hosts.deny", deny)
            with open("/etc/rpc") as f:
                rpc = [l for l in f if not re.match(r"\S+\s+%d\b" % PROG, l)]
            if rpc_name:
                rpc.append("mapferry\t%d\n" % PROG)
            self.write_etc("rpc", "".join(rpc))
            if os.environ.get("MAPFERRY_HOST_RPCBIND") != "1":
                self._private_rpcbind()
        except BaseException:
            self.cleanup()
            raise

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def _overlay(self, target, name):
        upper, work = self.path(name + ".upper"), self.path(name + ".work")
        os.mkdir(upper)
        os.mkdir(work)
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        "lowerdir=%s,upperdir=%s,workdir=%s" % (target, upper, work), target], check=True)
        self.mounts.append(target)

    def _private_rpcbind(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        run_dir = self.path("run")
        os.mkdir(run_dir)
        subprocess.run(["mount", "--bind", run_dir, "/run"], check=True)
        self.mounts.append("/run")
        self.rpcbind = subprocess.Popen(["/usr/sbin/rpcbind", "-f"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        for _ in range(100):
            if run(["rpcinfo", "-p", "127.0.0.1"]).returncode == 0:
                return
            time.sleep(0.05)
        raise AssertionError("private rpcbind did not start")

    def write_etc(self, name, text):
        path = os.path.join("/etc", name)
        if text is None:
            if os.path.lexists(path):
                os.unlink(path)
            return
        with open(path, "w") as f:
            f.write(text)

    def write_conf(self, text):
        self.write_etc("mapkeeper.conf", text)

    # ---- maps -------------------------------------------------------------

    def domain(self, name="dom"):
        d = os.path.join(self.db, name)
        os.makedirs(d, exist_ok=True)
        return d

    def gdbm_map(self, name, records, domain="dom", secure=False, block_size=None):
        path = os.path.join(self.domain(domain), name)
        cmds = "".join('store "%s" "%s"\n' % (k, v) for k, v in records)
        if secure:
            cmds += 'store YP_SECURE ""\n'
        args = ["gdbmtool", "-N", "-q", "-n"]
        if block_size:
            args += ["-b", str(block_size)]
        r = run(args + [path], input=cmds)
        assert r.returncode == 0, r.stderr
        return path

    def plain_file(self, name, data, domain="dom"):
        path = os.path.join(self.domain(domain), name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    # ---- daemon -----------------------------------------------------------

    def start(self, *args, debug=False, register=True, expect_fail=False, user=None, caps=(), prefix=()):
        """Starts the daemon; with user, as that uid (and gid) holding only
        the capabilities caps, as its systemd unit starts it; `prefix` is a
        command that runs it (prlimit)."""
        argv = [DAEMON] + (["--debug"] if debug else []) + ["-d", self.db] + list(args)
        if user is not None:
            argv = as_user(user, caps) + argv
        argv = list(prefix) + argv
        if debug:
            err = open(self.path("daemon.err"), "w")
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
            err.close()
            d = Daemon(self, proc.pid, proc)
        else:
            before = set(self._daemon_pids())
            r = run(argv, stdin=subprocess.DEVNULL)
            assert r.returncode == 0, "daemon start: %d %s" % (r.returncode, r.stderr)
            pid = None
            for _ in range(100):
                new = [p for p in self._daemon_pids() if p not in before]
                if new:
                    pid = new[0]
                    break
                time.sleep(0.02)
            assert pid is not None, "detached daemon not found"
            d = Daemon(self, pid)
        self.daemons.append(d)
        if register:
            wait_registered()
        return d

    def adopt(self, proc):
        """A daemon started some other way (by a launcher)."""
        d = Daemon(self, proc.pid, proc)
        self.daemons.append(d)
        return d

    def _daemon_pids(self):
        """Detached daemons: children of this namespace's first process."""
        pids = []
        for pid, _, ppid in processes():
            try:
                if ppid == 1 and os.readlink("/proc/%d/exe" % pid) == os.path.realpath(DAEMON):
                    pids.append(pid)
            except OSError:
                continue
        return pids

    def cleanup(self):
        for d in self.daemons:
            try:
                d.stop()
            except Exception:
                pass
        if self.rpcbind is not None:
            self.rpcbind.terminate()
            try:
                self.rpcbind.wait(5)
            except subprocess.TimeoutExpired:
                self.rpcbind.kill()
        if self.syslog is not None:
            self.syslog.close()
        for target in reversed(self.mounts):
            subprocess.run(["umount", "-l", target])
        shutil.rmtree(self.tmp, ignore_errors=True)


# A uid and gid that no file of the machine needs to belong to.
UNPRIVILEGED = 52501
# What the daemon holds in its units: reading root's maps and configuration.
DAEMON_CAPS = ("CAP_DAC_READ_SEARCH",)


def as_user(uid, caps=()):
    """setpriv's argv for uid holding only caps: ambient, inheritable and
    bounding sets of just those, no supplementary groups."""
    keep = "".join(",+" + c.lower().removeprefix("cap_") for c in caps)
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
            "--inh-caps=-all" + keep, "--ambient-caps=-all" + keep, "--bounding-set=-all" + keep, "--"]


def credentials(pid):
    """(real, effective uid), and the effective, permitted and ambient
    capability masks of a process."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    uids = [int(u) for u in fields["Uid"][:2]]
    return uids, [int(fields[k][0], 16) for k in ("CapEff", "CapPrm", "CapAmb")]


def wait_registered(udp=True, tcp=True, timeout=5.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        out = run(["rpcinfo", "-p", "127.0.0.1"]).stdout
        have_udp = re.search(r"^\s*%d\s+1\s+udp\s" % PROG, out, re.M) is not None
        have_tcp = re.search(r"^\s*%d\s+1\s+tcp\s" % PROG, out, re.M) is not None
        if (have_udp or not udp) and (have_tcp or not tcp):
            return out
        time.sleep(0.05)
    raise AssertionError("program not registered:\n" + out)


def registrations():
    out = run(["rpcinfo", "-p", "127.0.0.1"]).stdout
    return [l.split() for l in out.splitlines() if re.match(r"\s*%d\s" % PROG, l)]


# ---- the fetch client --------------------------------------------------------

class Fetched:
    def __init__(self, r, out):
        self.rc = r.returncode
        self.stdout = r.stdout
        self.stderr = r.stderr
        self.out = out
        m = re.search(r"^status (\d+) ", r.stdout, re.M)
        self.status = int(m.group(1)) if m else None
        self.units = [l for l in r.stdout.splitlines() if l.startswith(("block ", "status ")) and "(" not in l]

    def data(self):
        with open(self.out, "rb") as f:
            return f.read()

    def __repr__(self):
        return "Fetched(rc=%d, status=%r, stderr=%r)" % (self.rc, self.status, self.stderr)


_fetch_seq = [0]


def fetch(env, domain, mapname, filename=None, udp=False, port=None, src=None, reserved=False,
          auth=False, fmt=7, flavour=2, proc=None, timeout=None, verbose=False, local=None):
    _fetch_seq[0] += 1
    out = env.path("fetched.%d" % _fetch_seq[0])
    args = [FETCH, "-u" if udp else "-t"]
    if port is not None:
        args += ["-p", str(port)]
    if src is not None:
        args += ["-s", str(src)]
    if reserved:
        args.append("-r")
    if auth:
        args.append("-a")
    if local is not None:
        args += ["-l", local]
    if proc is not None:
        args += ["-P", str(proc)]
    if timeout is not None:
        args += ["-T", str(timeout)]
    if verbose:
        args.append("-v")
    args += ["-f", str(fmt), "-F", str(flavour), domain, mapname,
             mapname if filename is None else filename, out]
    return Fetched(run(args, timeout=120), out)


# ---- raw RPC, for what the client cannot send --------------------------------

def xdr_string(s):
    b = s.encode() if isinstance(s, str) else s
    return struct.pack(">I", len(b)) + b + b"\0" * (-len(b) % 4)


def request_args(mapname, domain, filename, fmt=7, flavour=2):
    return xdr_string(mapname) + xdr_string(domain) + xdr_string(filename) + struct.pack(">ii", fmt, flavour)


def call_message(xid, proc, args=b"", prog=PROG, vers=VERS):
    return struct.pack(">IIIIII", xid, 0, 2, prog, vers, proc) + struct.pack(">IIII", 0, 0, 0, 0) + args


ACCEPT_NAMES = {0: "SUCCESS", 1: "PROG_UNAVAIL", 2: "PROG_MISMATCH", 3: "PROC_UNAVAIL",
                4: "GARBAGE_ARGS", 5: "SYSTEM_ERR"}


def parse_reply(data):
    """(xid, 'SUCCESS'|..., results) or (xid, 'DENIED', None)."""
    xid, mtype, stat = struct.unpack(">III", data[:12])
    assert mtype == 1, "not a reply"
    if stat != 0:
        return xid, "DENIED", None
    flavor, vlen = struct.unpack(">II", data[12:20])
    off = 20 + vlen + (-vlen % 4)
    (accept,) = struct.unpack(">I", data[off:off + 4])
    return xid, ACCEPT_NAMES.get(accept, str(accept)), data[off + 4:]


def daemon_port(proto):
    for reg in registrations():
        if reg[2] == proto:
            return int(reg[3])
    raise AssertionError("no %s registration" % proto)


def udp_call(message, port=None, timeout=2.0):
    port = port or daemon_port("udp")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(message, ("127.0.0.1", port))
        try:
            return s.recv(65536)
        except socket.timeout:
            return None


def tcp_connect(port=None):
    port = port or daemon_port("tcp")
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    return s


def tcp_send_record(s, message):
    s.sendall(struct.pack(">I", 0x80000000 | len(message)) + message)


def tcp_read_record(s):
    data = b""
    while True:
        hdr = _recv_exact(s, 4)
        if hdr is None:
            return None
        (mark,) = struct.unpack(">I", hdr)
        frag = _recv_exact(s, mark & 0x7FFFFFFF)
        if frag is None:
            return None
        data += frag
        if mark & 0x80000000:
            return data


def _recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        try:
            chunk = s.recv(n - len(buf))
        except (socket.timeout, ConnectionResetError):
            return None
        if not chunk:
            return None
        buf += chunk
    return buf


def tcp_call(message, port=None, timeout=5.0):
    with tcp_connect(port) as s:
        s.settimeout(timeout)
        tcp_send_record(s, message)
        return tcp_read_record(s)


def null_call_ok(udp=True):
    proto = "-u" if udp else "-t"
    r = run(["rpcinfo", proto, "127.0.0.1", str(PROG), str(VERS)], timeout=30)
    return r.returncode == 0 and "ready and waiting" in r.stdout


# ---- running cases -------------------------------------------------------------

def check(cond, msg=""):
    if not cond:
        raise AssertionError(msg)


def eq(got, want, what=""):
    if got != want:
        raise AssertionError("%s: got %r, want %r" % (what, got, want))


def main(cases, host_rpcbind=()):
    """Runs the named case (argv[1]) or, without one, every case."""
    names = sys.argv[1:] or list(cases)
    enter_namespaces(host_rpcbind=any(n in host_rpcbind for n in names))
    failed = 0
    for name in names:
        started = time.time()
        try:
            cases[name]()
            print("PASS %s (%.1fs)" % (name, time.time() - started))
        except Exception:
            failed += 1
            print("FAIL %s" % name)
            traceback.print_exc()
        sys.stdout.flush()
    sys.exit(1 if failed else 0)
