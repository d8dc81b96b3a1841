"""Runs inside a lab host for the scale benchmark.

    probe.py test [ADDR]       sends one TSP TEST to ADDR (default the local
                               daemon) and prints the monotonic time of the
                               send in nanoseconds
    probe.py limit ADDR ...    for each ADDR: one bare ICMP timestamp round
                               trip and one bare UDP request and answer (a TSP
                               ACCEPT, which a slave acknowledges and otherwise
                               ignores); prints "ADDR ICMP_US UDP_US" per host

The monotonic clock is the machine's, shared by every namespace, so the
driver can compare these times with its own.
"""

import os
import select
import socket
import struct
import sys
import time

PORT = 525
TSP_ACCEPT, TSP_ACK, TSP_TEST = 9, 2, 21
NAME = b"benchprobe"


def tsp(type_, seq):
    return struct.pack("!BBH8s64s", type_, 1, seq, b"", NAME)


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def ms_since_midnight():
    t = time.time()
    return int(t % 86400 * 1000)


def await_reply(sock, start, timeout, accept):
    """Microseconds from start until a datagram that accept() takes, or None."""
    deadline = start + int(timeout * 1e9)
    while True:
        left = (deadline - time.monotonic_ns()) / 1e9
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            return None
        data, src = sock.recvfrom(1024)
        if accept(data, src[0]):
            return (time.monotonic_ns() - start) // 1000


def icmp_rtt(sock, addr, ident, seq, timeout=1.0):
    """One 40-byte timestamp request, as the master sends it."""
    body = struct.pack("!BBHHHIII20s", 13, 0, 0, ident, seq, ms_since_midnight(), 0, 0, b"")
    packet = body[:2] + struct.pack("!H", checksum(body)) + body[4:]

    def accept(data, src):
        hl = (data[0] & 0xf) * 4
        if src != addr or len(data) < hl + 20:
            return False
        typ, _, _, rid, rseq = struct.unpack_from("!BBHHH", data, hl)
        return typ == 14 and rid == ident and rseq == seq

    start = time.monotonic_ns()
    sock.sendto(packet, (addr, 0))
    return await_reply(sock, start, timeout, accept)


def udp_rtt(sock, addr, seq, timeout=1.0):
    def accept(data, src):
        return src == addr and len(data) >= 4 and struct.unpack_from("!BBH", data) == (TSP_ACK, 1, seq)

    start = time.monotonic_ns()
    sock.sendto(tsp(TSP_ACCEPT, seq), (addr, PORT))
    return await_reply(sock, start, timeout, accept)


def limit(addrs):
    icmp = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ident = os.getpid() & 0xffff
    for i, addr in enumerate(addrs):
        a = icmp_rtt(icmp, addr, ident, i & 0xffff)
        u = udp_rtt(udp, addr, (i + 1) & 0xffff)
        print(addr, -1 if a is None else a, -1 if u is None else u, flush=True)


def test(addr):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    t = time.monotonic_ns()
    s.sendto(tsp(TSP_TEST, 1), (addr, PORT))
    print(t)


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "test":
        test(sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1")
    elif len(sys.argv) >= 2 and sys.argv[1] == "limit":
        limit(sys.argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
