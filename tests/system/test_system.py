#!/usr/bin/env python3
"""The project's packages on a booted Debian machine, as its administrator
uses them: test_system.py CASE.  The cases share one machine (machine.py),
made by root and boot, removed by teardown; see CMakeLists.txt for their
order."""
import glob
import os
import re
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine as m  # noqa: E402

DEBS = os.environ.get("DEBS_DIR", "")
VCLOCK = os.environ.get("VCLOCK_LIB", "")
PROG = "600100069"
UNITS = ("kairon.service", "mapferry.service", "mapferry-inet.socket", "mapferry-inet.service")
CAP_NET_BIND_SERVICE = 10
CAP_NET_RAW = 13


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def eq(got, want, what):
    if got != want:
        raise AssertionError("%s: got %r, want %r" % (what, got, want))


def wait_for(pred, what, seconds=30, step=0.1):
    deadline = time.monotonic() + seconds
    while True:
        got = pred()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %d s" % (what, seconds))
        time.sleep(step)


def show(unit, *props):
    r = m.run(["systemctl", "show", unit, "-p", ",".join(props)])
    return dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)


def status(pid):
    """The fields of /proc/PID/status inside the machine."""
    r = m.run(["cat", "/proc/%s/status" % pid])
    return dict(line.split(":\t", 1) for line in r.stdout.splitlines() if ":\t" in line)


def uid_of(user):
    return m.run(["id", "-u", user]).stdout.strip()


def registrations():
    """The portmapper's entries for the program: (protocol, port) pairs."""
    out = m.run(["rpcinfo", "-p", "127.0.0.1"]).stdout
    return sorted((w[2], int(w[3])) for w in (line.split() for line in out.splitlines()) if w[:1] == [PROG])


def answers(proto):
    """Whether the program answers its null procedure over PROTO, at the
    port the portmapper gives."""
    cmd = ["rpcinfo", "-" + proto[0], "127.0.0.1", PROG, "1"]
    r = m.run(cmd, check=False, timeout=30)
    return r.returncode == 0 and "ready and waiting" in r.stdout


# A null call of the program over TCP to a given port, written from the RPC
# message format: run with this machine's python in the machine's network.
NULL_CALL = r"""
import socket, struct, sys
call = struct.pack(">10I", 0x7e55e1, 0, 2, %s, 1, 0, 0, 0, 0, 0)
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(struct.pack(">I", 0x80000000 | len(call)) + call)
reply = b""
while len(reply) < 28:
    chunk = s.recv(28 - len(reply))
    if not chunk:
        break
    reply += chunk
# Last fragment of 24 bytes: our xid, a reply, accepted, null verifier, success.
sys.exit(0 if reply == struct.pack(">7I", 0x80000018, 0x7e55e1, 1, 0, 0, 0, 0) else 1)
""" % PROG


def null_call_tcp(port):
    try:
        m.net(["python3", "-c", NULL_CALL, str(port)])
        return True
    except AssertionError as e:
        m.log("null call to port %d: %s", port, e)
        return False


def journal(unit):
    return m.run(["journalctl", "-u", unit, "--no-pager", "-o", "cat"]).stdout


def in_journal(unit, text):
    """Waits for TEXT in the unit's journal, which journald writes on its
    own time."""
    wait_for(lambda: text in journal(unit), "%r in the journal of %s" % (text, unit), 20, 0.2)


def processes(name):
    """PIDs of the machine's processes whose command is NAME."""
    r = m.sh("for f in /proc/[0-9]*/comm; do read -r c <$f 2>/dev/null && "
             "[ \"$c\" = %s ] && echo ${f%%/comm}; done; true" % name)
    return [p.split("/")[2] for p in r.stdout.split()]


def systemctl(*args, check=True):
    return m.run(["systemctl"] + list(args), check=check, timeout=90)


# ---- the machine ------------------------------------------------------------------------

def root():
    # What an interrupted run left: its machine, cgroup and root.
    m.teardown()
    m.build_root()


def boot():
    try:
        m.boot()
    except m.Skip as e:
        st = m.load()
        st["skip"] = str(e)
        m.save(st)
        raise
    eq(m.run(["cat", "/proc/1/comm"]).stdout.strip(), "systemd", "process 1")
    bnd = int(status(1)["CapBnd"], 16)
    check(not bnd & (1 << 25), "CAP_SYS_TIME in the machine's bounding set: %x" % bnd)
    shell = int(status("self")["CapBnd"], 16)
    eq(shell, bnd, "a command's bounding set")


def teardown():
    m.teardown()


# ---- the packages -----------------------------------------------------------------------

def install():
    debs = []
    for name in ("kairon", "mapferry", "whereat"):
        found = glob.glob(os.path.join(DEBS, "%s_*.deb" % name))
        eq(len(found), 1, "%s package in %s (did packages.build pass?)" % (name, DEBS))
        debs.append(found[0])
    dest = m.root_path("/root/debs")
    os.makedirs(dest, exist_ok=True)
    for d in debs:
        shutil.copy(d, dest)
    services_before = m.run(["cat", "/etc/services"]).stdout
    check(not re.search(r"^kairon\s", services_before, re.M), "a kairon entry before installing")
    # The machine has no network and no package lists: everything comes
    # from the directory and the root.
    r = m.run(["apt-get", "install", "-y"]
              + ["/root/debs/" + os.path.basename(d) for d in debs], check=False, timeout=90)
    check(r.returncode == 0, "apt-get install: %d\n%s%s\n(a dependency missing from the root? "
          "see INCLUDE in machine.py)" % (r.returncode, r.stdout, r.stderr))
    # Nothing started, nothing enabled.
    for unit in UNITS:
        eq(systemctl("is-active", unit, check=False).stdout.strip(), "inactive", unit + " after install")
    for unit in ("kairon.service", "mapferry.service", "mapferry-inet.socket"):
        eq(systemctl("is-enabled", unit, check=False).stdout.strip(), "disabled", unit + " enabled?")
    for name in ("kairon", "mapferry"):
        eq(processes(name), [], "%s processes after install" % name)
    eq(registrations(), [], "registrations after install")
    # What the packages set up for the units.
    for user in ("_kairon", "_mapferry"):
        check(uid_of(user), "no user " + user)
    check(re.search(r"^kairon\s+525/udp", m.run(["cat", "/etc/services"]).stdout, re.M),
          "no kairon entry in /etc/services")
    eq(m.run(["stat", "-c", "%U %a", "/var/log/kairon.log", "/var/lib/kairon"]).stdout.split("\n")[:2],
       ["_kairon 644", "_kairon 755"], "kairon's trace file and state directory")
    eq(m.run(["stat", "-c", "%F %U", "/var/yp"]).stdout.strip(), "directory root", "/var/yp")


def purge():
    r = m.run(["apt-get", "purge", "-y", "kairon", "mapferry", "whereat"], check=False, timeout=90)
    check(r.returncode == 0, "apt-get purge: %s%s" % (r.stdout, r.stderr))
    left = m.run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev} ${Package}\n"]).stdout
    for name in ("kairon", "mapferry", "whereat"):
        check(not re.search(r"^\S+ %s$" % name, left, re.M), "%s still known to dpkg" % name)
    check(not re.search(r"^kairon\s", m.run(["cat", "/etc/services"]).stdout, re.M),
          "the kairon entry outlived the purge")
    for path in ("/var/log/kairon.log", "/var/lib/kairon", "/etc/default/kairon", "/etc/mapkeeper.conf",
                 "/lib/systemd/system/kairon.service", "/lib/systemd/system/mapferry.service"):
        check(m.run(["test", "-e", path], check=False).returncode != 0, path + " outlived the purge")
    # As README.Debian says: the users stay, and so do /var/yp and its maps.
    for user in ("_kairon", "_mapferry"):
        check(uid_of(user), user + " removed")
    check(m.run(["test", "-d", "/var/yp"], check=False).returncode == 0, "/var/yp removed")
    for name in ("kairon", "mapferry"):
        eq(processes(name), [], "%s processes after purge" % name)
    eq(registrations(), [], "registrations after purge")
    for unit in UNITS:
        eq(systemctl("is-active", unit, check=False).stdout.strip(), "inactive", unit + " after purge")


# ---- kairon -----------------------------------------------------------------------------

DROPIN = "/etc/systemd/system/kairon.service.d/clock.conf"


def kairon_network():
    """A broadcast network for the daemon: the machine has loopback only."""
    r = m.run(["cat", "/sys/class/net/tsl0/operstate"], check=False)
    if r.returncode != 0:
        m.net(["ip", "link", "add", "tsl0", "type", "veth", "peer", "name", "tsl1"])
        m.net(["ip", "addr", "add", "192.0.2.1/24", "brd", "+", "dev", "tsl0"])
        m.net(["ip", "link", "set", "tsl1", "up"])
        m.net(["ip", "link", "set", "tsl0", "up"])


def set_clock_stub(deny=False):
    """For the test only: the daemon's clock calls reach a virtual clock,
    which with DENY refuses them as the kernel refuses a process without
    CAP_SYS_TIME (the machine's bounding set lacks it as well)."""
    os.makedirs(m.root_path("/usr/local/lib/tessel"), exist_ok=True)
    shutil.copy(VCLOCK, m.root_path("/usr/local/lib/tessel/libvclock.so"))
    env = "LD_PRELOAD=/usr/local/lib/tessel/libvclock.so" + (" VCLOCK_DENY=1" if deny else "")
    m.write(DROPIN, "[Service]\nEnvironment=%s\n" % env)
    systemctl("daemon-reload")


def kairon():
    kairon_network()
    set_clock_stub()
    m.write("/etc/default/kairon", 'KAIRON_OPTS="-M"\n')
    systemctl("reset-failed", "kairon.service", check=False)
    systemctl("enable", "--now", "kairon.service")
    try:
        eq(systemctl("is-enabled", "kairon.service").stdout.strip(), "enabled", "enabled")
        p = show("kairon.service", "ActiveState", "MainPID")
        eq(p["ActiveState"], "active", "kairon.service")
        pid = p["MainPID"]
        # A simple unit is active once forked, before the daemon runs.
        st = wait_for(lambda: (lambda st: st["Name"].strip() == "kairon" and st)(status(pid)),
                      "the main process runs kairon")
        uid = uid_of("_kairon")
        eq(st["Uid"].split(), [uid] * 4, "user ids")
        want = (1 << CAP_NET_BIND_SERVICE) | (1 << CAP_NET_RAW)
        for field in ("CapEff", "CapPrm", "CapBnd"):
            eq(int(st[field], 16), want, field)
        host = m.HOSTNAME
        wait_for(lambda: m.run(["kaironctl", "msite"], check=False).stdout
                 == "%s: master is %s\n" % (host, host), "kaironctl msite: master is itself", 60)
        # The trace, asked for with the operators' client.
        m.run(["kaironctl", "trace", "on"])
        wait_for(lambda: int(m.run(["stat", "-c", "%s", "/var/log/kairon.log"]).stdout) > 0,
                 "a trace in /var/log/kairon.log")
        m.run(["kaironctl", "trace", "off"])
        eq(show("kairon.service", "MainPID")["MainPID"], pid, "the same daemon all along")
    finally:
        systemctl("disable", "--now", "kairon.service")
    p = show("kairon.service", "ActiveState", "Result")
    eq((p["ActiveState"], p["Result"]), ("inactive", "success"), "after stop")
    eq(processes("kairon"), [], "kairon processes after stop")


def kairon_no_clock():
    """Refused the clock, the daemon cannot run: one failed start, no
    restarts."""
    kairon_network()
    set_clock_stub(deny=True)
    systemctl("reset-failed", "kairon.service", check=False)
    systemctl("start", "kairon.service", check=False)
    try:
        wait_for(lambda: show("kairon.service", "ActiveState")["ActiveState"] == "failed",
                 "kairon.service failed")
        p = show("kairon.service", "SubState", "Result", "ExecMainStatus", "NRestarts")
        eq(p, {"SubState": "failed", "Result": "exit-code", "ExecMainStatus": "1", "NRestarts": "0"},
           "the failed start")
        in_journal("kairon.service",
                   "kairon: cannot adjust the clock: Operation not permitted (needs CAP_SYS_TIME)")
    finally:
        systemctl("stop", "kairon.service", check=False)
        systemctl("reset-failed", "kairon.service", check=False)


# ---- mapferry ---------------------------------------------------------------------------

def mapferry_pid_ok(pid):
    st = status(pid)
    eq(st["Name"].strip(), "mapferry", "main process")
    eq(st["Uid"].split()[1], uid_of("_mapferry"), "its user")


def mapferry_cycles():
    """20 starts and stops of mapferry.service: each serves, systemd knows
    its daemon, and a stop ends it with SIGTERM and no registration left."""
    systemctl("enable", "--now", "mapferry.service")
    try:
        eq(systemctl("is-enabled", "mapferry.service").stdout.strip(), "enabled", "enabled")
        for cycle in range(20):
            what = "cycle %d: " % cycle
            if cycle > 0:
                # systemd refuses a sixth start within 10 s: its own limit,
                # not the daemon's.
                systemctl("reset-failed", "mapferry.service")
                systemctl("start", "mapferry.service")
            p = show("mapferry.service", "ActiveState", "SubState", "MainPID")
            eq((p["ActiveState"], p["SubState"]), ("active", "running"), what + "state")
            pid = p["MainPID"]
            check(pid != "0", what + "systemd knows no main process")
            mapferry_pid_ok(pid)
            eq(processes("mapferry"), [pid], what + "the daemon is the main process")
            eq([proto for proto, _ in registrations()], ["tcp", "udp"], what + "registrations")
            check(answers("udp"), what + "no answer over UDP")
            check(answers("tcp"), what + "no answer over TCP")
            if cycle == 0:
                systemctl("reload", "mapferry.service")
                check(answers("udp"), what + "no answer after a reload")
                eq(show("mapferry.service", "MainPID")["MainPID"], pid, "the same daemon after a reload")
            systemctl("stop", "mapferry.service")
            p = show("mapferry.service", "ActiveState", "Result", "ExecMainCode", "ExecMainStatus")
            # Ended by its SIGTERM handler: exited with 0, not killed (code 2).
            eq(p, {"ActiveState": "inactive", "Result": "success", "ExecMainCode": "1",
                   "ExecMainStatus": "0"}, what + "after stop")
            eq(registrations(), [], what + "registrations after stop")
            eq(processes("mapferry"), [], what + "processes after stop")
    finally:
        systemctl("disable", "--now", "mapferry.service")
    check("SIGKILL" not in journal("mapferry.service"), "a stop needed SIGKILL")


def settle_failed(unit):
    """Stops the restarts a failed start schedules and forgets the failure."""
    systemctl("stop", unit, check=False)
    systemctl("reset-failed", unit, check=False)


def mapferry_failures():
    """Starts that cannot work fail `systemctl start`."""
    # No database directory.
    m.run(["rmdir", "/var/yp"])
    try:
        r = systemctl("start", "mapferry.service", check=False)
        check(r.returncode != 0, "start without /var/yp succeeded")
        in_journal("mapferry.service", "mapferry: chdir: No such file or directory")
        settle_failed("mapferry.service")
        # From a shell, the command fails too rather than a detached process.
        eq(m.run(["/usr/sbin/mapferry"], check=False).returncode, 1, "mapferry without /var/yp")
    finally:
        settle_failed("mapferry.service")
        # The package's tmpfiles entry makes it again, as at boot.
        m.run(["systemd-tmpfiles", "--create", "mapferry.conf"])
    eq(m.run(["stat", "-c", "%F", "/var/yp"]).stdout.strip(), "directory", "/var/yp made again")
    # A bad option.
    dropin = "/run/systemd/system/mapferry.service.d/bad.conf"
    m.write(dropin, "[Service]\nExecStart=\nExecStart=/usr/sbin/mapferry --foreground --no-such-option\n")
    systemctl("daemon-reload")
    try:
        r = systemctl("start", "mapferry.service", check=False)
        check(r.returncode != 0, "start with a bad option succeeded")
        in_journal("mapferry.service", "usage: mapferry [--debug] [-d path] [-p port]")
    finally:
        settle_failed("mapferry.service")
        m.remove(dropin)
        systemctl("daemon-reload")
    eq(registrations(), [], "registrations after the failed starts")
    eq(processes("mapferry"), [], "processes after the failed starts")


def mapferry_socket():
    """mapferry-inet.socket starts the daemon on the first call."""
    systemctl("enable", "--now", "mapferry-inet.socket")
    try:
        eq(systemctl("is-active", "mapferry-inet.socket").stdout.strip(), "active", "the socket")
        eq(systemctl("is-active", "mapferry-inet.service", check=False).stdout.strip(), "inactive",
           "the service before the first call")
        eq(registrations(), [], "registrations before the first call")
        check(null_call_tcp(836), "no answer on port 836")
        p = show("mapferry-inet.service", "ActiveState", "MainPID")
        eq(p["ActiveState"], "active", "the service after the first call")
        mapferry_pid_ok(p["MainPID"])
        eq(registrations(), [("tcp", 836)], "the daemon's registration")
        check(answers("tcp"), "no answer through the portmapper")
    finally:
        systemctl("disable", "--now", "mapferry-inet.socket")
        systemctl("stop", "mapferry-inet.service")
    eq(registrations(), [], "registrations after stop")
    eq(processes("mapferry"), [], "processes after stop")


def diagnose(name):
    """What the machine says about the units when a check fails."""
    if name in ("root", "teardown"):
        return
    try:
        m.log(systemctl("--no-pager", "status", *UNITS, check=False).stdout[-3000:])
        m.log(m.run(["journalctl", "--no-pager", "-o", "short-monotonic", "-n", "60"] +
                    ["-u%s" % u for u in UNITS], check=False).stdout)
    except Exception as e:  # the machine itself may be what failed
        m.log("no diagnostics from the machine: %s", e)


CASES = {f.__name__: f for f in [root, boot, teardown, install, purge, kairon, kairon_no_clock,
                                 mapferry_cycles, mapferry_failures, mapferry_socket]}

if __name__ == "__main__":
    name = sys.argv[1]
    if name not in ("root", "boot", "teardown"):
        m.skip_if_skipped()
    started = time.monotonic()
    try:
        CASES[name]()
    except m.Skip as e:
        m.log("SKIP: %s", e)
        sys.exit(m.SKIP)
    except Exception:
        diagnose(name)
        raise
    m.log("PASS %s (%.1f s)", name, time.monotonic() - started)
