"""icmpprobe ADDR [COUNT] [WAIT_S]: sends ICMP timestamp requests from inside a
lab host and prints each reply as 'reply from=A len=N seq=S orig=O recv=R xmit=X
now=T' (milliseconds since midnight UT; now = the local clock at arrival).
Written from RFC 792 alone, as an independent client of the lab's responders."""

import os
import select
import socket
import struct
import sys
import time


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xffff)
    s += s >> 16
    return ~s & 0xffff


def stamp_now():
    t = time.time()
    return int(t % 86400 * 1000)


def request(ident, seq, orig, padding=20):
    body = struct.pack("!BBHHHIII", 13, 0, 0, ident, seq, orig, 0, 0) + b"\0" * padding
    return body[:2] + struct.pack("!H", checksum(body)) + body[4:]


def probe(addr, count=1, wait=1.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    ident = os.getpid() & 0xffff
    replies = []
    for seq in range(count):
        s.sendto(request(ident, seq, stamp_now()), (addr, 0))
    deadline = time.monotonic() + wait
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([s], [], [], left)[0]:
            break
        data, (src, _) = s.recvfrom(1024)
        now = stamp_now()
        hl = (data[0] & 15) * 4
        icmp = data[hl:]
        if len(icmp) < 20 or icmp[0] != 14:
            continue
        _, _, _, rid, rseq, orig, recv, xmit = struct.unpack("!BBHHHIII", icmp[:20])
        if rid != ident:
            continue
        replies.append(dict(src=src, len=len(icmp), seq=rseq, orig=orig, recv=recv, xmit=xmit,
                            now=now, ok=checksum(icmp) == 0))
    s.close()
    return replies


if __name__ == "__main__":
    addr = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    wait = float(sys.argv[3]) if len(sys.argv) > 3 else 1.0
    for r in probe(addr, count, wait):
        print("reply " + " ".join("%s=%s" % kv for kv in r.items()))
