"""Many simulated slaves in one lab host: one UDP socket on ADDR:525 per
address, answering corrections as a slave's receive queue does, plus one
wildcard socket that hears the master's broadcasts.  (The host's own ICMP
responder answers the timestamp requests to all its addresses.)

    python3 simslaves.py MASTER_ADDR ADDR...

With SIMSLAVES_KEY=ID:HEXSECRET in the environment every datagram they send
carries the trailer of a keyed host (signed with that key), as a daemon
started with -K sends it, and they answer the keyed master's timestamp
exchange (TIMEREQ) as a keyed slave does, with the time of day read after
the receive as their receive stamp.

Commands on standard input, one answer line each:
    waitmaster         "master" once a MASTERUP has been heard
    enrol N            the next N hosts send SLAVEUP: "enrolled TOTAL"
    round              sends TEST, waits for the master's loop probe that ends
                       the round: "round MICROSECONDS CORRECTED_HOSTS"
"""
import hashlib
import hmac
import os
import selectors
import socket
import struct
import sys
import time

PORT = 525
ADJTIME, ACK, SETTIME, MASTERUP, SLAVEUP, QUIT, TRACEON, TRACEOFF, TEST, LOOP = 1, 2, 5, 6, 7, 13, 17, 18, 21, 24
TIMEREQ, TIMEREPLY = 25, 26
EXCHANGE_NAMELEN = 56   # the reply's name field: the name, then the turnaround
ACKED = {ADJTIME, SETTIME, QUIT, TRACEON, TRACEOFF}
ENROL_BATCH = 20
ENROL_PAUSE = 0.02   # seconds between batches


KEY = os.environ.get("SIMSLAVES_KEY")
_guard = [int(time.time()) << 32]


def message(type, seq, name):
    return struct.pack("!BBH8s64s", type, 1, seq, b"", name.encode())


def timereply(seq, name, t2):
    """The reply to a TIMEREQ received at t2 (ns): t2 as seconds and ns, and
    the ns from t2 to now (taken last) after the name."""
    head = struct.pack("!BBHii", TIMEREPLY, 1, seq, t2 // 10**9, t2 % 10**9)
    field = name.encode().ljust(EXCHANGE_NAMELEN, b"\0")
    turnaround = min(time.time_ns() - t2, 0xffffffff)
    return head + field + struct.pack(">I", max(turnaround, 0)) + bytes(4)


def signed(msg, src, dst):
    """msg with a keyed host's trailer: key id, guard, destination, HMAC-SHA256
    over message, trailer and the sender's address and port."""
    if KEY is None:
        return msg
    kid, secret = KEY.split(":")
    _guard[0] += 1
    head = b"\x6b\x61\x01\x00" + struct.pack(">IQ", int(kid), _guard[0]) + socket.inet_aton(dst)
    sender = socket.inet_aton(src) + struct.pack(">H", PORT)
    return msg + head + hmac.new(bytes.fromhex(secret), msg + head + sender, hashlib.sha256).digest()


def main():
    master = sys.argv[1]
    addrs = sys.argv[2:]
    sel = selectors.DefaultSelector()
    hosts = []
    for i, a in enumerate(addrs):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((a, PORT))
        s.setblocking(False)
        name = "s%04d" % i
        hosts.append((s, name))
        sel.register(s, selectors.EVENT_READ, name)
    wild = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    wild.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    wild.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    wild.bind(("", PORT))
    wild.setblocking(False)
    sel.register(wild, selectors.EVENT_READ, None)
    sel.register(sys.stdin, selectors.EVENT_READ, "stdin")

    enrolled = 0
    to_enrol = []        # hosts still to send SLAVEUP, a few per pass
    corrected = set()
    master_seen = False
    waiting_master = False
    round_start = None
    print("ready", flush=True)
    while True:
        if to_enrol:
            # Slaves answer a MASTERUP at random moments; a burst of hundreds
            # would only overflow the master's socket buffer.
            for s, name in to_enrol[:ENROL_BATCH]:
                s.sendto(signed(message(SLAVEUP, 0, name), s.getsockname()[0], master),
                         (master, PORT))
            del to_enrol[:ENROL_BATCH]
            if not to_enrol:
                print("enrolled %d" % enrolled, flush=True)
        for key, _ in sel.select(ENROL_PAUSE if to_enrol else None):
            if key.data == "stdin":
                line = sys.stdin.readline()
                if not line:
                    return
                cmd = line.split()
                if cmd[0] == "waitmaster":
                    if master_seen:
                        print("master", flush=True)
                    else:
                        waiting_master = True
                elif cmd[0] == "enrol":
                    to_enrol = hosts[enrolled:enrolled + int(cmd[1])]
                    enrolled = min(len(hosts), enrolled + int(cmd[1]))
                elif cmd[0] == "round":
                    corrected = set()
                    round_start = time.monotonic()
                    s0, name0 = hosts[0]
                    s0.sendto(signed(message(TEST, 0, name0), s0.getsockname()[0], master),
                              (master, PORT))
                continue
            sock = key.fileobj
            while True:
                try:
                    data, src = sock.recvfrom(128)
                except BlockingIOError:
                    break
                received = time.time_ns()
                if len(data) < 4:
                    continue
                type, _, seq = struct.unpack("!BBH", data[:4])
                if key.data is None:
                    if type == MASTERUP and not master_seen:
                        master_seen = True
                        if waiting_master:
                            print("master", flush=True)
                    elif type == LOOP and round_start is not None and src[0] == master:
                        took = time.monotonic() - round_start
                        round_start = None
                        print("round %d %d" % (took * 1e6, len(corrected)), flush=True)
                    continue
                if type == TIMEREQ and KEY is not None:
                    reply = timereply(seq, key.data, received)
                    sock.sendto(signed(reply, sock.getsockname()[0], src[0]), src)
                    continue
                if type in ACKED:
                    sock.sendto(signed(message(ACK, seq, key.data), sock.getsockname()[0], src[0]),
                                src)
                    if type in (ADJTIME, SETTIME):
                        corrected.add(key.data)


if __name__ == "__main__":
    main()
