#!/usr/bin/env python3
"""The mapferry daemon over IPv6: its callers on ::1 and, from a second
network namespace, over a veth link (a global and a link-local address),
against the rules of mapkeeper.conf and libwrap's tables in their IPv6
forms; the portmapper's registrations for udp, tcp, udp6 and tcp6 (rpcinfo
as oracle); IPv4-mapped callers on a dual-stack socket from a
super-server; and a system whose IPv6 is turned off.  Run one case by
name, or all of them without arguments."""

import os
import re
import signal
import socket
import subprocess
import time

import harness as h
from harness import eq, check

PEER = "peer"
# The daemon's side of the link and the caller's; the caller has one
# address per kind of rule.
HOST6, HOST_LL = "2001:db8:1::1", "fe80::1"
CALLER_LL = "fe80::2"
CALLERS = ["2001:db8:1::%d" % i for i in range(2, 10)]


def sh(*cmd):
    r = h.run(list(cmd))
    assert r.returncode == 0, "%s: %s" % (" ".join(cmd), r.stderr)
    return r.stdout


def make_link():
    """A second namespace on a veth link.  Addresses are fixed and skip
    duplicate address detection, so that they are usable at once."""
    sh("ip", "netns", "add", PEER)
    sh("ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1", "netns", PEER)
    sh("ip", "link", "set", "v0", "addrgenmode", "none")
    sh("ip", "-n", PEER, "link", "set", "v1", "addrgenmode", "none")
    for addr in (HOST6, HOST_LL):
        sh("ip", "addr", "add", addr + "/64", "dev", "v0", "nodad")
    for addr in CALLERS + [CALLER_LL]:
        sh("ip", "-n", PEER, "addr", "add", addr + "/64", "dev", "v1", "nodad")
    sh("ip", "-n", PEER, "link", "set", "lo", "up")
    sh("ip", "link", "set", "v0", "up")
    sh("ip", "-n", PEER, "link", "set", "v1", "up")
    # The link carries once both ends have their carrier.
    deadline = time.time() + 10
    while time.time() < deadline:
        ends = sh("ip", "link", "show", "v0") + sh("ip", "-n", PEER, "link", "show", "v1")
        if ends.count("LOWER_UP") == 2:
            return
        time.sleep(0.05)
    raise AssertionError("veth link has no carrier")


def drop_link():
    h.run(["ip", "netns", "del", PEER])


def with_link(**kw):
    def wrap(fn):
        def run_case():
            env = h.Env(**kw)
            try:
                make_link()
                fn(env)
            finally:
                drop_link()
                env.cleanup()
        run_case.__name__ = fn.__name__
        return run_case
    return wrap


_seq = [0]


def fetch(env, host, mapname, src=None, reserved=False, local=None, udp=False, auth=False,
          port=None, peer=False):
    """mapferry-fetch from `host`'s portmapper (or `port`), run in the peer
    namespace when `peer` is set."""
    _seq[0] += 1
    out = env.path("fetched6.%d" % _seq[0])
    args = (["ip", "netns", "exec", PEER] if peer else []) + [h.FETCH, "-u" if udp else "-t",
                                                              "-H", host]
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
    args += ["dom", mapname, mapname, out]
    return h.Fetched(h.run(args, timeout=60), out)


def maps(env):
    env.gdbm_map("passwd.byname", [("root", "x")], block_size=512)
    env.gdbm_map("group.byname", [("wheel", "x")], block_size=512)
    env.gdbm_map("shadow.byname", [("root", "hash")], block_size=512)
    env.gdbm_map("secret.byname", [("k", "v")], secure=True, block_size=512)


# ---- the rules of mapkeeper.conf ------------------------------------------------

RULES6 = """\
# one caller denied everything, one rule of each other kind per caller
[2001:db8:1::3]:*:deny
[2001:db8:1::4]/128:passwd.byname:port
[2001:db8:1::5]:passwd.byname:port:yes:3
[2001:db8:1::6]:passwd.byname:none:yes:2
[2001:db8:1::7]:passwd.byname:des
# the rest of the link's network, written with host bits that do not count
[2001:db8:1::99]/64:passwd.byname:none
[fe80::]/10:passwd.byname:port
# IPv4 rules never match an IPv6 caller: ::1 is not 127.0.0.1, nor is
# 0.0.0.1 (the same low bits)
127.0.0.0/255.0.0.0:passwd.byname:deny
0.0.0.1:*:deny
[::1]:group.byname:deny
*:shadow.byname:deny
"""

PRIV, UNPRIV = "privileged", "unprivileged"

# caller (index into CALLERS, "ll", "::1" or an IPv4 address), source port,
# map, expected status or "weakauth"
ACCESS6 = [
    (0, UNPRIV, "passwd.byname", 8),      # [..]/64 none
    (0, PRIV, "shadow.byname", 2),        # "*" covers IPv6 callers
    (1, PRIV, "passwd.byname", 2),        # deny
    (1, PRIV, "secret.byname", 2),        # deny, for every map
    (2, 1023, "passwd.byname", 8),        # port
    (2, 1024, "passwd.byname", 2),
    (2, UNPRIV, "passwd.byname", 2),
    (3, 1024, "passwd.byname", 8),        # port with mangle
    (4, UNPRIV, "passwd.byname", 8),      # none with mangle
    (5, PRIV, "passwd.byname", "weakauth"),
    ("ll", 1023, "passwd.byname", 8),     # link-local: port
    ("ll", 1024, "passwd.byname", 2),
    # YP_SECURE where no rule matches: over the link, on ::1, link-local
    (6, 1023, "secret.byname", 8),
    (6, 1024, "secret.byname", 2),
    (6, UNPRIV, "secret.byname", 2),
    ("::1", 1023, "secret.byname", 8),
    ("::1", 1024, "secret.byname", 2),
    ("ll", 1023, "secret.byname", 8),
    ("ll", 1024, "secret.byname", 2),
    # ::1 passes the IPv4 deny rules, and meets its own
    ("::1", UNPRIV, "passwd.byname", 8),
    ("::1", PRIV, "group.byname", 2),
    # the IPv4 rule holds for IPv4 callers as ever
    ("127.0.0.1", PRIV, "passwd.byname", 2),
    ("127.0.0.1", PRIV, "group.byname", 8),
]


def call_access(env, who, src, mapname, udp):
    kw = dict(udp=udp, auth=True, reserved=src == PRIV,
              src=None if src in (PRIV, UNPRIV) else src)
    if who == "ll":
        return fetch(env, HOST_LL + "%v1", mapname, local=CALLER_LL + "%v1", peer=True, **kw)
    if isinstance(who, int):
        return fetch(env, HOST6, mapname, local=CALLERS[who], peer=True, **kw)
    return fetch(env, who, mapname, **kw)


@with_link(conf=RULES6)
def rules(env):
    """Every kind of rule for IPv6 callers, over TCP and UDP, and the
    privileged-port checks on IPv6 ports."""
    maps(env)
    env.start()
    for udp in (False, True):
        for who, src, mapname, want in ACCESS6:
            f = call_access(env, who, src, mapname, udp)
            what = "%s from %s port %s over %s: %r" % (mapname, who, src, "udp" if udp else "tcp", f)
            if want == "weakauth":
                eq(f.rc, 1, what)
                check("too weak" in f.stderr or "Authentication error" in f.stderr, what)
            else:
                eq(f.status, want, what)
    # The transfer itself: the map arrives whole over IPv6.
    f = fetch(env, HOST6, "passwd.byname", local=CALLERS[0], peer=True)
    with open(os.path.join(env.db, "dom", "passwd.byname"), "rb") as m:
        eq(f.data(), m.read(), "map fetched over the link")


@with_link(conf="[2001:db8:1::3]:*:deny\n[fe80::]/10:*:deny\n")
def refusal_log(env):
    """IPv6 refusals are logged with the address in brackets, once per run
    of refusals of one address; link-local callers by their address
    without a zone."""
    maps(env)
    env.start()
    warn = h.LOG_DAEMON | h.LOG_WARNING
    for _ in range(2):
        eq(fetch(env, HOST6, "passwd.byname", local=CALLERS[1], src=40100, peer=True).status, 2, "::3")
    eq(fetch(env, HOST_LL + "%v1", "passwd.byname", local=CALLER_LL + "%v1", src=1024,
             peer=True).status, 2, "link-local")
    eq(fetch(env, HOST6, "passwd.byname", local=CALLERS[0], peer=True).status, 8, "::2 admitted")
    eq(fetch(env, HOST6, "passwd.byname", local=CALLERS[1], src=40101, peer=True).status, 2, "::3 again")
    env.syslog.settle()
    got = [m for m in env.syslog.messages(warn) if m.startswith("refused connect")]
    eq(got, ["refused connect from [2001:db8:1::3]:40100 to procedure ypproc_domain\n",
             "refused connect from [fe80::2]:1024 to procedure ypproc_domain\n",
             "refused connect from [2001:db8:1::3]:40101 to procedure ypproc_domain\n"], "refusal lines")


@with_link(conf="# bad IPv6 rules\n[2001:db8::/32:*:deny\n[2001:db8::]/129:*:deny\n"
                "[::ffff:127.0.0.1]:*:deny\n[fe80::1%v0]:*:deny\n2001:db8::1:*:deny\n"
                "[::1]:passwd.byname:none\n")
def bad_rules(env):
    """Malformed IPv6 rules are reported with their lines, at start and on
    reload, and are left out: none of them denies."""
    maps(env)
    d = env.start()
    notice = h.LOG_DAEMON | h.LOG_NOTICE
    for line in (2, 3, 4, 5, 6):
        env.syslog.wait_for(r"^Malformed network/netmask entry in line %d$" % line, priority=notice)
    eq(fetch(env, "::1", "passwd.byname").status, 8, "::1 after bad rules")
    eq(fetch(env, "127.0.0.1", "passwd.byname").status, 8, "127.0.0.1 after bad rules")
    env.write_conf("[::1]:passwd.byname:none\n[::1]/1x:*:deny\n[::1]:*:deny\n")
    d.signal(signal.SIGHUP)
    # Line 2 was malformed before the reload as well: wait for its second report.
    deadline = time.time() + 10
    while env.syslog.messages(notice).count("Malformed network/netmask entry in line 2\n") < 2:
        check(time.time() < deadline, "no second report of line 2: %r" % env.syslog.messages())
        time.sleep(0.05)
    eq(fetch(env, "::1", "passwd.byname").status, 8, "first rule")
    eq(fetch(env, "::1", "group.byname").status, 2, "the good deny after the bad line")


# ---- libwrap's tables -----------------------------------------------------------

# hosts.allow, hosts.deny, [(caller, expected status)]
LIBWRAP6 = [
    ("mapferry: [2001:db8:1::2]\n", "mapferry: ALL\n", [(0, 8), (1, 2), ("::1", 2), ("ll", 2)]),
    ("mapferry: [2001:db8:1::]/64\n", "mapferry: ALL\n", [(1, 8), (7, 8), ("::1", 2), ("ll", 2)]),
    ("mapferry: [fe80::]/10\n", "mapferry: ALL\n", [("ll", 8), (0, 2)]),
    ("mapferry: [::1]\n", "mapferry: ALL\n", [("::1", 8), ("127.0.0.1", 2), (0, 2)]),
    ("mapferry: ALL EXCEPT [2001:db8:1::3]\n", "mapferry: ALL\n", [(1, 2), (0, 8), ("::1", 8)]),
    ("mapferry: [2001:db8:1::5] [2001:db8:1::6], [::1]\n", "mapferry: ALL\n",
     [(3, 8), (4, 8), ("::1", 8), (5, 2)]),
    ("", "mapferry: [2001:db8::]/32\n", [(0, 2), ("ll", 8), ("::1", 8), ("127.0.0.1", 8)]),
    ("", "mapferry: [fe80::2]\n", [("ll", 2), (0, 8)]),
    # An IPv4 pattern is no IPv6 caller's, and the other way round.
    ("mapferry: 127.0.0.1\n", "mapferry: ALL\n", [("127.0.0.1", 8), ("::1", 2)]),
    ("mapferry: /etc/mapferry.hosts\n", "mapferry: ALL\n", [(2, 8), (0, 2), ("::1", 2)]),
    ("mapferry: ALL\n", "", [(0, 8), ("ll", 8), ("::1", 8)]),
]


@with_link(conf="")
def libwrap(env):
    """libwrap's tables decide for IPv6 callers in their IPv6 forms."""
    maps(env)
    env.write_etc("mapferry.hosts", "[2001:db8:1::4]\n")
    env.start()
    for allow, deny, calls in LIBWRAP6:
        env.write_etc("hosts.allow", allow)
        env.write_etc("hosts.deny", deny)
        for who, want in calls:
            f = call_access(env, who, PRIV, "passwd.byname", False)
            eq(f.status, want, "allow %r deny %r caller %s: %r" % (allow, deny, who, f))


# ---- the portmapper -------------------------------------------------------------

def netids():
    """The netids rpcinfo -s lists for the program."""
    out = h.run(["rpcinfo", "-s", "127.0.0.1"]).stdout
    for line in out.splitlines():
        fields = line.split()
        if fields and fields[0] == str(h.PROG):
            return sorted(fields[2].split(","))
    return []


def addresses():
    """netid -> port of the program's registrations (rpcbind's dump)."""
    out = h.run(["rpcinfo", "127.0.0.1"]).stdout
    ports = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[0] == str(h.PROG):
            hi, lo = fields[3].rsplit(".", 2)[-2:]
            ports[fields[2]] = int(hi) * 256 + int(lo)
    return ports


def rpcinfo_null(netid, host, peer=False):
    cmd = (["ip", "netns", "exec", PEER] if peer else []) + ["rpcinfo", "-T", netid, host, str(h.PROG), "1"]
    r = h.run(cmd, timeout=30)
    return r.returncode == 0 and "ready and waiting" in r.stdout


ALL4 = ["tcp", "tcp6", "udp", "udp6"]


def wait_netids(want, timeout=5.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if netids() == want:
            return
        time.sleep(0.05)
    eq(netids(), want, "netids")


@with_link()
def registrations(env):
    """udp, tcp, udp6 and tcp6 registered, each reachable through the
    portmapper, all gone after SIGTERM; a daemon killed without removing
    them is replaced by the next start; -p N binds all four to N."""
    maps(env)
    d = env.start()
    wait_netids(ALL4)
    eq(sorted(r[2] for r in h.registrations()), ["tcp", "udp"], "rpcinfo -p: the IPv4 table")
    for netid in ALL4:
        host = "127.0.0.1" if netid in ("udp", "tcp") else "::1"
        check(rpcinfo_null(netid, host), "null call over %s on %s" % (netid, host))
    for netid in ("udp6", "tcp6"):
        check(rpcinfo_null(netid, HOST6, peer=True), "null call over %s from the peer" % netid)
    ports = addresses()
    eq(sorted(ports), ALL4, "rpcinfo's dump")
    # The client asks the IPv6 portmapper for the udp6 and tcp6 ports.
    for udp in (False, True):
        eq(fetch(env, HOST6, "passwd.byname", udp=udp, peer=True).status, 8, "fetch over the link")
        eq(fetch(env, "::1", "passwd.byname", udp=udp, port=ports["udp6" if udp else "tcp6"]).status, 8,
           "fetch on the registered port")
    d.signal(signal.SIGTERM)
    eq(d.wait(), 0, "exit status after SIGTERM")
    eq(netids(), [], "no netid left after SIGTERM")

    d = env.start()
    wait_netids(ALL4)
    d.signal(signal.SIGKILL)
    d.wait()
    eq(netids(), ALL4, "registrations of a killed daemon stay")
    d = env.start()
    wait_netids(ALL4)
    check(rpcinfo_null("tcp6", "::1") and rpcinfo_null("udp6", "::1"), "the new daemon's registrations")
    d.stop()

    with socket.socket(socket.AF_INET6) as s:
        s.bind(("::", 0))
        port = s.getsockname()[1]
    d = env.start("-p", str(port))
    wait_netids(ALL4)
    eq(addresses(), {n: port for n in ALL4}, "-p %d" % port)
    for netid in ALL4:
        check(rpcinfo_null(netid, "127.0.0.1" if netid in ("udp", "tcp") else "::1"), "null call " + netid)
    d.stop()
    # An IPv6 port taken by another program leaves that transport out; the
    # others are served.
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as busy:
        busy.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        busy.bind(("::", port))
        d = env.start("-p", str(port))
        wait_netids(["tcp", "tcp6", "udp"])
        env.syslog.wait_for(r"^mapferry: can not bind udp6: Address already in use: not served$")
        check(rpcinfo_null("udp", "127.0.0.1") and rpcinfo_null("tcp6", "::1"), "the others served")
        d.stop()
    d = env.start("-p", "0")
    wait_netids(ALL4)
    check(all(p > 0 for p in addresses().values()), "-p 0")
    check(rpcinfo_null("tcp6", "::1"), "tcp6 with -p 0")
    d.stop()


# ---- IPv4-mapped callers ----------------------------------------------------------

def launch6(env, socktype, v6only=False):
    """A super-server's start on an IPv6 socket, dual-stack unless v6only."""
    s = socket.socket(socket.AF_INET6, socktype)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1 if v6only else 0)
    s.bind(("::", 0))
    if socktype == socket.SOCK_STREAM:
        s.listen(16)
    port = s.getsockname()[1]
    proc = subprocess.Popen([h.DAEMON, "-d", env.db], stdin=s.fileno(),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    s.close()
    return env.adopt(proc), port


@with_link(conf="127.0.0.2:*:deny\n[::]/0:passwd.byname:deny\n[::ffff:127.0.0.0]/104:*:none\n",
           allow="mapferry: ALL EXCEPT 127.0.0.4\n", deny="mapferry: ALL\n")
def v4_mapped(env):
    """On a dual-stack socket an IPv4 caller arrives IPv4-mapped and is the
    IPv4 caller it stands for: IPv4 rules and libwrap's IPv4 patterns
    match it, IPv6 rules do not, its port counts, the log shows it dotted.
    The socket is registered for tcp and tcp6 at its port."""
    maps(env)
    d, port = launch6(env, socket.SOCK_STREAM)
    wait_netids(["tcp", "tcp6"])
    eq(addresses(), {"tcp": port, "tcp6": port}, "registrations of the dual-stack socket")
    # (a rule in the mapped range is refused, and admits no one)
    env.syslog.wait_for(r"^Malformed network/netmask entry in line 3$")
    for local, src, mapname, want in [
            ("127.0.0.1", None, "passwd.byname", 8),   # [::]/0 is not for it
            ("127.0.0.2", 1023, "passwd.byname", 2),   # its IPv4 rule
            ("127.0.0.4", 1023, "group.byname", 2),    # libwrap's IPv4 pattern
            ("127.0.0.1", 1023, "secret.byname", 8),   # YP_SECURE on its port
            ("127.0.0.1", 1024, "secret.byname", 2)]:
        f = fetch(env, "127.0.0.1", mapname, port=port, local=local, src=src)
        eq(f.status, want, "%s from %s port %s: %r" % (mapname, local, src, f))
    # An IPv6 caller on the same socket meets the IPv6 rule.
    eq(fetch(env, "::1", "passwd.byname", port=port, reserved=True).status, 2, "::1 on the same socket")
    env.syslog.settle()
    refused = [m for m in env.syslog.messages(h.LOG_DAEMON | h.LOG_WARNING) if m.startswith("refused")]
    want = [r"127\.0\.0\.2:1023", r"127\.0\.0\.4:1023", r"127\.0\.0\.1:1024", r"\[::1\]:\d+"]
    check(len(refused) == len(want) and all(
        re.match("refused connect from %s to procedure ypproc_domain\n$" % w, m)
        for w, m in zip(want, refused)), "refusals logged dotted: %r" % refused)
    d.signal(signal.SIGTERM)
    eq(d.wait(), 0, "exit")
    eq(netids(), [], "unregistered")

    # An IPv6-only socket takes no IPv4 caller and is registered for udp6 alone.
    d, port = launch6(env, socket.SOCK_DGRAM, v6only=True)
    wait_netids(["udp6"])
    eq(fetch(env, "::1", "group.byname", port=port, udp=True).status, 8, "udp6 on descriptor 0")
    d.signal(signal.SIGTERM)
    eq(d.wait(), 0, "exit")


# ---- without IPv6 ----------------------------------------------------------------

def set_ipv6(enabled):
    for conf in ("all", "default", "lo"):
        sh("sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=%d" % (conf, 0 if enabled else 1))


def ipv6_disabled():
    """IPv6 turned off in the namespace before the portmapper and the
    daemon start: the daemon starts and serves IPv4 over UDP and TCP; its
    IPv6 sockets exist as the portmapper's do, and serve once IPv6 is on
    again."""
    set_ipv6(False)
    env = h.Env()
    try:
        maps(env)
        check(not socket_can_reach("::1"), "::1 is gone")
        d = env.start()
        for udp in (False, True):
            eq(h.fetch(env, "dom", "passwd.byname", udp=udp).status, 8, "IPv4 without IPv6")
        check(h.null_call_ok(udp=True) and h.null_call_ok(udp=False), "rpcinfo -u/-t")
        wait_netids(ALL4)
        set_ipv6(True)
        deadline = time.time() + 10
        while not socket_can_reach("::1") and time.time() < deadline:
            time.sleep(0.05)
        for udp in (False, True):
            eq(fetch(env, "::1", "passwd.byname", udp=udp).status, 8, "::1 once IPv6 is back")
        check(d.alive(), "serving")
    finally:
        env.cleanup()


def ipv6_absent():
    """A kernel without IPv6 (socket() refuses AF_INET6, preloaded into the
    daemon alone): the daemon says so, registers udp and tcp only and
    serves IPv4."""
    env = h.Env()
    try:
        maps(env)
        asan = os.environ.get("ASAN_OPTIONS", "")
        # (A sanitizer's runtime would otherwise insist on coming first.)
        prefix = ["env", "LD_PRELOAD=" + os.environ["MAPFERRY_NO_IPV6"],
                  "ASAN_OPTIONS=" + ":".join(filter(None, [asan, "verify_asan_link_order=0"]))]
        d = env.start(prefix=prefix)
        env.syslog.wait_for(r"^mapferry: no IPv6 \(Address family not supported by protocol\): "
                            r"serving IPv4 only$", priority=h.LOG_DAEMON | h.LOG_NOTICE)
        wait_netids(["tcp", "udp"])
        for udp in (False, True):
            eq(h.fetch(env, "dom", "passwd.byname", udp=udp).status, 8, "IPv4 without IPv6")
        eq(fetch(env, "::1", "passwd.byname").rc, 1, "nothing on ::1")
        d.signal(signal.SIGTERM)
        eq(d.wait(), 0, "exit status")
        eq(netids(), [], "unregistered")
    finally:
        env.cleanup()


def socket_can_reach(addr):
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
        try:
            s.connect((addr, 9))
            return True
        except OSError:
            return False


CASES = {f.__name__: f for f in [rules, refusal_log, bad_rules, libwrap, registrations, v4_mapped,
                                 ipv6_disabled, ipv6_absent]}

if __name__ == "__main__":
    h.main(CASES)
