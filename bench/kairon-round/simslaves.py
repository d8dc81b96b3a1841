"""Many simulated slaves in one lab host: one UDP socket on ADDR:525 per
address, answering corrections as a slave's receive queue does, plus one
wildcard socket that hears the master's broadcasts.  (The host's own ICMP
responder answers the timestamp requests to all its addresses.)

    python3 simslaves.py MASTER_ADDR ADDR...

Commands on standard input, one answer line each:
    waitmaster         "master" once a MASTERUP has been heard
    enrol N            the next N hosts send SLAVEUP: "enrolled TOTAL"
    round              sends TEST, waits for the master's loop probe that ends
                       the round: "round MICROSECONDS CORRECTED_HOSTS"
"""
import selectors
import socket
import struct
import sys
import time

PORT = 525
ADJTIME, ACK, SETTIME, MASTERUP, SLAVEUP, QUIT, TRACEON, TRACEOFF, TEST, LOOP = 1, 2, 5, 6, 7, 13, 17, 18, 21, 24
ACKED = {ADJTIME, SETTIME, QUIT, TRACEON, TRACEOFF}
ENROL_BATCH = 20
ENROL_PAUSE = 0.02   # seconds between batches


def message(type, seq, name):
    return struct.pack("!BBH8s64s", type, 1, seq, b"", name.encode())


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
                s.sendto(message(SLAVEUP, 0, name), (master, PORT))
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
                    hosts[0][0].sendto(message(TEST, 0, hosts[0][1]), (master, PORT))
                continue
            sock = key.fileobj
            while True:
                try:
                    data, src = sock.recvfrom(128)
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
                        print("round %d %d" % (took * 1e6, len(corrected)), flush=True)
                    continue
                if type in ACKED:
                    sock.sendto(message(ACK, seq, key.data), src)
                    if type in (ADJTIME, SETTIME):
                        corrected.add(key.data)


if __name__ == "__main__":
    main()
