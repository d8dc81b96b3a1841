"""Keyed hosts in the lab: key files, datagrams signed as a keyed host signs
them (written here from the trailer's documented layout, with Python's own
HMAC), and an attacker's tools run inside a host: a tap that copies the UDP
datagrams a host receives, and a sender that forges any source address and
port.

Run as a program inside a host (h.run / h.popen):
  keyedlab.py tap SRC_ADDR SECONDS     prints 'DST HEX' for each datagram from SRC_ADDR:525
  keyedlab.py spoof SRC:PORT DST:PORT HEX [COUNT]   sends the bytes from SRC:PORT
  keyedlab.py race MASTER SECONDS HEX...   in a slave: for each exchange request
      from MASTER:525, sends each HEX (a type 26 reply, its seq replaced)
      from this host's :525 for that seq and the next 40, so that some
      arrive before the real replies to those; a HEX led by '=' is sent
      unchanged (a captured reply, replayed)
  keyedlab.py icmprace MASTER SECONDS AHEAD_MS   in a slave: answers each ICMP
      timestamp request from MASTER at once with a reply of its id, seq and
      originate whose receive and transmit stamps are the originate plus
      AHEAD_MS (a clock that far ahead of the master's, or behind); prints
      'raced SEQ' for each
"""
import hashlib
import hmac
import os
import socket
import struct
import sys
import time

TRAILER_MAGIC = b"\x6b\x61"
SIGNED_LEN = 76 + 52
TYPES = ["ANY", "ADJTIME", "ACK", "MASTERREQ", "MASTERACK", "SETTIME", "MASTERUP", "SLAVEUP",
         "ELECTION", "ACCEPT", "REFUSE", "CONFLICT", "RESOLVE", "QUIT", "DATE", "DATEREQ",
         "DATEACK", "TRACEON", "TRACEOFF", "MSITE", "MSITEREQ", "TEST", "SETDATE", "SETDATEREQ",
         "LOOP"]

KEY1 = (1, bytes.fromhex("00112233445566778899aabbccddeeff"))
KEY2 = (2, bytes.fromhex("f0e1d2c3b4a5968778695a4b3c2d1e0f0123456789abcdef"))
KEY9 = (9, bytes.fromhex("99999999999999999999999999999999"))


def keyfile_text(*keys):
    return "# kairon keys\n" + "".join("%d %s\n" % (i, s.hex()) for i, s in keys)


def write_keyfile(path, *keys, mode=0o600, text=None):
    with open(path, "w") as f:
        f.write(text if text is not None else keyfile_text(*keys))
    os.chmod(path, mode)
    return path


def message(type, seq=0, name="", sec=0, usec=0, version=1):
    t = TYPES.index(type) if isinstance(type, str) else type
    body = struct.pack(">BBHii", t, version, seq, sec, usec)
    return body + name.encode()[:63].ljust(64, b"\0")


_guard = [int(time.time()) << 32]


def next_guard():
    _guard[0] += 1
    return _guard[0]


def sign(msg, key, src, dst, guard=None):
    """msg: 76 bytes; key: (id, secret); src: (addr, port) as the receiver sees
    it; dst: the address it is sent to."""
    kid, secret = key
    guard = next_guard() if guard is None else guard
    head = TRAILER_MAGIC + b"\x01\x00" + struct.pack(">IQ", kid, guard) + socket.inet_aton(dst)
    src_bytes = socket.inet_aton(src[0]) + struct.pack(">H", src[1])
    mac = hmac.new(secret, msg + head + src_bytes, hashlib.sha256).digest()
    return msg + head + mac


def trailer(datagram):
    """(key id, guard, destination) of a signed datagram."""
    kid, guard = struct.unpack(">IQ", datagram[80:92])
    return kid, guard, socket.inet_ntoa(datagram[92:96])


def _datagrams_from(src, seconds, ready):
    """Yields (destination, payload) of each UDP datagram this host receives
    from src:525 for the next seconds; prints ready once it listens."""
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
    s.settimeout(0.1)
    end = time.monotonic() + seconds
    print(ready, flush=True)
    while time.monotonic() < end:
        try:
            pkt = s.recv(4096)
        except socket.timeout:
            continue
        ihl = (pkt[0] & 15) * 4
        sport = struct.unpack(">H", pkt[ihl:ihl + 2])[0]
        if socket.inet_ntoa(pkt[12:16]) == src and sport == 525:
            yield socket.inet_ntoa(pkt[16:20]), pkt[ihl + 8:]


def _tap(src, seconds):
    for dst, body in _datagrams_from(src, seconds, "tapping"):
        print(dst, body.hex(), flush=True)


def _checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xffff)
    s += s >> 16
    return ~s & 0xffff


def _spoof(src, dst, payload, count):
    sa, sp = src.split(":")
    da, dp = dst.split(":")
    udp_len = 8 + len(payload)
    pseudo = socket.inet_aton(sa) + socket.inet_aton(da) + struct.pack(">BBH", 0, 17, udp_len)
    udp = struct.pack(">HHHH", int(sp), int(dp), udp_len, 0) + payload
    udp = udp[:6] + struct.pack(">H", _checksum(pseudo + udp) or 0xffff) + udp[8:]
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + udp_len, 0, 0, 64, 17, 0,
                     socket.inet_aton(sa), socket.inet_aton(da))
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    for _ in range(count):
        s.sendto(ip + udp, (da, 0))


def _race(master, seconds, payloads):
    for me, body in _datagrams_from(master, seconds, "racing"):
        if not body or body[0] != 25:
            continue
        seq = struct.unpack(">H", body[2:4])[0]
        # This trial's seq (a race with the real reply) and the next 40:
        # the trials to come and the next exchanges' (10 seqs each), so
        # that some wait at the master before their request is sent.
        for ahead in range(0, 41):
            for p in payloads:
                if not p.startswith("="):
                    p = bytes.fromhex(p)
                    p = p[:2] + struct.pack(">H", (seq + ahead) & 0xffff) + p[4:]
                else:
                    p = bytes.fromhex(p[1:])
                _spoof("%s:525" % me, "%s:525" % master, p, 1)
        print("raced", seq, flush=True)


REPLY_MARK = 0x4b4c   # the lab's responders' mark, which its filter lets out
DAY_MS = 86400000


def timestamp_reply(request, ahead_ms):
    """The ICMP reply to a timestamp request (its ICMP part), stamped ahead_ms
    after its originate (milliseconds since midnight UT, RFC 792)."""
    ident, seq, orig = struct.unpack(">HHI", request[4:12])
    stamp = (orig + ahead_ms) % DAY_MS
    body = struct.pack(">BBHHHIII", 14, 0, 0, ident, seq, orig, stamp, stamp)
    return body[:2] + struct.pack(">H", _checksum(body)) + body[4:]


def _icmprace(master, seconds, ahead_ms):
    # A forgery counts only when the master reads it within 8 ms of its
    # request: on a loaded machine the racer runs before others, if it may.
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
    except OSError:
        pass
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_MARK, REPLY_MARK)
    s.settimeout(0.1)
    end = time.monotonic() + seconds
    print("racing", flush=True)
    while time.monotonic() < end:
        try:
            pkt, (src, _) = s.recvfrom(4096)
        except socket.timeout:
            continue
        icmp = pkt[(pkt[0] & 15) * 4:]
        if src != master or len(icmp) < 20 or icmp[0] != 13:
            continue
        s.sendto(timestamp_reply(icmp, ahead_ms), (master, 0))
        print("raced", struct.unpack(">H", icmp[6:8])[0], flush=True)


def icmprace(host, master, seconds, ahead_ms):
    """Starts an ICMP racer in host (see _icmprace); returns the Popen."""
    import subprocess
    p = host.popen([sys.executable, os.path.abspath(__file__), "icmprace", master, str(seconds),
                    str(int(ahead_ms))], stdout=subprocess.PIPE, text=True)
    host.lab._procs.append(p)
    assert p.stdout.readline().strip() == "racing"
    return p


def race(host, master, seconds, payloads):
    """Starts a racer in host (see _race); returns the Popen."""
    import subprocess
    p = host.popen([sys.executable, os.path.abspath(__file__), "race", master, str(seconds)] +
                   [b if isinstance(b, str) else b.hex() for b in payloads], stdout=subprocess.PIPE, text=True)
    host.lab._procs.append(p)
    assert p.stdout.readline().strip() == "racing"
    return p


def tap(host, src, seconds):
    """Starts a tap in host; returns the Popen (its stdout has 'DST HEX' lines)."""
    import subprocess
    p = host.popen([sys.executable, os.path.abspath(__file__), "tap", src, str(seconds)],
                   stdout=subprocess.PIPE, text=True)
    host.lab._procs.append(p)
    assert p.stdout.readline().strip() == "tapping"
    return p


def spoof(host, src, dst, payload, count=1):
    """Sends payload from src ('ADDR:PORT') to dst ('ADDR:PORT') from inside host."""
    r = host.run([sys.executable, os.path.abspath(__file__), "spoof", src, dst, payload.hex(),
                  str(count)], timeout=60)
    if r.returncode != 0:
        raise AssertionError("spoof failed: %s" % r.stderr)


if __name__ == "__main__":
    if sys.argv[1] == "tap":
        _tap(sys.argv[2], float(sys.argv[3]))
    elif sys.argv[1] == "race":
        _race(sys.argv[2], float(sys.argv[3]), sys.argv[4:])
    elif sys.argv[1] == "icmprace":
        _icmprace(sys.argv[2], float(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == "spoof":
        _spoof(sys.argv[2], sys.argv[3], bytes.fromhex(sys.argv[4]),
               int(sys.argv[5]) if len(sys.argv) > 5 else 1)
