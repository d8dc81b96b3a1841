#!/usr/bin/env python3
"""The mapferry daemon against callers that stall, flood or vanish, and maps
that change under a transfer.  Each case bounds what one bad caller costs a
good one; the deadlines are set small through the daemon's options so that
every case takes seconds.  Run one case by name, or all without arguments."""

import os
import resource
import signal
import socket
import struct
import threading
import time

import harness as h
from harness import eq, check

# What a good caller may wait while others misbehave: the daemon answers at
# once, so this only has to absorb a loaded machine.
BOUND = 3.0
BIG = 64 * 1024 * 1024


def with_env(**kw):
    def wrap(fn):
        def run_case():
            env = h.Env(**kw)
            try:
                fn(env)
            finally:
                env.cleanup()
        run_case.__name__ = fn.__name__
        return run_case
    return wrap


def wait_until(pred, what, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def fetch_request(mapname, filename=None, xid=1000, domain="dom"):
    return h.call_message(xid, 1, h.request_args(mapname, domain, filename or mapname))


def record(message):
    return struct.pack(">I", 0x80000000 | len(message)) + message


def stalled_reader(mapname, domain="dom", small_buffer=True):
    """A transfer whose caller does not read (yet): its sender blocks.  A
    caller that is to read everything later keeps the usual buffer: one
    made small stays small and drains slowly."""
    s = h.tcp_connect()
    if small_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    h.tcp_send_record(s, fetch_request(mapname, domain=domain))
    return s


class Reader:
    """Reads a connection's records, after bytes already taken from it."""

    def __init__(self, s, already=b""):
        self.s = s
        self.buf = bytearray(already)

    def exact(self, n):
        while len(self.buf) < n:
            try:
                chunk = self.s.recv(1 << 20)
            except (socket.timeout, ConnectionResetError):
                return None
            if not chunk:
                return None
            self.buf += chunk
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def record(self):
        data = bytearray()
        while True:
            hdr = self.exact(4)
            if hdr is None:
                return None
            (mark,) = struct.unpack(">I", hdr)
            frag = self.exact(mark & 0x7FFFFFFF)
            if frag is None:
                return None
            data += frag
            if mark & 0x80000000:
                return bytes(data)


def read_transfer(s, already=b"", timeout=20.0):
    """(bytes of the blocks, final status), or (None, None) when the
    connection ended before the answer did."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * 1024 * 1024)
    s.settimeout(timeout)
    rec = Reader(s, already).record()
    if rec is None:
        return None, None
    _, stat, body = h.parse_reply(rec)
    eq(stat, "SUCCESS", "reply")
    data, off = bytearray(), 0
    while True:
        (ok,) = struct.unpack(">I", body[off:off + 4])
        off += 4
        if ok == 0:
            return bytes(data), struct.unpack(">i", body[off:off + 4])[0]
        (n,) = struct.unpack(">I", body[off:off + 4])
        data += body[off + 4:off + 4 + n]
        off += 4 + n + (-n % 4)


def read_to_end(s, timeout=15.0):
    """Reads until the daemon closes; True when it did within the time."""
    # What the daemon had sent before it let go comes first, at full speed.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * 1024 * 1024)
    s.settimeout(0.5)
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            if not s.recv(1 << 20):
                return True
        except socket.timeout:
            continue
        except ConnectionResetError:
            return True
    return False


def reset_seen(s):
    """Whether the daemon has reset or closed a connection, seen without
    reading from it (what it sent before still waits unread)."""
    info = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)
    return info[0] in (TCP_CLOSE, TCP_CLOSE_WAIT)


TCP_CLOSE, TCP_CLOSE_WAIT = 7, 8


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().split(") ")[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def sanitized(pid):
    with open("/proc/%d/maps" % pid) as f:
        return "libasan" in f.read()


def settled_fd_count(pid):
    """The daemon's descriptors once the last caller's connection is closed."""
    last = fd_count(pid)
    for _ in range(50):
        time.sleep(0.2)
        now = fd_count(pid)
        if now == last:
            return now
        last = now
    return last


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def timed(fn):
    t0 = time.time()
    result = fn()
    return result, time.time() - t0


def good_callers_served(env, what):
    """A TCP fetch and a UDP request, each answered within BOUND."""
    f, took = timed(lambda: h.fetch(env, "dom", "passwd.byname", timeout=10))
    eq(f.status, 8, "TCP fetch with %s" % what)
    check(took < BOUND, "TCP fetch with %s took %.1f s" % (what, took))
    f, took = timed(lambda: h.fetch(env, "dom", "passwd.byname", udp=True, timeout=10))
    eq(f.status, 8, "UDP fetch with %s" % what)
    check(took < BOUND, "UDP fetch with %s took %.1f s" % (what, took))


# ---- callers that stall --------------------------------------------------------------

class Trickler:
    """Sends a request one byte every two seconds."""

    def __init__(self):
        self.sock = h.tcp_connect()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        for b in record(fetch_request("passwd.byname")):
            try:
                self.sock.send(bytes([b]))
            except OSError:
                return
            if self.stop.wait(2.0):
                return

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.sock.close()


def staller(kind):
    if kind == "trickle":
        return Trickler()
    s = h.tcp_connect()
    req = record(fetch_request("passwd.byname"))
    s.sendall({"connect": b"", "half mark": req[:2], "half request": req[:len(req) // 2]}[kind])
    return s


@with_env()
def stalling_callers(env):
    env.gdbm_map("passwd.byname", [("root", "x")], block_size=512)
    d = env.start()
    for kind in ("connect", "half mark", "half request", "trickle"):
        for n in (1, 5):
            stallers = [staller(kind) for _ in range(n)]
            time.sleep(0.3)  # the daemon has seen them
            good_callers_served(env, "%d caller(s) stalled at %s" % (n, kind))
            for s in stallers:
                s.close()
    # A termination request is not held up by a staller either.
    s = staller("half request")
    time.sleep(0.2)
    d.signal(signal.SIGTERM)
    _, took = timed(lambda: d.wait(timeout=10))
    check(took < BOUND, "SIGTERM with a staller took %.1f s" % took)
    s.close()


@with_env()
def idle_deadline(env):
    """A connection that brings no request is closed after --idle-timeout;
    one that brought a request lives as long again from then."""
    env.gdbm_map("passwd.byname", [("root", "x")], block_size=512)
    env.start("--idle-timeout", "2")
    started = time.time()
    silent = staller("half request")
    check(read_to_end(silent, timeout=10), "the silent caller's connection is closed")
    took = time.time() - started
    check(1.5 < took < 6, "closed after %.1f s" % took)
    busy = h.tcp_connect()
    busy.settimeout(5)
    for xid in range(3):
        h.tcp_send_record(busy, h.call_message(xid, 0))
        eq(h.parse_reply(h.tcp_read_record(busy))[1], "SUCCESS", "null call %d" % xid)
        time.sleep(1.0)
    check(read_to_end(busy, timeout=10), "closed once its caller falls silent")
    silent.close()
    busy.close()


# ---- floods and the descriptor limit ----------------------------------------------------

def open_many(n, port):
    socks = []
    for _ in range(n):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        socks.append(s)
    return socks


def raise_own_fd_limit(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, n), max(hard, n)))


@with_env()
def flood(env):
    """2,000 connections held open: a good caller is still served, and
    descriptors and memory come back once they go."""
    env.gdbm_map("passwd.byname", [("root", "x")], block_size=512)
    raise_own_fd_limit(4096)
    d = env.start()
    eq(h.fetch(env, "dom", "passwd.byname").status, 8, "warm-up fetch")
    base_fds, base_rss = settled_fd_count(d.pid), rss_kib(d.pid)
    socks = open_many(2000, h.daemon_port("tcp"))
    time.sleep(0.5)
    good_callers_served(env, "2000 connections held")
    check(fd_count(d.pid) <= base_fds + 64, "descriptors under the cap: %d" % fd_count(d.pid))
    for s in socks:
        s.close()
    wait_until(lambda: fd_count(d.pid) <= base_fds, "descriptors back to %d" % base_fds)
    good_callers_served(env, "after the flood")
    rss = rss_kib(d.pid)
    # A sanitizer's allocator keeps freed memory in quarantine.
    if not sanitized(d.pid):
        check(rss < base_rss + 4096, "memory %d KiB after the flood, %d KiB before" % (rss, base_rss))


@with_env()
def descriptor_limit(env):
    """With 64 descriptors and many callers holding connections, good callers
    are served, the access check can still read its tables, and the daemon
    does not spin."""
    env.gdbm_map("passwd.byname", [("root", "x")], block_size=512)
    env.gdbm_map("secret.byname", [("k", "v")], secure=True)
    raise_own_fd_limit(1024)
    d = env.start(prefix=["prlimit", "--nofile=64:64"])
    socks = open_many(200, h.daemon_port("tcp"))
    time.sleep(0.5)
    for _ in range(3):
        good_callers_served(env, "200 connections at a limit of 64")
    eq(h.fetch(env, "dom", "secret.byname", udp=True, src=40010).status, 2, "YP_SECURE still read")
    eq(h.fetch(env, "dom", "secret.byname", reserved=True).status, 8, "privileged caller")
    before = cpu_seconds(d.pid)
    time.sleep(2.0)
    used = cpu_seconds(d.pid) - before
    check(used < 0.3, "the daemon used %.2f s of CPU in 2 s while idle at its limit" % used)
    for s in socks:
        s.close()
    good_callers_served(env, "after the callers left")


# ---- callers that stop reading ------------------------------------------------------------

@with_env()
def stopped_readers(env):
    """21 callers that stop reading: each is dropped after --transfer-timeout,
    in a child and in the daemon alike, and sees its connection end."""
    with open(os.path.join(env.domain(), "big.byname"), "wb") as f:
        f.truncate(BIG)
    env.gdbm_map("passwd.byname", [("root", "x")], block_size=512)
    d = env.start("--transfer-timeout", "2")
    stalled = [stalled_reader("big.byname") for _ in range(20)]
    wait_until(lambda: len(d.children()) == 20, "20 transfer children")
    # Only its own connection, the map and the standard descriptors.
    child = d.children()[0]
    links = [os.readlink("/proc/%d/fd/%s" % (child, fd)) for fd in os.listdir("/proc/%d/fd" % child)]
    eq(sorted(l for l in links if l.startswith("socket:")).__len__(), 1, "sockets of a child: %r" % links)
    eq(sorted(l for l in links if not l.startswith("socket:")),
       sorted(["/dev/null"] * 3 + [os.path.join(env.db, "dom", "big.byname")]), "files of a child")
    stalled.append(stalled_reader("big.byname"))
    started = time.time()
    check(h.udp_call(h.call_message(5, 0), timeout=BOUND) is not None, "the daemon answers")
    # Reading now would take the answers whole: first their ends.
    wait_until(lambda: all(reset_seen(s) for s in stalled), "every stopped reader cut off",
               timeout=20)
    check(time.time() - started < 12, "cut off after %.1f s" % (time.time() - started))
    for i, s in enumerate(stalled):
        check(read_to_end(s), "caller %d sees its connection end" % i)
        s.close()
    wait_until(lambda: len(d.children()) == 0, "all children gone")
    # A child made after the daemon has watched a transfer of its own.
    s = stalled_reader("big.byname")
    wait_until(lambda: len(d.children()) == 1, "a new transfer child")
    wait_until(lambda: len(d.children()) == 0, "the new child dropped")
    check(read_to_end(s), "the new caller sees its connection end")
    s.close()
    good_callers_served(env, "after the stopped readers")


@with_env()
def vanished_child(env):
    """A transfer child killed mid-transfer: its caller sees the end,
    because the daemon lets go of the connection too."""
    with open(os.path.join(env.domain(), "big.byname"), "wb") as f:
        f.truncate(BIG)
    env.gdbm_map("passwd.byname", [("root", "x")], block_size=512)
    d = env.start()
    s = stalled_reader("big.byname")
    wait_until(lambda: len(d.children()) == 1, "the transfer child")
    os.kill(d.children()[0], signal.SIGKILL)
    check(read_to_end(s, timeout=10), "the caller sees its connection end")
    s.close()
    good_callers_served(env, "after the killed child")


@with_env()
def slow_reader(env):
    """A caller that pauses for less than the deadline, again and again, gets
    the whole map."""
    data = os.urandom(4 * 1024 * 1024)
    env.plain_file("slow.byname", data)
    d = env.start("--transfer-timeout", "2")
    s = stalled_reader("slow.byname", small_buffer=False)
    wait_until(lambda: len(d.children()) == 1, "the transfer child")
    started = time.time()
    taken = b""
    for _ in range(4):
        time.sleep(1.5)
        taken += s.recv(256 * 1024)
    got, status = read_transfer(s, taken)
    check(time.time() - started > 4, "a transfer longer than the deadline")
    eq(status, 8, "slow reader's status")
    check(got == data, "slow reader's map differs")
    s.close()


@with_env(conf="127.0.0.0/255.0.0.0:*:none\n")
def sighup_everyone(env):
    """A reload sent to every process of the program leaves the transfers
    in progress alone."""
    data = os.urandom(16 * 1024 * 1024)
    env.plain_file("big.byname", data)
    d = env.start()
    socks = [stalled_reader("big.byname", small_buffer=False) for _ in range(5)]
    wait_until(lambda: len(d.children()) == 5, "five transfer children")
    for pid in [d.pid] + d.children():
        os.kill(pid, signal.SIGHUP)
    env.syslog.wait_for(r"^Reloading /etc/mapkeeper\.conf$")
    for i, s in enumerate(socks):
        got, status = read_transfer(s)
        eq(status, 8, "transfer %d" % i)
        check(got == data, "transfer %d differs" % i)
        s.close()
    wait_until(lambda: len(d.children()) == 0, "children done")
    check(d.alive(), "daemon alive")


# ---- the daemon's own transfers beside hostile callers -------------------------------------

# What a request may wait while the daemon also writes transfers itself.
ANSWER_BOUND = 1.0


def fetch_status(reply):
    """The closing status of a transfer's answer."""
    _, stat, body = h.parse_reply(reply)
    eq(stat, "SUCCESS", "reply")
    off = 0
    while struct.unpack(">I", body[off:off + 4])[0] == 1:
        (n,) = struct.unpack(">I", body[off + 4:off + 8])
        off += 8 + n + (-n % 4)
    return struct.unpack(">i", body[off + 4:off + 8])[0]


def requests_answered(what):
    """A UDP and a TCP request, each a null call and a transfer of a small
    map, answered within ANSWER_BOUND."""
    calls = [("UDP null", lambda: h.udp_call(h.call_message(21, 0), timeout=ANSWER_BOUND)),
             ("TCP null", lambda: h.tcp_call(h.call_message(22, 0), timeout=ANSWER_BOUND)),
             ("UDP fetch", lambda: h.udp_call(fetch_request("passwd.byname", xid=23), timeout=ANSWER_BOUND)),
             ("TCP fetch", lambda: h.tcp_call(fetch_request("passwd.byname", xid=24), timeout=ANSWER_BOUND))]
    for name, call in calls:
        reply, took = timed(call)
        check(reply is not None, "%s with %s: no answer" % (name, what))
        check(took < ANSWER_BOUND, "%s with %s took %.2f s" % (name, what, took))
        if "fetch" in name:
            eq(fetch_status(reply), 8, "%s with %s" % (name, what))
        else:
            eq(h.parse_reply(reply)[1], "SUCCESS", "%s with %s" % (name, what))


class Pipeliner:
    """Sends null calls without end and never reads their answers."""

    def __init__(self):
        self.sock = h.tcp_connect()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.setblocking(False)
        calls = record(h.call_message(31, 0)) * 2000
        deadline = time.time() + 2
        # Until the daemon stops reading: its answers fill our buffers.
        idle = 0
        while time.time() < deadline and idle < 20:
            try:
                self.sock.send(calls)
                idle = 0
            except BlockingIOError:
                idle += 1
                time.sleep(0.01)
            except OSError:
                # Dropped, which is as good as served.
                self.dropped = True
                return
        self.dropped = False

    def close(self):
        self.sock.close()


class Vanisher:
    """Asks for the large map and is gone at once, with a reset."""

    def __init__(self, n=20):
        for _ in range(n):
            with h.tcp_connect() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                h.tcp_send_record(s, fetch_request("big.byname"))

    def close(self):
        pass


class UdpFlood:
    """Asks for the large map over UDP, 200 times without waiting: no
    answer fits a datagram."""

    def __init__(self):
        port = h.daemon_port("udp")
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for xid in range(200):
            self.sock.sendto(fetch_request("big.byname", xid=xid), ("127.0.0.1", port))

    def close(self):
        self.sock.close()


class Many:
    def __init__(self, make, n):
        self.items = [make() for _ in range(n)]

    def close(self):
        for i in self.items:
            i.close()


HOSTILE = [
    ("nothing more", lambda: Many(lambda: None, 0)),
    ("three more stalled transfers", lambda: Many(lambda: stalled_reader("big.byname"), 3)),
    ("a silent connection", lambda: staller("connect")),
    ("half a record mark", lambda: staller("half mark")),
    ("half a request", lambda: staller("half request")),
    ("a request a byte at a time", Trickler),
    ("null calls whose answers are never read", Pipeliner),
    ("20 callers that ask and reset", Vanisher),
    ("200 UDP requests for the large map", UdpFlood),
]


@with_env()
def hostile_callers(env):
    """20 stalled transfers fill the children and a 21st stalled one is
    written by the daemon itself; beside each kind of hostile caller a UDP
    and a TCP request are answered within a second, and the deadline still
    ends the stalled transfers."""
    with open(os.path.join(env.domain(), "big.byname"), "wb") as f:
        f.truncate(BIG)
    env.gdbm_map("passwd.byname", [("root", "x")], block_size=512)
    timeout = 12
    d = env.start("--transfer-timeout", str(timeout))
    stalled = [stalled_reader("big.byname") for _ in range(20)]
    wait_until(lambda: len(d.children()) == 20, "20 transfer children")
    stalled.append(stalled_reader("big.byname"))
    started = time.time()
    time.sleep(0.3)
    for what, make in HOSTILE:
        bad = make()
        try:
            time.sleep(0.2)  # the daemon has seen them
            requests_answered("21 stalled transfers and " + what)
            eq(len(d.children()), 20, "children with " + what)
        finally:
            bad.close()
    check(time.time() - started < timeout - 2, "the table ran past the deadline")
    wait_until(lambda: all(reset_seen(s) for s in stalled), "the stalled transfers cut off",
               timeout=timeout + 15)
    for s in stalled:
        s.close()
    wait_until(lambda: len(d.children()) == 0, "the children gone")
    requests_answered("the stalled transfers gone")


def heap_kib(pid):
    """Size of the allocator's main heap."""
    with open("/proc/%d/smaps" % pid) as f:
        lines = f.read().splitlines()
    for i, line in enumerate(lines):
        if line.endswith("[heap]"):
            return int(lines[i + 1].split()[1])
    return 0


def descriptors(pid):
    """What each descriptor of a process is, sockets and pipes by kind."""
    kinds = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        kinds.append((int(fd), target.split(":")[0] if ":[" in target else target))
    return sorted(kinds)


@with_env(conf="127.0.0.0/255.0.0.0:*:none\n")
def sighup_storm(env):
    """1,000 SIGHUPs during transfers, in children and in the daemon itself:
    every transfer arrives whole, and the daemon's descriptors and memory
    are what they were before."""
    data = os.urandom(4 * 1024 * 1024)
    env.plain_file("big.byname", data)
    env.gdbm_map("passwd.byname", [("root", "x")], block_size=512)
    d = env.start()
    # Warm: a transfer of each kind and a reload, so that what is made once
    # (the allocator's arenas, the cached map) is there before counting.
    socks = [stalled_reader("big.byname", small_buffer=False) for _ in range(21)]
    wait_until(lambda: len(d.children()) == 20, "20 transfer children")
    for s in socks:
        eq(read_transfer(s)[1], 8, "warm-up transfer")
        s.close()
    wait_until(lambda: len(d.children()) == 0, "warm-up children gone")
    good_callers_served(env, "before the storm")
    # Before any reload: the first must not add a descriptor either.
    fds_before = descriptors(d.pid)
    d.signal(signal.SIGHUP)
    env.syslog.wait_for(r"^Reloading /etc/mapkeeper\.conf$")
    good_callers_served(env, "after one reload")
    rss_before, heap_before = rss_kib(d.pid), heap_kib(d.pid)
    for storm in range(2):
        socks = [stalled_reader("big.byname", small_buffer=False) for _ in range(22)]
        wait_until(lambda: len(d.children()) == 20, "20 transfer children")
        for _ in range(1000):
            os.kill(d.pid, signal.SIGHUP)
            time.sleep(0.001)
        for i, s in enumerate(socks):
            got, status = read_transfer(s)
            eq(status, 8, "transfer %d of storm %d" % (i, storm))
            check(got == data, "transfer %d of storm %d differs" % (i, storm))
            s.close()
        wait_until(lambda: len(d.children()) == 0, "children gone")
        good_callers_served(env, "after storm %d" % storm)
        wait_until(lambda: descriptors(d.pid) == fds_before,
                   "descriptors as before storm %d: %r, now %r" % (storm, fds_before, descriptors(d.pid)))
    rss, heap = rss_kib(d.pid), heap_kib(d.pid)
    print("   daemon before the storms: %d KiB resident, heap %d KiB; after: %d KiB, heap %d KiB"
          % (rss_before, heap_before, rss, heap))
    if not sanitized(d.pid):
        check(heap <= heap_before + 128, "heap %d KiB after the storms, %d KiB before" % (heap, heap_before))
        check(rss <= rss_before + 512, "memory %d KiB after the storms, %d KiB before" % (rss, rss_before))


# ---- maps that change under a transfer -------------------------------------------------------

@with_env()
def map_changes(env):
    """A map that shrinks or changes where it lies during a transfer is
    answered with status 7; one replaced by a rename is sent as opened."""
    size = 16 * 1024 * 1024
    old, new = os.urandom(size), os.urandom(size)
    path = env.plain_file("big.byname", old)
    d = env.start()
    cases = [
        ("truncated", lambda: os.truncate(path, 5 * 1024 * 1024), 7),
        ("rewritten", lambda: rewrite(path, new), 7),
        ("renamed in", lambda: rename_in(env, path, new), 8),
    ]
    for what, change, want in cases:
        env.plain_file("big.byname", old)
        s = stalled_reader("big.byname", small_buffer=False)
        wait_until(lambda: len(d.children()) == 1, "the transfer child")
        time.sleep(0.2)
        change()
        got, status = read_transfer(s)
        eq(status, want, "status for a map %s" % what)
        if want == 8:
            check(got == old, "the map as opened")
        else:
            check(len(got) < size or got != old, "a changed map")
        s.close()
        wait_until(lambda: len(d.children()) == 0, "the child done")
    f = h.fetch(env, "dom", "big.byname")
    eq(f.status, 8, "the map renamed in")
    check(f.data() == new, "the next transfer sends the new file")
    env.syslog.wait_for(r"^read error: map file changed during the transfer")


def rewrite(path, data):
    with open(path, "r+b") as f:
        f.write(data)


def rename_in(env, path, data):
    tmp = path + ".new"
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, path)


@with_env()
def secure_reload(env):
    """A map rebuilt with YP_SECURE and renamed into place is refused to
    unprivileged callers at once; after a reload too."""
    env.gdbm_map("passwd.byname", [("root", "x")], block_size=512)
    d = env.start()
    path = os.path.join(env.db, "dom", "passwd.byname")
    eq(h.fetch(env, "dom", "passwd.byname", src=40020).status, 8, "open map, unprivileged")
    env.gdbm_map("passwd.byname.tmp", [("root", "x")], secure=True)
    os.rename(path + ".tmp", path)
    eq(h.fetch(env, "dom", "passwd.byname", src=40021).status, 2, "rebuilt secure, renamed in")
    eq(h.fetch(env, "dom", "passwd.byname", reserved=True).status, 8, "privileged")
    env.gdbm_map("passwd.byname.tmp", [("root", "x")])
    os.rename(path + ".tmp", path)
    d.signal(signal.SIGHUP)
    time.sleep(0.2)
    eq(h.fetch(env, "dom", "passwd.byname", src=40022).status, 8, "open again after SIGHUP")
    # Marked where it lies.
    # (without the lock the daemon's cached reader holds)
    r = h.run(["gdbmtool", "-N", "-q", "-l", path, "store", "YP_SECURE", '""'])
    eq((r.returncode, r.stderr), (0, ""), "store in place")
    eq(h.fetch(env, "dom", "passwd.byname", src=40023).status, 2, "marked in place")


# ---- names ----------------------------------------------------------------------------------------

@with_env()
def names(env):
    """A name with a NUL inside is malformed; administrators' symbolic links
    inside the database directory still serve."""
    env.gdbm_map("passwd.byname", [("root", "x")], block_size=512)
    env.gdbm_map("real.byname", [("k", "v")], secure=True)
    os.symlink("dom", os.path.join(env.db, "alias"))
    os.symlink("real.byname", os.path.join(env.db, "dom", "link.byname"))
    env.start()
    for args in (h.request_args("passwd.byname", "dom\0../x", "passwd.byname"),
                 h.request_args("passwd.byname\0", "dom", "passwd.byname"),
                 h.request_args("passwd.byname", "dom", "passwd.byname\0.db")):
        for call in (h.udp_call, h.tcp_call):
            eq(h.parse_reply(call(h.call_message(11, 1, args)))[1], "GARBAGE_ARGS",
               "%s %r" % (call.__name__, args))
    # Overlong names are read whole and refused the same way; a record
    # beyond any request's size ends the connection.
    for size in (1024, 65536):
        r = h.tcp_call(h.call_message(12, 1, h.request_args("m" * size, "dom", "m")))
        eq(h.parse_reply(r)[1], "GARBAGE_ARGS", "%d-byte name" % size)
    with h.tcp_connect() as s:
        s.sendall(struct.pack(">I", 0x80000000 | (1 << 20)) + b"x" * 1024)
        check(read_to_end(s, timeout=5), "a 1 MiB record")
    eq(h.fetch(env, "alias", "passwd.byname").status, 8, "symlinked domain")
    eq(h.fetch(env, "dom", "link.byname", reserved=True).status, 8, "symlinked map")
    eq(h.fetch(env, "dom", "link.byname", src=40030).status, 2, "its target's YP_SECURE")


CASES = {fn.__name__: fn for fn in [
    stalling_callers, idle_deadline, flood, descriptor_limit, stopped_readers, vanished_child,
    slow_reader, sighup_everyone, hostile_callers, sighup_storm, map_changes, secure_reload, names]}

if __name__ == "__main__":
    h.main(CASES)
