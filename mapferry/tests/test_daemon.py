#!/usr/bin/env python3
"""The mapferry daemon driven through its real interfaces: the portmapper,
RPC over UDP and TCP, the fetch client, signals, configuration files and
syslog.  Run one case by name, or all of them without arguments."""

import os
import random
import re
import signal
import socket
import struct
import subprocess
import time

import harness as h
from harness import eq, check

BLOCK = 65535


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


# ---- registration and procedures ------------------------------------------------

@with_env()
def registration(env):
    """Registered on udp and tcp under its /etc/rpc name; gone after SIGTERM."""
    env.gdbm_map("passwd.byname", [("root", "x:0:0")])
    d = env.start()
    out = h.run(["rpcinfo", "-p", "127.0.0.1"]).stdout
    lines = [l.split() for l in out.splitlines() if "600100069" in l]
    eq(sorted((l[2], l[4]) for l in lines), [("tcp", "mapferry"), ("udp", "mapferry")], "rpcinfo -p")
    check(h.null_call_ok(udp=True) and h.null_call_ok(udp=False), "rpcinfo -u/-t")
    # Detached: its own session, standard descriptors on /dev/null.
    with open("/proc/%d/stat" % d.pid) as f:
        fields = f.read().split(") ")[1].split()
    check(int(fields[3]) != d.pid, "the daemon must not lead a session (second fork)")
    for fd in (0, 1, 2):
        eq(os.readlink("/proc/%d/fd/%d" % (d.pid, fd)), "/dev/null", "fd %d" % fd)
    f = h.fetch(env, "dom", "passwd.byname")
    eq(f.status, 8, "fetch")
    d.signal(signal.SIGTERM)
    eq(d.wait(), 0, "exit status after SIGTERM")
    eq(h.registrations(), [], "registrations after SIGTERM")


@with_env()
def sigint_unregisters(env):
    d = env.start()
    d.signal(signal.SIGINT)
    eq(d.wait(), 0, "exit status after SIGINT")
    eq(h.registrations(), [], "registrations after SIGINT")


@with_env()
def fixed_port(env):
    """-p N binds both transports to N; -p 0 leaves UDP to the library."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    d = env.start("-p", str(port))
    eq(sorted((r[2], int(r[3])) for r in h.registrations()), [("tcp", port), ("udp", port)], "ports")
    check(h.null_call_ok(udp=False) and h.null_call_ok(udp=True), "null calls on the fixed port")
    d.stop()
    d = env.start("-p", "0")
    regs = {r[2]: int(r[3]) for r in h.registrations()}
    check(regs["tcp"] > 0 and regs["udp"] > 0, "both registered with port 0")
    check(h.null_call_ok(udp=False), "tcp on an arbitrary port listens")
    d.stop()


@with_env()
def procedures(env):
    """Procedure 0 gets an empty reply, 2 and beyond the noproc error."""
    env.start()
    for call in (h.udp_call, h.tcp_call):
        xid, stat, results = h.parse_reply(call(h.call_message(7, 0)))
        eq((xid, stat, results), (7, "SUCCESS", b""), "%s proc 0" % call.__name__)
        for proc in (2, 3, 99, 0x7FFFFFFF):
            xid, stat, _ = h.parse_reply(call(h.call_message(8, proc)))
            eq(stat, "PROC_UNAVAIL", "%s proc %d" % (call.__name__, proc))
        xid, stat, _ = h.parse_reply(call(h.call_message(9, 0, vers=2)))
        eq(stat, "PROG_MISMATCH", "version 2")
    f = h.fetch(env, "dom", "m", proc=2)
    eq(f.rc, 1, "client on procedure 2")
    check("Procedure unavailable" in f.stderr, f.stderr)


# ---- transfer statuses ------------------------------------------------------------

@with_env()
def statuses(env):
    env.gdbm_map("passwd.byname", [("root", "x:0:0")])
    env.plain_file("passwd.byname.db", b"db-suffixed copy\n")
    env.gdbm_map("group.byname", [("wheel", "x:0:")])
    os.makedirs(os.path.join(env.db, "dom", "sub"))
    env.plain_file("sub/passwd.byname", b"nested\n")
    os.symlink("nowhere", os.path.join(env.db, "dom", "passwd.byname.dangling"))
    open(os.path.join(env.db, "binding"), "w").close()
    # A socket passes access() but cannot be opened.
    sockfile = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sockfile.bind(os.path.join(env.db, "dom", "passwd.byname.sock"))
    env.start()
    cases = [
        # domain, map, file, format, flavour, status
        ("dom", "passwd.byname", "passwd.byname", 7, 2, 8),
        ("dom", "passwd.byname", "passwd.byname", 11, 3, 8),
        ("dom", "passwd.byname", "passwd.byname.db", 7, 2, 8),
        ("nodomain", "passwd.byname", "passwd.byname", 7, 2, 2),
        ("binding", "passwd.byname", "passwd.byname", 7, 2, 2),
        (".", "passwd.byname", "passwd.byname", 7, 2, 2),
        ("..", "passwd.byname", "passwd.byname", 7, 2, 2),
        ("dom/sub", "passwd.byname", "passwd.byname", 7, 2, 2),
        ("", "passwd.byname", "passwd.byname", 7, 2, 2),
        ("dom", "passwd.byname", "passwd.byname", 8, 2, 10),
        ("dom", "passwd.byname", "passwd.byname", 8, 5, 10),
        ("dom", "passwd.byname", "passwd.byname", 7, 5, 9),
        ("dom", "passwd.byname", "passwd.byname", 7, 1, 9),
        ("dom", "passwd.byname", "../dom/passwd.byname", 7, 2, 3),
        ("dom", "passwd.byname", "passwd.byname/x", 7, 2, 3),
        ("dom", "", "sub/passwd.byname", 7, 2, 3),
        ("dom", "passwd.byname", "group.byname", 7, 2, 2),
        ("dom", "passwd.byname", "passwd.bynam", 7, 2, 2),
        ("dom", "passwd.byname", "passwd.byname.missing", 7, 2, 4),
        ("dom", "passwd.byname", "passwd.byname.dangling", 7, 2, 4),
        ("dom", "passwd.byname", "passwd.byname.sock", 7, 2, 7),
        ("dom", "sub", "sub", 7, 2, 7),  # a directory: reading it fails
    ]
    for domain, mapname, filename, fmt, flavour, want in cases:
        f = h.fetch(env, domain, mapname, filename, fmt=fmt, flavour=flavour)
        eq(f.status, want, "(%s, %s, %s, %d, %d) %r" % (domain, mapname, filename, fmt, flavour, f))
    f = h.fetch(env, "dom", "passwd.byname", "passwd.byname.db")
    eq(f.data(), b"db-suffixed copy\n", "file sent is the named one")
    sockfile.close()
    env.syslog.wait_for(r"^read error: Is a directory", priority=h.LOG_DAEMON | h.LOG_NOTICE)


@with_env()
def not_readable(env):
    """A daemon without the right to read a map answers 4 for it."""
    env.gdbm_map("passwd.byname", [("root", "x")])
    env.plain_file("passwd.byname.locked", b"secret")
    os.chmod(os.path.join(env.db, "dom", "passwd.byname.locked"), 0)
    os.chmod(env.tmp, 0o755)
    # In debug mode the daemon stays our child, running as nobody.
    args = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", h.DAEMON, "--debug", "-d", env.db]
    err = open(env.path("nobody.err"), "w")
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    err.close()
    d = env.adopt(proc)
    h.wait_registered()
    eq(h.fetch(env, "dom", "passwd.byname", "passwd.byname.locked").status, 4, "mode 000 file")
    eq(h.fetch(env, "dom", "passwd.byname").status, 8, "readable file")
    d.stop()


def root_only(path):
    os.chown(path, 0, 0)
    os.chmod(path, 0o600)
    return path


CAP_BITS = {"CAP_DAC_READ_SEARCH": 2, "CAP_NET_BIND_SERVICE": 10}


@with_env(conf="127.0.0.1:shadow.byname:deny\n")
def unprivileged(env):
    """As its own uid holding only its units' capability, the daemon reads
    root's maps and configuration, transfers in children, and YP_SECURE
    still tells privileged callers from others; a port below 1024 needs
    CAP_NET_BIND_SERVICE besides."""
    open_map = open(root_only(env.gdbm_map("passwd.byname", [("root", "x:0:0")])), "rb").read()
    secret = root_only(env.gdbm_map("secret.byname", [("k", "v")], secure=True, block_size=512))
    root_only(env.gdbm_map("shadow.byname", [("root", "hash")]))
    with open(os.path.join(env.domain(), "big.byname"), "wb") as f:
        f.truncate(16 * 1024 * 1024)
    root_only(os.path.join(env.domain(), "big.byname"))
    # (hosts.allow and hosts.deny stay readable: the portmapper reads them too.)
    root_only("/etc/mapkeeper.conf")
    d = env.start(user=h.UNPRIVILEGED, caps=h.DAEMON_CAPS)
    read = 1 << CAP_BITS["CAP_DAC_READ_SEARCH"]
    eq(h.credentials(d.pid), ([h.UNPRIVILEGED] * 2, [read] * 3), "uids and capabilities")
    f = h.fetch(env, "dom", "passwd.byname")
    eq((f.status, f.data() == open_map), (8, True), "root's map")
    eq(h.fetch(env, "dom", "shadow.byname", reserved=True).status, 2, "the root-only rule applies")
    for udp in (False, True):
        for src, want in [(1023, 8), (1024, 2), (None, 2)]:
            f = h.fetch(env, "dom", "secret.byname", src=src, udp=udp)
            eq(f.status, want, "secure map from port %s over %s" % (src, "udp" if udp else "tcp"))
    f = h.fetch(env, "dom", "secret.byname", reserved=True)
    eq((f.status, f.data() == open(secret, "rb").read()), (8, True), "secure map, reserved port")
    # A transfer child holds what the daemon holds, and no more.
    s = stalled_transfer("big.byname")
    wait_until(lambda: len(d.children()) == 1, "the transfer child")
    eq(h.credentials(d.children()[0]), ([h.UNPRIVILEGED] * 2, [read] * 3), "the child's")
    s.close()
    wait_until(lambda: not d.children(), "the child to end")
    d.signal(signal.SIGTERM)
    eq(d.wait(), 0, "exit status after SIGTERM")
    eq(h.registrations(), [], "its own registrations removed")
    # A reserved port of its own.
    both = h.DAEMON_CAPS + ("CAP_NET_BIND_SERVICE",)
    d = env.start("-p", "836", user=h.UNPRIVILEGED, caps=both)
    eq(sorted((r[2], int(r[3])) for r in h.registrations()), [("tcp", 836), ("udp", 836)], "ports")
    eq(h.fetch(env, "dom", "passwd.byname", port=836).status, 8, "transfer on port 836")
    eq(h.fetch(env, "dom", "secret.byname", port=836, udp=True, reserved=True).status, 8,
       "over UDP too")


@with_env()
def missing_rights(env):
    """A daemon without a right it needs names the capability and does not
    start; the daemon's usual texts stay as they are, extended by the hint."""
    env.gdbm_map("passwd.byname", [("root", "x")])
    read, port = "CAP_DAC_READ_SEARCH", "CAP_NET_BIND_SERVICE"
    cases = [
        # capabilities, options, a file of root's alone, standard error
        ((), [], None, "mapferry: chdir: Permission denied (needs CAP_DAC_READ_SEARCH)\n"),
        ((read,), ["-p", "836"], None,
         "mapferry: can not bind UDP: Permission denied (needs CAP_NET_BIND_SERVICE)"),
        ((), [], "mapkeeper.conf",
         "mapferry: cannot read /etc/mapkeeper.conf: Permission denied (needs CAP_DAC_READ_SEARCH)\n"),
        ((), [], "hosts.allow",
         "mapferry: cannot read /etc/hosts.allow: Permission denied (needs CAP_DAC_READ_SEARCH)\n"),
        ((), [], "hosts.deny",
         "mapferry: cannot read /etc/hosts.deny: Permission denied (needs CAP_DAC_READ_SEARCH)\n"),
        # Not a matter of rights: the usual texts alone.
        ((read, port), ["-d", "/nonexistent/mapferry"], None,
         "mapferry: chdir: No such file or directory\n"),
    ]
    for caps, args, locked, want in cases:
        # The test's directory is root's alone unless a file is locked instead.
        os.chmod(env.tmp, 0o755 if locked else 0o700)
        if locked:
            env.write_etc(locked, "")
            root_only(os.path.join("/etc", locked))
        r = h.run(h.as_user(h.UNPRIVILEGED, caps) + [h.DAEMON, "--debug", "-d", env.db] + args,
                  stdin=subprocess.DEVNULL, timeout=10)
        eq(r.returncode, 1, "exit status of %r %r %r" % (caps, args, locked))
        check(r.stderr.endswith(want), "%r %r %r: %r" % (caps, args, locked, r.stderr))
        if locked:
            os.chmod(os.path.join("/etc", locked), 0o644)
    eq(h.registrations(), [], "nothing registered")
    # Detached, the message goes to syslog as the others do.
    os.chmod(os.path.join("/etc", "mapkeeper.conf"), 0o600)
    os.chmod(env.tmp, 0o755)
    r = h.run(h.as_user(h.UNPRIVILEGED) + [h.DAEMON, "-d", env.db], stdin=subprocess.DEVNULL)
    eq(r.returncode, 0, "the parent of the detached daemon")
    env.syslog.wait_for(r"^mapferry: cannot read /etc/mapkeeper\.conf: Permission denied "
                        r"\(needs CAP_DAC_READ_SEARCH\)$", priority=h.LOG_DAEMON | h.LOG_NOTICE)


# ---- the stream ----------------------------------------------------------------------

@with_env()
def block_boundaries(env):
    rnd = random.Random(42)
    sizes = {0: ["block 0", "status 8"],
             1: ["block 1", "status 8"],
             BLOCK - 1: ["block %d" % (BLOCK - 1), "status 8"],
             BLOCK: ["block %d" % BLOCK, "block 0", "status 8"],
             BLOCK + 1: ["block %d" % BLOCK, "block 1", "status 8"],
             2 * BLOCK: ["block %d" % BLOCK] * 2 + ["block 0", "status 8"]}
    for size in sizes:
        env.plain_file("size.%d" % size, rnd.randbytes(size))
    env.start()
    for size, units in sizes.items():
        f = h.fetch(env, "dom", "size.%d" % size, verbose=True)
        eq(f.units, units, "units for %d bytes" % size)
        eq(f.data(), open(os.path.join(env.db, "dom", "size.%d" % size), "rb").read(), "bytes of %d" % size)


def expected_answer(xid, data):
    """The TCP answer to a transfer of `data`, byte for byte: the reply
    header, the units, the status, in the fragments that the RPC library's
    record stream makes (65532 bytes each but the last)."""
    reply = struct.pack(">IIIIII", xid, 1, 0, 0, 0, 0)
    blocks = [data[i:i + BLOCK] for i in range(0, len(data), BLOCK)]
    if len(data) % BLOCK == 0:
        blocks.append(b"")
    for b in blocks:
        reply += struct.pack(">II", 1, len(b)) + b + b"\0" * (-len(b) % 4)
    reply += struct.pack(">II", 0, 8)
    frag = 65532
    out = b""
    for i in range(0, len(reply), frag):
        chunk = reply[i:i + frag]
        last = i + frag >= len(reply)
        out += struct.pack(">I", (0x80000000 if last else 0) | len(chunk)) + chunk
    return out


def answer_bytes(name, xid):
    """Every byte of the record that answers a transfer request."""
    with h.tcp_connect() as s:
        s.settimeout(20)
        h.tcp_send_record(s, h.call_message(xid, 1, h.request_args(name, "dom", name)))
        out = b""
        while True:
            hdr = h._recv_exact(s, 4)
            check(hdr is not None, "answer to %s cut short after %d bytes" % (name, len(out)))
            (mark,) = struct.unpack(">I", hdr)
            out += hdr + h._recv_exact(s, mark & 0x7FFFFFFF)
            if mark & 0x80000000:
                return out


@with_env()
def wire_bytes(env):
    """The answer on the wire, record marks included, from a transfer child
    and from the daemon itself, for sizes around the block and fragment
    boundaries and a real gdbm map."""
    rnd = random.Random(5)
    names = {}
    for size in (0, 3, 65532, BLOCK, BLOCK + 1, 2 * BLOCK, 3 * 65532 + 5, 1024 * 1024 + 3):
        names["size.%d" % size] = env.plain_file("size.%d" % size, rnd.randbytes(size))
    names["hosts.byname"] = env.gdbm_map("hosts.byname", [("k%d" % i, "v" * 100) for i in range(3000)])
    for debug in (False, True):  # in debug mode the daemon serves every transfer itself
        d = env.start(debug=debug)
        for xid, (name, path) in enumerate(names.items(), start=0x51000):
            with open(path, "rb") as f:
                want = expected_answer(xid, f.read())
            got = answer_bytes(name, xid)
            check(got == want, "%s (debug %s): %d bytes, want %d" % (name, debug, len(got), len(want)))
        d.stop()


@with_env()
def large_maps(env):
    """Several megabytes, byte for byte; a real gdbm map still reads as one."""
    data = random.Random(7).randbytes(7 * 1024 * 1024 + 12345)
    env.plain_file("big.byname", data)
    records = [("key%06d" % i, "value-%d-%s" % (i, "x" * 200)) for i in range(12000)]
    path = env.gdbm_map("hosts.byname", records)
    check(os.path.getsize(path) > 2 * 1024 * 1024, "gdbm map of several MB")
    env.start()
    f = h.fetch(env, "dom", "big.byname")
    eq(f.status, 8, "big status")
    check(f.data() == data, "big map differs")
    f = h.fetch(env, "dom", "hosts.byname")
    eq(f.status, 8, "gdbm map status")
    check(f.data() == open(path, "rb").read(), "gdbm map differs")
    r = h.run(["gdbmtool", "-N", "-q", "-r", f.out, "fetch", "key011999"])
    eq(r.stdout.strip(), records[-1][1], "record read back from the copy")


@with_env()
def udp_transfers(env):
    """A small map fits one datagram; a large one gets no answer at all."""
    path = env.gdbm_map("small.byname", [("a", "1")], block_size=512)
    env.plain_file("large.byname", b"L" * 20000)
    env.start()
    f = h.fetch(env, "dom", "small.byname", udp=True)
    eq(f.status, 8, "small map over UDP")
    eq(f.data(), open(path, "rb").read(), "small map bytes")
    f = h.fetch(env, "dom", "large.byname", udp=True, timeout=3)
    eq(f.rc, 1, "large map over UDP")
    check("Timed out" in f.stderr, f.stderr)
    check(h.null_call_ok(udp=True), "daemon still answers over UDP")
    eq(h.fetch(env, "dom", "small.byname", udp=True).status, 8, "and still transfers")


# ---- access --------------------------------------------------------------------------

@with_env()
def yp_secure(env):
    env.gdbm_map("secret.byname", [("k", "v")], secure=True, block_size=512)
    env.gdbm_map("open.byname", [("k", "v")], block_size=512)
    env.start()
    for udp in (False, True):
        for src, mapname, want in [(1023, "secret.byname", 8), (1024, "secret.byname", 2),
                                   (None, "secret.byname", 2), (1025, "open.byname", 8)]:
            f = h.fetch(env, "dom", mapname, src=src, udp=udp)
            eq(f.status, want, "%s from port %s over %s" % (mapname, src, "udp" if udp else "tcp"))
    eq(h.fetch(env, "dom", "secret.byname", reserved=True).status, 8, "reserved port")


PRIV, UNPRIV = "privileged", "unprivileged"

RULES = [
    # configuration, source port, expected status (or "weakauth")
    ("", UNPRIV, 8),
    ("# nothing but comments\n   # indented\n\n", UNPRIV, 8),
    ("127.0.0.0/255.0.0.0:passwd.byname:deny\n", PRIV, 2),
    ("*:*:deny\n", PRIV, 2),
    ("127:passwd.byname:port\n", PRIV, 8),
    ("127:passwd.byname:port\n", 1023, 8),
    ("127:passwd.byname:port\n", 1024, 2),
    ("127:passwd.byname:port:yes:3\n", UNPRIV, 8),
    ("127:passwd.byname:port:no\n", UNPRIV, 2),
    ("10:passwd.byname:deny\n", PRIV, 8),  # another network: no rule matches
    ("127.0.0.1:group.byname:deny\n", PRIV, 8),  # another map
    ("127.0.0.1:*:none\n", UNPRIV, 8),
    ("127.0.0.1:passwd.byname:none\n*:*:deny\n", UNPRIV, 8),  # first match decides
    ("*:*:deny\n127.0.0.1:passwd.byname:none\n", UNPRIV, 2),
    ("127.0.0.1/255.255.255.255:passwd.byname:des\n", PRIV, "weakauth"),
]


@with_env()
def rules(env):
    env.gdbm_map("passwd.byname", [("root", "x")])
    d = None
    for conf, src, want in RULES:
        env.write_conf(conf)
        if d is None:
            d = env.start()
        else:
            d.signal(signal.SIGHUP)
            time.sleep(0.2)
        f = h.fetch(env, "dom", "passwd.byname", auth=True, reserved=src == PRIV,
                    src=None if src in (PRIV, UNPRIV) else src)
        if want == "weakauth":
            eq(f.rc, 1, "des rule with AUTH_UNIX %r" % f)
            check("too weak" in f.stderr or "Authentication error" in f.stderr, f.stderr)
        else:
            eq(f.status, want, "rule %r from %s port: %r" % (conf, src, f))
    check(h.null_call_ok(udp=False), "the weak-auth answer left the daemon serving")


@with_env(conf="*:secret.byname:none:yes:2\n")
def mangle_skips_marker(env):
    """A matching rule decides alone: the YP_SECURE marker is not consulted."""
    env.gdbm_map("secret.byname", [("k", "v")], secure=True)
    env.start()
    eq(h.fetch(env, "dom", "secret.byname", src=40001).status, 8, "none+mangle on a secure map")


@with_env(conf="127.0.0.1:shadow.byname:deny\n")
def file_bypass_rule(env):
    """The rule for the map a file belongs to holds whatever map is named."""
    env.gdbm_map("shadow.byname", [("root", "hash")])
    env.gdbm_map("passwd.byname", [("root", "x")])
    env.plain_file("passwd.byname.db", b"copy")
    env.start()
    for mapname, filename, want in [("shadow.byname", "shadow.byname", 2), ("s", "shadow.byname", 2),
                                    ("", "shadow.byname", 2), ("shadow", "shadow.byname", 2),
                                    ("passwd.byname", "passwd.byname", 8),
                                    ("passwd.byname", "passwd.byname.db", 8),
                                    ("p", "passwd.byname", 8)]:
        f = h.fetch(env, "dom", mapname, filename, reserved=True)
        eq(f.status, want, "map %r file %r: %r" % (mapname, filename, f))


@with_env()
def file_bypass_marker(env):
    """The YP_SECURE marker of the file sent holds whatever map is named."""
    env.gdbm_map("shadow.byname", [("root", "hash")], secure=True)
    env.gdbm_map("passwd.byname", [("root", "x")])
    env.start()
    for mapname, src, want in [("shadow.byname", 40002, 2), ("s", 40003, 2), ("", 40004, 2),
                               ("s", 1022, 8), ("", 1021, 8)]:
        eq(h.fetch(env, "dom", mapname, "shadow.byname", src=src).status, want, "map %r port %d" % (mapname, src))
    eq(h.fetch(env, "dom", "p", "passwd.byname", src=40005).status, 8, "unmarked file via prefix")


@with_env(conf="*:*:none\n", allow="", deny="mapferry: 127.0.0.1\n")
def libwrap_refusal(env):
    """libwrap refuses before any rule admits; refusals are logged once per run."""
    env.gdbm_map("passwd.byname", [("root", "x")])
    env.start()
    warn = h.LOG_DAEMON | h.LOG_WARNING
    line = r"^refused connect from 127\.0\.0\.1:\d+ to procedure ypproc_domain\n$"
    for _ in range(3):
        eq(h.fetch(env, "dom", "passwd.byname").status, 2, "refused by libwrap")
    env.syslog.settle()
    lines = [m for m in env.syslog.messages(warn) if m.startswith("refused connect from 127.0.0.1:")]
    eq(len(lines), 1, "three refusals, one line: %r" % lines)
    check(re.match(line, lines[0]), lines[0])
    # An address libwrap admits, in between, lets the next refusal through.
    eq(h.fetch(env, "dom", "passwd.byname", local="127.0.0.2").status, 8, "other address admitted")
    eq(h.fetch(env, "dom", "passwd.byname").status, 2, "refused again")
    env.syslog.settle()
    lines = [m for m in env.syslog.messages(warn) if m.startswith("refused connect from 127.0.0.1:")]
    eq(len(lines), 2, "a line after the admitted call: %r" % lines)


@with_env(conf="127.0.0.1:*:deny\n127.0.0.2:*:deny\n")
def refusal_log_two_addresses(env):
    env.gdbm_map("passwd.byname", [("root", "x")])
    env.start()
    warn = h.LOG_DAEMON | h.LOG_WARNING
    for local in ("127.0.0.1", "127.0.0.2", "127.0.0.1"):
        eq(h.fetch(env, "dom", "passwd.byname", local=local).status, 2, "refused " + local)
    env.syslog.settle()
    got = [m.split(":")[0] for m in env.syslog.messages(warn) if m.startswith("refused connect")]
    eq(got, ["refused connect from 127.0.0.1", "refused connect from 127.0.0.2",
             "refused connect from 127.0.0.1"], "one line each")
    # Invalid domains are not access decisions: no line, state untouched.
    eq(h.fetch(env, "nodomain", "passwd.byname", local="127.0.0.1").status, 2, "invalid domain")
    eq(h.fetch(env, "dom", "passwd.byname", local="127.0.0.1").status, 2, "refused again")
    env.syslog.settle()
    eq(len([m for m in env.syslog.messages(warn) if m.startswith("refused connect")]), 3, "suppressed")


@with_env(conf="127.0.0.1:passwd.byname:deny\n")
def sighup_reload(env):
    env.gdbm_map("passwd.byname", [("root", "x")])
    d = env.start()
    eq(h.fetch(env, "dom", "passwd.byname").status, 2, "before the edit")
    env.write_conf("# opened up\n127.0.0.1:passwd.byname:none\n")
    d.signal(signal.SIGHUP)
    env.syslog.wait_for(r"^Reloading /etc/mapkeeper\.conf$", priority=h.LOG_DAEMON | h.LOG_NOTICE)
    eq(h.fetch(env, "dom", "passwd.byname").status, 8, "after the edit")
    env.write_conf("127.0.0.1:passwd.byname:deny\n")
    d.signal(signal.SIGHUP)
    eq(h.fetch(env, "dom", "passwd.byname").status, 2, "rule back")
    env.write_conf(None)
    d.signal(signal.SIGHUP)
    eq(h.fetch(env, "dom", "passwd.byname").status, 8, "file removed: no rules")
    env.syslog.settle()
    eq(len([m for m in env.syslog.messages() if m == "Reloading /etc/mapkeeper.conf\n"]), 3, "reload lines")
    check(d.alive(), "daemon alive after reloads")


# ---- concurrency ---------------------------------------------------------------------

def stalled_transfer(mapname):
    """A TCP transfer whose caller stops reading: its sender blocks."""
    s = h.tcp_connect()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    h.tcp_send_record(s, h.call_message(1000, 1, h.request_args(mapname, "dom", mapname)))
    return s


def wait_until(pred, what, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


@with_env()
def concurrency(env):
    big = os.path.join(env.domain(), "big.byname")
    with open(big, "wb") as f:
        f.truncate(64 * 1024 * 1024)
    env.gdbm_map("passwd.byname", [("root", "x")])
    d = env.start()
    stalled = [stalled_transfer("big.byname") for _ in range(20)]
    wait_until(lambda: len(d.children()) == 20, "20 transfer children")
    # The 21st is served by the daemon itself, which creates no process for it.
    f = h.fetch(env, "dom", "passwd.byname")
    eq(f.status, 8, "21st transfer")
    eq(len(d.children()), 20, "children after the 21st")
    # A stalled 21st transfer, which the daemon writes itself between its
    # other work, keeps nobody else waiting.
    busy = stalled_transfer("big.byname")
    time.sleep(0.3)
    eq(len(d.children()), 20, "no child for the stalled 21st")
    r = h.udp_call(h.call_message(5, 0), timeout=1.0)
    check(r is not None and h.parse_reply(r)[1] == "SUCCESS", "the daemon answers beside its own transfer")
    busy.close()
    r = h.udp_call(h.call_message(6, 0), timeout=5.0)
    check(r is not None and h.parse_reply(r)[1] == "SUCCESS", "answers once the caller left")
    # A termination request to a transfer child ends only that child.
    victim = d.children()[0]
    os.kill(victim, signal.SIGTERM)
    wait_until(lambda: victim not in d.children(), "the signalled child to end")
    eq(sorted(r[2] for r in h.registrations()), ["tcp", "udp"], "registration after a child's SIGTERM")
    # Callers that drop their connections mid-transfer end their children.
    for s in stalled[:5]:
        s.close()
    wait_until(lambda: len(d.children()) <= 15, "children of dropped callers to end")
    f = h.fetch(env, "dom", "passwd.byname")
    eq(f.status, 8, "transfer after drops")
    for s in stalled[5:]:
        s.close()
    wait_until(lambda: len(d.children()) == 0, "all children reaped")
    f = h.fetch(env, "dom", "big.byname")
    eq(f.status, 8, "big map in a fresh child")
    eq(os.path.getsize(f.out), 64 * 1024 * 1024, "big map size")
    # Its child may still be on its way out (slowly, under a sanitizer), and
    # counts until the daemon has reaped it.
    wait_until(lambda: not [p for p, _, ppid in h.processes() if ppid == d.pid], "the big map's child reaped")
    # No child was lost from the count: twenty fresh children again, while
    # reloads and child exits arrive together.
    env.write_conf("127.0.0.1:*:none\n")
    stalled = [stalled_transfer("big.byname") for _ in range(20)]
    wait_until(lambda: len(d.children()) == 20, "20 transfer children again")
    for s in stalled[:10]:
        s.close()
        d.signal(signal.SIGHUP)
    wait_until(lambda: len(d.children()) == 10, "ten children left")
    stalled[:10] = [stalled_transfer("big.byname") for _ in range(10)]
    wait_until(lambda: len(d.children()) == 20, "back to twenty children")
    for s in stalled:
        s.close()
    wait_until(lambda: len(d.children()) == 0, "all children reaped again")
    check(d.alive(), "daemon serving")


@with_env()
def term_while_busy(env):
    """SIGTERM ends a daemon that is writing a transfer to a caller who
    stopped reading, and which answers others meanwhile."""
    with open(os.path.join(env.domain(), "big.byname"), "wb") as f:
        f.truncate(64 * 1024 * 1024)
    d = env.start(debug=True)  # debug mode serves every transfer itself
    s = stalled_transfer("big.byname")
    time.sleep(0.5)
    check(h.udp_call(h.call_message(5, 0), timeout=1.0) is not None, "the daemon answers meanwhile")
    d.signal(signal.SIGTERM)
    eq(d.wait(timeout=5), 0, "exit status")
    eq(h.registrations(), [], "registrations after SIGTERM")
    s.close()


# ---- super-server start ----------------------------------------------------------------

def launch(env, socktype, extra=(), environ=None):
    """Starts the daemon as a super-server would: the socket on descriptor 0."""
    s = socket.socket(socket.AF_INET, socktype)
    s.bind(("127.0.0.1", 0))
    if socktype == socket.SOCK_STREAM:
        s.listen(16)
    port = s.getsockname()[1]
    proc = subprocess.Popen([h.DAEMON] + list(extra) + ["-d", env.db], stdin=s.fileno(),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=dict(os.environ, **(environ or {})))
    s.close()
    return env.adopt(proc), port


@with_env()
def superserver_dgram(env):
    env.gdbm_map("small.byname", [("a", "1")], block_size=512)
    d, port = launch(env, socket.SOCK_DGRAM)
    h.wait_registered(udp=True, tcp=False)
    eq([(r[2], int(r[3])) for r in h.registrations()], [("udp", port)], "only udp, the inherited port")
    eq(h.fetch(env, "dom", "small.byname", udp=True, port=port).status, 8, "transfer over fd 0")
    check(d.alive(), "still running")
    d.signal(signal.SIGALRM)
    eq(d.wait(), 0, "idle exit of a datagram super-server start")


@with_env()
def superserver_stream(env):
    env.gdbm_map("passwd.byname", [("root", "x")])
    d, port = launch(env, socket.SOCK_STREAM)
    h.wait_registered(udp=False, tcp=True)
    eq([(r[2], int(r[3])) for r in h.registrations()], [("tcp", port)], "only tcp, the inherited port")
    eq(h.fetch(env, "dom", "passwd.byname", port=port).status, 8, "transfer over fd 0")
    conn = h.tcp_connect(port)
    h.tcp_send_record(conn, h.call_message(3, 0))
    eq(h.parse_reply(h.tcp_read_record(conn))[1], "SUCCESS", "null call on the open connection")
    d.signal(signal.SIGALRM)
    time.sleep(0.5)
    check(d.alive(), "an open connection keeps it")
    conn.close()
    # The daemon notices the closed connection on its own time: ask again
    # until it finds only the listening socket.
    status = None
    for _ in range(40):
        d.signal(signal.SIGALRM)
        try:
            status = d.wait(timeout=0.25)
            break
        except AssertionError:
            continue
    eq(status, 0, "idle exit once only the listening socket is left")


@with_env()
def superserver_bad_fd0(env):
    """Descriptor 0 a socket of another family: exit 1 without a word."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(env.path("u.sock"))
    r = h.run([h.DAEMON, "-d", env.db], stdin=s.fileno())
    eq((r.returncode, r.stderr), (1, ""), "unix socket on fd 0")
    s.close()


@with_env()
def superserver_idle_alarm(env):
    """A datagram start leaves by itself after 120 s idle.  The daemon's
    alarms go through a preload that records what it asks for and rings
    40 times sooner: 120 s asked for, 3 s waited."""
    alarms = env.path("alarms")
    d, port = launch(env, socket.SOCK_DGRAM, environ={
        "LD_PRELOAD": os.environ["ALARMSCALE"], "ALARM_LOG": alarms, "ALARM_DIVISOR": "40",
        # a sanitizer's runtime would have to come first in the preload list
        "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"})
    h.wait_registered(udp=True, tcp=False)
    started = time.monotonic()
    check(h.null_call_ok(udp=True), "null call")
    time.sleep(2)
    check(d.alive(), "still there before the alarm (80 s of 120)")
    eq(d.wait(timeout=30), 0, "exit status at the alarm")
    elapsed = time.monotonic() - started
    check(elapsed > 2.5, "left after %.1f s, before its alarm" % elapsed)
    with open(alarms) as f:
        eq(f.read(), "120\n", "the alarms the daemon armed: one of 120 s, which found it idle")


@with_env()
def foreground_notify(env):
    """--foreground, as under a service manager: the process started is the
    daemon, it says READY=1 on NOTIFY_SOCKET only once both transports are
    registered, and SIGTERM ends it with its registration removed."""
    path = env.path("notify")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(10)
    proc = subprocess.Popen([h.DAEMON, "--foreground", "-d", env.db], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=dict(os.environ, NOTIFY_SOCKET=path))
    d = env.adopt(proc)
    try:
        eq(sock.recv(4096), b"READY=1", "the notification")
    finally:
        sock.close()
    eq(sorted(r[2] for r in h.registrations()), ["tcp", "udp"], "registered when it says it is ready")
    check(d.alive(), "the process started is the daemon: it stays")
    check(h.null_call_ok(udp=True) and h.null_call_ok(udp=False), "it answers")
    d.signal(signal.SIGTERM)
    eq(d.wait(), 0, "exit status after SIGTERM")
    eq(h.registrations(), [], "registration removed")


# ---- debug mode and the command line ------------------------------------------------------

@with_env(conf="127.0.0.1:passwd.byname:none:yes:3\nbogus line\n")
def debug_messages(env):
    env.gdbm_map("passwd.byname", [("root", "x")])
    d = env.start("--dir", env.db, "-p", "0", debug=True)
    h.fetch(env, "dom", "passwd.byname", src=40200)
    h.fetch(env, "nodomain", "passwd.byname")
    d.stop()
    err = d.stderr()
    expect = [
        "Using database directory: %s\n" % env.db,
        "Using port 0\n",
        "[Welcome to the Quillon mapferry Daemon, version 1.3.7]\n",
        "mapkeeper.conf: 127.0.0.1/255.255.255.255:passwd.byname:0:1:3\n",
        "Parse error in line 2: bogus line\n",
        "ypproc_null() [From: 127.0.0.1:40200]\n\txfrdomain=dom\n\txfrmap=passwd.byname\n"
        "\txfrmap_filename=passwd.byname\n",
        "connect from 127.0.0.1\n",
        "\txfrdomain=nodomain\n",
        "\t-> Ignored (not a valid domain)\n",
    ]
    for text in expect:
        check(text in err, "%r not in debug output:\n%s" % (text, err))
    check(err.index("Using database directory") < err.index("[Welcome"), "option lines come first")


@with_env(conf="127.0.0.1:passwd.byname:deny\n")
def debug_refusal(env):
    env.gdbm_map("passwd.byname", [("root", "x")])
    d = env.start(debug=True)
    eq(h.fetch(env, "dom", "passwd.byname").status, 2, "refused")
    d.stop()
    err = d.stderr()
    for text in ("refused connect from 127.0.0.1\n", "\t-> Ignored (not a valid source host)\n"):
        check(text in err, "%r not in %r" % (text, err))
    env.syslog.settle()
    eq(env.syslog.messages(h.LOG_DAEMON | h.LOG_WARNING), [], "no syslog refusal line in debug mode")


@with_env()
def command_line(env):
    usage = "usage: mapferry [--debug] [-d path] [-p port]\n       mapferry --version\n"
    version = "mapferry - Quillon YP Server version 1.3.7\n"
    cases = [
        (["--version"], 0, version),
        (["--debug", "--version"], 0, version),
        (["--vers"], 0, version),
        (["-h"], 0, usage),
        (["-u"], 0, usage),
        (["--help"], 0, usage),
        (["--usage"], 0, usage),
        (["-x"], 1, usage),
        (["--bogus"], 1, usage),
        (["-p"], 1, usage),
        (["-d"], 1, usage),
        (["--d", "x"], 1, usage),  # ambiguous prefix
    ]
    for args, status, text in cases:
        r = h.run([h.DAEMON] + args, stdin=subprocess.DEVNULL)
        eq(r.returncode, status, "status of %r" % args)
        check(r.stderr.endswith(text), "stderr of %r: %r" % (args, r.stderr))
        eq(r.stdout, "", "stdout of %r" % args)
    # The port line appears only when --debug comes first.
    for args, shown in ((["-p", "700", "--debug"], False), (["--debug", "-p", "700"], True)):
        r = h.run([h.DAEMON] + args + ["-d", "/nonexistent/mapferry", "--debug"], stdin=subprocess.DEVNULL)
        eq(r.returncode, 1, "missing directory")
        eq("Using port 700\n" in r.stderr, shown, "port line for %r" % args)
        check("mapferry: chdir: No such file or directory" in r.stderr, r.stderr)
    # Outside debug mode the directory failure goes to syslog, before
    # detaching: the command that started the daemon fails.
    r = h.run([h.DAEMON, "-d", "/nonexistent/mapferry"], stdin=subprocess.DEVNULL)
    eq(r.returncode, 1, "a daemon that cannot enter its directory")
    env.syslog.wait_for(r"^mapferry: chdir: No such file or directory", priority=h.LOG_DAEMON | h.LOG_NOTICE)


@with_env()
def detach_failure(env):
    """A fork refused while detaching: "Cannot fork" and status 255."""
    os.chmod(env.tmp, 0o755)
    r = h.run(["prlimit", "--nproc=0", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
               h.DAEMON, "-d", env.db], stdin=subprocess.DEVNULL,
              # a sanitizer's leak check cannot start its thread without processes either
              env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    eq(r.returncode, 255, "exit status: %s" % r.stderr)
    env.syslog.wait_for(r"^Cannot fork: Resource temporarily unavailable$", priority=h.LOG_DAEMON | h.LOG_NOTICE)


@with_env()
def program_name(env):
    """progname is the last part of argv[0]: syslog identity and libwrap name."""
    link = env.path("ferry2")
    os.symlink(h.DAEMON, link)
    r = h.run([link, "--help"])
    check(r.stderr.startswith("usage: ferry2 [--debug]"), r.stderr)
    eq(h.run([link, "-d", "/nonexistent/mapferry"]).returncode, 1, "no directory")
    env.syslog.wait_for(r"^ferry2: chdir: ")
    idents = {(pri, ident) for pri, ident, text in env.syslog.entries() if "chdir" in text}
    eq(idents, {(h.LOG_DAEMON | h.LOG_NOTICE, "ferry2")}, "priority and identity")


# ---- bad input --------------------------------------------------------------------------

@with_env()
def bad_input(env):
    env.gdbm_map("passwd.byname", [("root", "x")])
    d = env.start()
    rnd = random.Random(3)
    good = h.request_args("passwd.byname", "dom", "passwd.byname")
    overlong = [
        h.request_args("m" * 65, "dom", "passwd.byname"),
        h.request_args("passwd.byname", "d" * 65, "passwd.byname"),
        h.request_args("passwd.byname", "dom", "f" * 65),
        h.request_args("passwd.byname", "dom", "f" * 5000),
        struct.pack(">I", 0xFFFFFFF0) + b"abc",
    ]
    truncated = [b"", good[:5], good[:-4], struct.pack(">I", 64) + b"x" * 10]
    for args in overlong:
        for call in (h.udp_call, h.tcp_call):
            r = call(h.call_message(11, 1, args))
            check(r is not None, "no answer to %r" % args[:20])
            eq(h.parse_reply(r)[1], "GARBAGE_ARGS", "%s %r" % (call.__name__, args[:20]))
    for args in truncated:
        r = h.tcp_call(h.call_message(11, 1, args))
        eq(h.parse_reply(r)[1], "GARBAGE_ARGS", "tcp %r" % args[:20])
        # The datagram transport decodes from its whole receive buffer, so a
        # short datagram may read old bytes: any well-formed answer will do.
        r = h.udp_call(h.call_message(11, 1, args))
        check(r is None or h.parse_reply(r)[0] == 11, "udp %r" % args[:20])
    # 64-byte names are still valid.
    r = h.tcp_call(h.call_message(12, 1, h.request_args("m" * 64, "dom", "m" * 64)))
    eq(h.parse_reply(r)[:2], (12, "SUCCESS"), "64-byte names")
    # Garbage that is no call at all: an error or nothing, and the daemon goes on.
    for _ in range(50):
        junk = rnd.randbytes(rnd.randrange(0, 200))
        h.udp_call(junk, timeout=0.05)
    for _ in range(20):
        with h.tcp_connect() as s:
            s.settimeout(0.3)
            junk = rnd.randbytes(rnd.randrange(1, 300))
            try:
                s.sendall(junk)
                s.recv(100)
            except OSError:
                pass
    # A record mark promising far more than is sent, then the caller leaves.
    with h.tcp_connect() as s:
        s.sendall(struct.pack(">I", 0x80000000 | 0x7FFFFFF) + b"abcd")
        time.sleep(0.2)
    check(h.null_call_ok(udp=False) and h.null_call_ok(udp=True), "serving after a half record")
    eq(h.fetch(env, "dom", "passwd.byname").status, 8, "still transfers")
    check(d.alive(), "daemon alive")


CASES = {fn.__name__: fn for fn in [
    registration, sigint_unregisters, fixed_port, procedures, statuses, not_readable, unprivileged,
    missing_rights, block_boundaries, wire_bytes,
    large_maps, udp_transfers, yp_secure, rules, mangle_skips_marker, file_bypass_rule, file_bypass_marker,
    libwrap_refusal, refusal_log_two_addresses, sighup_reload, concurrency, term_while_busy, superserver_dgram,
    superserver_stream, superserver_bad_fd0, superserver_idle_alarm, foreground_notify,
    debug_messages, debug_refusal,
    command_line, detach_failure, program_name, bad_input]}

if __name__ == "__main__":
    h.main(CASES, host_rpcbind=("registration",))
