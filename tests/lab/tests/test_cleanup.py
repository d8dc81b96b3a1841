"""A lab leaves nothing behind: no namespace, interface, mount or process,
whether it ends normally, by SIGTERM, or is killed outright."""

import fcntl
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

from lab import Lab, wait_for

BUILD_A_LAB = textwrap.dedent("""
    import json, sys, time
    from lab import Lab
    with Lab() as lab:
        net = lab.network("10.80.0.0/24")
        a, b = lab.host("alpha", net), lab.host("beta", net, lab.network("10.81.0.0/24"))
        lab.ptp(a, b)
        d = a.start_kairon("-M", kairon=sys.argv[1])
        pids = [p.pid for p in lab._procs] + [d.pid]
        print(json.dumps({"dir": lab.dir, "pids": pids}), flush=True)
        time.sleep(600)
""")


# NS_GET_ID, _IOR(0xb7, 0xd, __u64): a namespace's 64-bit id, which the
# kernel never hands out twice (unlike the inode numbers that /proc shows).
NS_GET_ID = 0x8008B70D


def namespace_id(path):
    """A namespace's lasting id where the kernel gives one, else its /proc name."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return os.readlink(path)
    try:
        buf = bytearray(8)
        fcntl.ioctl(fd, NS_GET_ID, buf)
        return (path.rsplit("/", 1)[1], struct.unpack("=Q", buf)[0])
    except OSError:
        return os.readlink(path)
    finally:
        os.close(fd)


def lasting_ids():
    return isinstance(namespace_id("/proc/self/ns/net"), tuple)


def namespaces(pid):
    found = set()
    for kind in ("net", "mnt", "uts"):
        try:
            found.add(namespace_id("/proc/%d/ns/%s" % (pid, kind)))
        except OSError:
            pass
    return found


def start_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(") ", 1)[1].split()[19])


def now_ticks():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0]) * os.sysconf("SC_CLK_TCK")


def namespaces_in_use(started_before):
    """Namespaces held by processes. Without lasting ids, only processes that
    started before a moment count: the kernel reuses the numbers of freed
    namespaces for new ones, as other tests make; even so a process that
    started earlier and made a namespace later can match a freed number."""
    every = lasting_ids()
    found = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if every or start_ticks(int(entry)) <= started_before:
                    found |= namespaces(int(entry))
            except (OSError, IndexError):
                pass
    return found


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


def machine_links():
    """The machine's interfaces with names a lab gives (other tests running
    beside this one may make interfaces of their own)."""
    out = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True, check=True).stdout
    names = {line.split(":")[1].strip().split("@")[0] for line in out.splitlines()}
    return {n for n in names if re.fullmatch(r"br\d+|v\d+n\d+|ptp\d+|eth\d+", n)}


class Cleanup(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="lab-cleanup-")
        self.fake_kairon = os.path.join(self.scratch, "kairon")
        with open(self.fake_kairon, "w") as f:
            f.write("#!/bin/sh\necho \"args: $*\"\nexec sleep 600\n")
        os.chmod(self.fake_kairon, 0o755)
        self.links_before = machine_links()

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def own_namespaces(self, pids):
        mine = namespaces(os.getpid())
        return set().union(*(namespaces(p) for p in pids)) - mine

    def assert_nothing_left(self, lab_dir, pids, ns, ended, dir_too=True):
        wait_for(lambda: not any(alive(p) for p in pids), 10, what="the lab's processes to end")
        self.assertEqual(ns & namespaces_in_use(ended), set())
        with open("/proc/self/mountinfo") as f:
            self.assertNotIn(lab_dir, f.read())
        self.assertEqual(machine_links() - self.links_before, set())
        if dir_too:
            self.assertFalse(os.path.exists(lab_dir))

    def test_a_lab_ends_with_its_with_block(self):
        with Lab() as lab:
            net = lab.network("10.82.0.0/24")
            a, b = lab.host("alpha", net), lab.host("beta", net)
            lab.ptp(a, b)
            d = a.start_kairon("-M", "-t", kairon=self.fake_kairon)
            # A daemon that detaches is out of the lab's sight, yet in its host.
            a.run(["sh", "-c", "setsid sleep 600 >/dev/null 2>&1 < /dev/null &"], check=True)
            wait_for(lambda: d.output(), 5, what="the daemon's output")
            self.assertEqual(d.output(), "args: -d -M -t\n")
            pids = [p.pid for p in lab._procs] + [d.pid]
            ns = self.own_namespaces(pids)
            self.assertEqual(len(ns), 1 + 2 * 3, "a switch and two hosts")
            lab_dir = lab.dir
            ended = now_ticks()
        self.assert_nothing_left(lab_dir, pids, ns, ended)

    def run_lab_process(self):
        proc = subprocess.Popen([sys.executable, "-c", BUILD_A_LAB, self.fake_kairon],
                                stdout=subprocess.PIPE, text=True)
        info = json.loads(proc.stdout.readline())
        proc.stdout.close()
        return proc, info, self.own_namespaces(info["pids"])

    def test_sigterm_cleans_up(self):
        proc, info, ns = self.run_lab_process()
        ended = now_ticks()
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(20), 128 + signal.SIGTERM)
        self.assert_nothing_left(info["dir"], info["pids"], ns, ended)

    def test_repeated_signals_do_not_cut_the_clean_up_short(self):
        # timeout(1) signals its child, then its whole process group.
        proc, info, ns = self.run_lab_process()
        ended = now_ticks()
        while proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            time.sleep(0.005)
        self.assertIn(proc.returncode, (128 + signal.SIGTERM, -signal.SIGTERM))
        self.assert_nothing_left(info["dir"], info["pids"], ns, ended)

    def test_a_killed_lab_leaves_only_its_directory(self):
        proc, info, ns = self.run_lab_process()
        ended = now_ticks()
        proc.kill()
        proc.wait(10)
        self.assert_nothing_left(info["dir"], info["pids"], ns, ended, dir_too=False)
        shutil.rmtree(info["dir"])


if __name__ == "__main__":
    unittest.main()
