"""Runs inside a lab host for the scale benchmark.

    probe.py test [ADDR]       sends one TSP TEST to ADDR (default the local
                               daemon) and prints the monotonic time of the
                               send in nanoseconds

The monotonic clock is the machine's, shared by every namespace, so the
driver can compare these times with its own.
"""

import socket
import struct
import sys
import time

PORT = 525
TSP_TEST = 21
NAME = b"benchprobe"


def tsp(type_, seq):
    return struct.pack("!BBH8s64s", type_, 1, seq, b"", NAME)


def test(addr):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    t = time.monotonic_ns()
    s.sendto(tsp(TSP_TEST, 1), (addr, PORT))
    print(t)


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "test":
        test(sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
