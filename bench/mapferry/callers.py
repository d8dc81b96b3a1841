#!/usr/bin/env python3
"""What stalled, flooding and vanishing callers cost a good one, run by hand
(see README.md):

    sudo python3 bench/mapferry/callers.py BUILD_DIR [--transfer-timeout N]

Runs in private namespaces (its own loopback and rpcbind) and prints one
line per figure: how long a good caller waits beside stalled callers, what
2,000 held connections cost in descriptors and memory, the daemon at a low
descriptor limit, callers that stop reading, signals during transfers, and
maps that change under a transfer.  Without --transfer-timeout the daemon's
own deadline applies (the callers-that-stop-reading figure then takes a
minute).
"""

import argparse
import os
import signal
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "mapferry", "tests"))

parser = argparse.ArgumentParser()
parser.add_argument("build")
parser.add_argument("--transfer-timeout", type=int)
opts = parser.parse_args()

BUILD = os.path.abspath(opts.build)
os.environ.setdefault("MAPFERRY", os.path.join(BUILD, "mapferry", "mapferry"))
os.environ.setdefault("MAPFERRY_FETCH", os.path.join(BUILD, "mapferry", "mapferry-fetch"))

import harness as h  # noqa: E402
import test_callers as t  # noqa: E402

MIB = 1024 * 1024


def say(what, value):
    print("   %-62s %s" % (what, value))
    sys.stdout.flush()


def good_fetch(env, udp=False, mapname="passwd.byname", **kw):
    f, took = t.timed(lambda: h.fetch(env, "dom", mapname, udp=udp, timeout=60, **kw))
    return "%.2f s (status %s)" % (took, f.status)


def daemon(env, *args, prefix=()):
    extra = ["--transfer-timeout", str(opts.transfer_timeout)] if opts.transfer_timeout else []
    return env.start(*(extra + list(args)), prefix=prefix)


def close_all(socks):
    for s in socks:
        s.close()


def stallers(env):
    print("\n1. a good caller beside stalled callers")
    d = daemon(env)
    req = t.record(t.fetch_request("passwd.byname"))
    kinds = {"2 bytes": req[:2], "half a request": req[:len(req) // 2],
             "a short fragment": struct.pack(">I", 16) + b"x" * 8, "connect only": b""}
    for n in (1, 5, 50):
        for kind, data in kinds.items():
            socks = [h.tcp_connect() for _ in range(n)]
            for s in socks:
                s.sendall(data)
            time.sleep(0.2)
            say("%2d caller(s) sending %s: TCP fetch" % (n, kind), good_fetch(env))
            say("%2d caller(s) sending %s: UDP fetch" % (n, kind), good_fetch(env, udp=True))
            close_all(socks)
    trickler = t.Trickler()
    time.sleep(0.5)
    say("one byte every 2 s: TCP fetch", good_fetch(env))
    trickler.close()
    s = t.staller("half request")
    time.sleep(0.2)
    d.signal(signal.SIGTERM)
    _, took = t.timed(lambda: d.wait(timeout=60))
    say("SIGTERM with one staller: daemon gone after", "%.2f s" % took)
    s.close()


def flood(env):
    print("\n2. 2,000 connections held open")
    t.raise_own_fd_limit(8192)
    d = daemon(env)
    h.fetch(env, "dom", "passwd.byname")
    fds, rss = t.settled_fd_count(d.pid), t.rss_kib(d.pid)
    socks = t.open_many(2000, h.daemon_port("tcp"))
    time.sleep(1.0)
    say("UDP fetch", good_fetch(env, udp=True))
    say("TCP fetch", good_fetch(env))
    say("daemon descriptors / memory before", "%d / %d KiB" % (fds, rss))
    say("daemon descriptors / memory while held", "%d / %d KiB" % (t.fd_count(d.pid), t.rss_kib(d.pid)))
    close_all(socks)
    t.wait_until(lambda: t.fd_count(d.pid) <= fds, "descriptors back", timeout=60)
    time.sleep(0.5)
    close_wait = sum(1 for line in open("/proc/net/tcp").readlines()[1:] if line.split()[3] == "08")
    say("after the flood: descriptors / memory / CLOSE_WAIT",
        "%d / %d KiB / %d" % (t.fd_count(d.pid), t.rss_kib(d.pid), close_wait))
    d.stop()


def limit(env, nofile):
    print("\n3. descriptor limit %d, 2,000 connections held" % nofile)
    t.raise_own_fd_limit(8192)
    d = daemon(env, prefix=["prlimit", "--nofile=%d:%d" % (nofile, nofile)])
    socks = t.open_many(2000, h.daemon_port("tcp"))
    time.sleep(1.0)
    say("TCP fetch", good_fetch(env))
    say("UDP fetch", good_fetch(env, udp=True))
    say("UDP fetch of a YP_SECURE map from port 40000", good_fetch(env, udp=True, mapname="secret.byname",
                                                                 src=40000))
    before = t.cpu_seconds(d.pid)
    time.sleep(5)
    say("daemon CPU time in 5 s", "%.2f s" % (t.cpu_seconds(d.pid) - before))
    close_all(socks)
    d.stop()


def stopped_readers(env):
    print("\n4. 21 callers that stop reading a 64 MiB map")
    d = daemon(env)
    socks = [t.stalled_reader("big.byname") for _ in range(20)]
    t.wait_until(lambda: len(d.children()) == 20, "20 children")
    child = d.children()[0]
    say("descriptors of a transfer child", str(sorted(
        os.readlink("/proc/%d/fd/%s" % (child, fd)).split("[")[0] for fd in os.listdir("/proc/%d/fd" % child))))
    started = time.time()
    socks.append(t.stalled_reader("big.byname"))
    time.sleep(0.3)
    reply, took = t.timed(lambda: h.udp_call(h.call_message(5, 0), timeout=60))
    say("UDP null call while the daemon writes the stalled 21st itself",
        "%.3f s%s" % (took, "" if reply else " (no answer)"))
    reply, took = t.timed(lambda: h.tcp_call(h.call_message(6, 0), timeout=60))
    say("TCP null call likewise", "%.3f s%s" % (took, "" if reply else " (no answer)"))
    t.wait_until(lambda: all(t.reset_seen(s) for s in socks), "the stalled transfers cut off", timeout=600)
    say("all 21 cut off after", "%.1f s" % (time.time() - started))
    t.wait_until(lambda: not d.children(), "children", timeout=600)
    say("children gone after", "%.1f s" % (time.time() - started))
    close_all(socks)
    d.stop()


def signals_and_restart(env):
    print("\n5. signals during transfers, and a restart beside a lingering child")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    d = daemon(env, "-p", str(port))
    socks = [t.stalled_reader("sixteen.byname", small_buffer=False) for _ in range(5)]
    t.wait_until(lambda: len(d.children()) == 5, "five children")
    for pid in [d.pid] + d.children():
        os.kill(pid, signal.SIGHUP)
    done = sum(1 for s in socks if t.read_transfer(s)[1] == 8)
    say("transfers completed after SIGHUP to every process", "%d of 5" % done)
    close_all(socks)
    s = t.stalled_reader("big.byname")
    t.wait_until(lambda: len(d.children()) == 1, "a child")
    d.signal(signal.SIGTERM)
    d.wait()
    r = h.run([h.DAEMON, "-d", env.db, "-p", str(port)], stdin=subprocess.DEVNULL)
    try:
        h.wait_registered()
        say("restart on the same port while the old child sends", "registered (status %d)" % r.returncode)
    except AssertionError:
        say("restart on the same port while the old child sends", "not registered")
    s.close()


def changing_maps(env):
    print("\n6. maps that change under a transfer")
    d = daemon(env)
    path = os.path.join(env.db, "dom", "sixteen.byname")
    data = open(path, "rb").read()
    s = t.stalled_reader("sixteen.byname", small_buffer=False)
    t.wait_until(lambda: len(d.children()) == 1, "a child")
    time.sleep(0.2)
    os.truncate(path, 5 * MIB)
    got, status = t.read_transfer(s)
    say("map truncated to 5 MiB during a 16.8 MB transfer",
        "status %s, %.1f MB sent" % (status, len(got or b"") / 1e6))
    s.close()
    env.plain_file("sixteen.byname", data)
    secret = os.path.join(env.db, "dom", "passwd.byname")
    env.gdbm_map("passwd.byname.tmp", [("root", "x")], secure=True)
    os.rename(secret + ".tmp", secret)
    d.signal(signal.SIGHUP)
    time.sleep(0.2)
    say("rebuilt with YP_SECURE, renamed in, SIGHUP: caller on port 40001",
        "status %s" % h.fetch(env, "dom", "passwd.byname", src=40001).status)
    for label, args in (("NUL inside the domain (dom\\0../x)", h.request_args("passwd.byname", "dom\0../x", "passwd.byname")),
                        ("1 KB name", h.request_args("m" * 1024, "dom", "m")),
                        ("64 KB name", h.request_args("m" * 65536, "dom", "m"))):
        r = h.tcp_call(h.call_message(9, 1, args))
        say(label, h.parse_reply(r)[1] if r else "connection closed")
    d.stop()


def main():
    h.enter_namespaces()
    env = h.Env()
    try:
        env.gdbm_map("passwd.byname", [("root", "x")], block_size=512)
        env.gdbm_map("secret.byname", [("k", "v")], secure=True, block_size=512)
        with open(os.path.join(env.domain(), "big.byname"), "wb") as f:
            f.truncate(64 * MIB)
        env.plain_file("sixteen.byname", os.urandom(16_800_000))
        for step in (stallers, flood, lambda e: limit(e, 64), lambda e: limit(e, 1024), stopped_readers,
                     signals_and_restart, changing_maps):
            step(env)
    finally:
        env.cleanup()


if __name__ == "__main__":
    main()
