"""Many simulated slaves in one lab host: one UDP socket on ADDR:525 per
address, answering corrections as a slave's receive queue does, plus one
wildcard socket that hears the master's broadcasts.  (The host's own ICMP
responder answers the timestamp requests to all its addresses.)

    python3 simslaves.py MASTER_ADDR ADDR...

With SIMSLAVES_KEY=ID:HEXSECRET in the environment every datagram they send
carries the trailer of a keyed host (signed with that key), as a daemon
started with -K sends it, and they answer the master's signed TIMEREQ as a
keyed slave does: a signed TIMEREPLY with the kernel's receive stamp of the
request and the time from it to the reply's sending.  (They do not check
the request's MAC: what the master sees on the wire is the same.)

Commands on standard input, one answer line each:
    waitmaster         "master" once a MASTERUP has been heard
    enrol N            the next N hosts send SLAVEUP: "enrolled TOTAL"
    round              sends TEST, waits for the master's loop probe that ends
                       the round: "round MICROSECONDS CORRECTED_HOSTS
                       INSIDE_MICROSECONDS EXCHANGE_REPLIES"

With SIMSLAVES_TAP=1, INSIDE is the part of the round that the master's datagrams spent in this
lab host, waiting for their answers: from each request's arrival on the
host's interface to its answer's departure (ICMP replies of the host's
responder, ACKs and TIMEREPLYs of the simulated hosts alike), as a packet
socket sees them with the kernel's time stamps.  What is left of the round
is the master's own time and the wire's.  Without it, INSIDE is 0 and the
host has no tap (which costs the kernel a copy of every datagram).
"""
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
ACKED = {ADJTIME, SETTIME, QUIT, TRACEON, TRACEOFF}
ENROL_BATCH = 20
ENROL_PAUSE = 0.02   # seconds between batches


# Linux's socket option and control message of receive stamps in ns
# (SO_TIMESTAMPNS, SCM_TIMESTAMPNS) and the buffer size that root may force,
# which the socket module does not name.
SO_TIMESTAMPNS = 35
SO_RCVBUFFORCE = 33
ETH_P_ALL, ETH_P_IP = 0x0003, 0x0800
PACKET_OUTGOING = 4
TAP_BUFFER = 32 << 20    # a round over 1000 hosts passes about 5000 datagrams
STAMP_SPACE = socket.CMSG_SPACE(16)
MESSAGE_LEN = 76
SIGNED_LEN = MESSAGE_LEN + 52
EXCHANGE_NAMELEN = 56    # the reply's name; its turnaround follows

KEY = os.environ.get("SIMSLAVES_KEY")
if KEY is not None:
    KEY_ID, SECRET = int(KEY.split(":")[0]), bytes.fromhex(KEY.split(":")[1])
_guard = [int(time.time()) << 32]


def message(type, seq, name):
    return struct.pack("!BBH8s64s", type, 1, seq, b"", name.encode())


def signed(msg, src, dst):
    """msg with a keyed host's trailer: key id, guard, destination, HMAC-SHA256
    over message, trailer and the sender's address and port."""
    if KEY is None:
        return msg
    _guard[0] += 1
    head = b"\x6b\x61\x01\x00" + struct.pack(">IQ", KEY_ID, _guard[0]) + socket.inet_aton(dst)
    sender = socket.inet_aton(src) + struct.pack(">H", PORT)
    return msg + head + hmac.digest(SECRET, msg + head + sender, "sha256")


def receive_stamp(ancillary):
    """The kernel's receive stamp in ns (the lab's clock library has put it
    on the host's virtual clock); the time of day without one."""
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= 16:
            sec, nsec = struct.unpack("@qq", data[:16])
            return sec * 1000000000 + nsec
    return time.time_ns()


def time_reply(seq, name, t2, src, dst):
    """A keyed slave's TIMEREPLY: the request's seq, its receive stamp t2 in
    (s, ns), the name, and the ns from t2 to the sending, taken last before
    signing, as a slave does."""
    turnaround = min(max(time.time_ns() - t2, 0), 0xffffffff)
    name_field = name.encode().ljust(EXCHANGE_NAMELEN, b"\0") + struct.pack(">I", turnaround)
    msg = struct.pack("!BBHii64s", TIMEREPLY, 1, seq, t2 // 1000000000, t2 % 1000000000,
                      name_field)
    return signed(msg, src, dst)


class Tap:
    """The host's IP datagrams on its interface, both ways, with their
    kernel time stamps: how long the requests to the simulated addresses
    stayed here before their answers left."""

    def __init__(self, addrs, ifname="eth0"):
        self.addrs = {socket.inet_aton(a) for a in addrs}
        # Only a tap of every protocol sees the datagrams that leave.
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
        self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, TAP_BUFFER)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.bind((ifname, ETH_P_ALL))
        self.sock.setblocking(False)

    def packets(self):
        """(stamp ns, outgoing, source, destination) of what came since the
        last call."""
        while True:
            try:
                data, ancillary, _, where = self.sock.recvmsg(20, STAMP_SPACE)
            except BlockingIOError:
                return
            if where[1] == ETH_P_IP and len(data) >= 20:
                yield receive_stamp(ancillary), where[2] == PACKET_OUTGOING, data[12:16], data[16:20]

    def inside_ns(self):
        """The time requests to the simulated addresses waited here for their
        answers since the last call; one request is open per address at a
        time, as the master asks one host after the other."""
        asked = {}
        total = 0
        for stamp, outgoing, src, dst in self.packets():
            if not outgoing and dst in self.addrs:
                asked[dst] = stamp
            elif outgoing and src in asked:
                total += stamp - asked.pop(src)
        return total


def main():
    master = sys.argv[1]
    addrs = sys.argv[2:]
    sel = selectors.DefaultSelector()
    hosts = []
    for i, a in enumerate(addrs):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if KEY is not None:
            s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)  # the exchange's t2
        s.bind((a, PORT))
        s.setblocking(False)
        name = "s%04d" % i
        hosts.append((s, name, a))
        sel.register(s, selectors.EVENT_READ, (name, a))
    wild = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    wild.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    wild.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    wild.bind(("", PORT))
    wild.setblocking(False)
    sel.register(wild, selectors.EVENT_READ, None)
    sel.register(sys.stdin, selectors.EVENT_READ, "stdin")
    tap = Tap(addrs) if os.environ.get("SIMSLAVES_TAP") == "1" else None

    enrolled = 0
    to_enrol = []        # hosts still to send SLAVEUP, a few per pass
    corrected = set()
    master_seen = False
    waiting_master = False
    round_start = None
    replies = 0          # TIMEREPLYs sent in this round
    print("ready", flush=True)
    while True:
        if to_enrol:
            # Slaves answer a MASTERUP at random moments; a burst of hundreds
            # would only overflow the master's socket buffer.
            for s, name, addr in to_enrol[:ENROL_BATCH]:
                s.sendto(signed(message(SLAVEUP, 0, name), addr, master), (master, PORT))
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
                    replies = 0
                    if tap:
                        tap.inside_ns()  # what came before the round
                    round_start = time.monotonic()
                    s0, name0, addr0 = hosts[0]
                    s0.sendto(signed(message(TEST, 0, name0), addr0, master), (master, PORT))
                continue
            sock = key.fileobj
            while True:
                try:
                    if KEY is None or key.data is None:
                        data, src = sock.recvfrom(SIGNED_LEN)
                    else:
                        data, ancillary, _, src = sock.recvmsg(SIGNED_LEN, STAMP_SPACE)
                except BlockingIOError:
                    break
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
                        print("round %d %d %d %d" % (took * 1e6, len(corrected),
                                                     tap.inside_ns() // 1000 if tap else 0, replies),
                              flush=True)
                    continue
                name, addr = key.data
                if type in ACKED:
                    sock.sendto(signed(message(ACK, seq, name), addr, src[0]), src)
                    if type in (ADJTIME, SETTIME):
                        corrected.add(name)
                elif type == TIMEREQ and KEY is not None and len(data) == SIGNED_LEN:
                    t2 = receive_stamp(ancillary)
                    sock.sendto(time_reply(seq, name, t2, addr, src[0]), src)
                    replies += 1


if __name__ == "__main__":
    main()
