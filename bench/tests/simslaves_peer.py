"""A master's side of bench/kairon-round's simulated hosts, run inside a
lab host: starts kairon_simslaves with one host, drives it through its
commands and checks every datagram it sends, byte for byte, against the
message and trailer layout of kairon.8, signed here with Python's own HMAC.

    python3 simslaves_peer.py TOOL MASTER_ADDR HOST_ADDR BROADCAST

SIMSLAVES_KEY (ID:HEXSECRET), when set, is passed on.  Prints "ok" at the
end; any mismatch ends it with an assertion's message.
"""
import hmac
import os
import select
import socket
import struct
import subprocess
import sys
import time

PORT = 525
ADJTIME, ACK, SLAVEUP, TEST, LOOP, TIMEREQ, TIMEREPLY = 1, 2, 7, 21, 24, 25, 26
NAME = "s0000"

tool, master, addr, broadcast = sys.argv[1:5]
KEY = os.environ.get("SIMSLAVES_KEY")
if KEY:
    KEY_ID, SECRET = int(KEY.split(":")[0]), bytes.fromhex(KEY.split(":")[1])


def message(type, seq, name=NAME, time=b""):
    return struct.pack("!BBH8s64s", type, 1, seq, time, name.encode())


def signed(msg, guard, src, dst):
    if not KEY:
        return msg
    head = b"\x6b\x61\x01\x00" + struct.pack(">IQ", KEY_ID, guard) + socket.inet_aton(dst)
    sender = socket.inet_aton(src) + struct.pack(">H", PORT)
    return msg + head + hmac.digest(SECRET, msg + head + sender, "sha256")


def guard_of(data):
    return struct.unpack(">Q", data[84:92])[0] if KEY else 0


sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
sock.bind((master, PORT))
sock.settimeout(5)
sim = subprocess.Popen([tool, master, addr], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                       text=True, bufsize=1)


def expect(line):
    ready, _, _ = select.select([sim.stdout], [], [], 5)
    assert ready, "no answer %r from the simulated hosts" % line
    got = sim.stdout.readline().split()
    assert got[:len(line.split())] == line.split(), "expected %r, got %r" % (line, got)
    return got


def ask(line):
    sim.stdin.write(line + "\n")
    sim.stdin.flush()


def receive():
    data, src = sock.recvfrom(4096)
    assert src == (addr, PORT), src
    assert len(data) == (128 if KEY else 76), len(data)
    return data


expect("ready")
ask("enrol 1")
expect("enrolled 1")
slaveup = receive()
guard = guard_of(slaveup)
assert slaveup == signed(message(SLAVEUP, 0), guard, addr, master), slaveup.hex()
# The epoch is the time of day at the start, as a daemon's restart takes one.
assert not KEY or abs((guard >> 32) - time.time()) < 60, guard

ask("round")
test = receive()
assert test == signed(message(TEST, 0), guard + 1, addr, master), test.hex()
sock.sendto(signed(message(ADJTIME, 0x1234, "m"), 99, master, addr), (addr, PORT))
ack = receive()
assert ack == signed(message(ACK, 0x1234), guard + 2, addr, master), ack.hex()

sock.sendto(signed(message(TIMEREQ, 0x4321, "m"), 100, master, addr), (addr, PORT))
if KEY:
    reply = receive()
    got = time.time_ns()
    t2 = struct.unpack(">ii", reply[4:12])
    turnaround = struct.unpack(">I", reply[68:72])[0]
    body = struct.pack("!BBHii56sI4s", TIMEREPLY, 1, 0x4321, t2[0], t2[1], NAME.encode(),
                       turnaround, b"")
    assert reply == signed(body, guard + 3, addr, master), reply.hex()
    stamp = t2[0] * 10**9 + t2[1]
    assert 0 <= t2[1] < 10**9 and 0 < got - stamp < 5 * 10**9, (t2, got)
    assert turnaround < got - stamp, (turnaround, got - stamp)
sock.sendto(message(LOOP, 0, "m"), (broadcast, PORT))
# Microseconds, hosts corrected, the tap's microseconds (no tap), replies.
_, took, corrected, inside, replies = expect("round")
assert int(took) > 0 and (corrected, inside, replies) == ("1", "0", "1" if KEY else "0"), \
    (took, corrected, inside, replies)
ask("waitmaster")
sock.sendto(message(6, 0, "m"), (broadcast, PORT))  # MASTERUP
expect("master")
sim.stdin.close()
assert sim.wait(5) == 0
print("ok")
