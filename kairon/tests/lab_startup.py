"""kairon's start-up through the real binary: every failure with its text and
exit status, and which interfaces -n and -i select."""
import os
import re
import signal
import subprocess
import tempfile
import unittest

import lab
from lab import Lab

KAIRON = lab.kairon_path()
ISOLATE = os.path.join(os.path.dirname(os.path.abspath(lab.__file__)), "isolate")
USAGE = "kairon: [-dtMR] [-i net|-n net] [-F host1 host2 ...]\n"
NOUSE = "kairon: no network usable\n"


def isolated(args, options=()):
    """Runs kairon -d args as a host of its own with only a loopback interface."""
    return subprocess.run([ISOLATE, *options, KAIRON, "-d", *args], capture_output=True,
                          text=True, timeout=30)


class Failures(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kairon-startup-")
        self.networks = os.path.join(self.dir, "networks")
        with open(self.networks, "w") as f:
            f.write("default 0.0.0.0\nlabnet 10.77.0.0\n")

    def tearDown(self):
        for name in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, name))
        os.rmdir(self.dir)

    def test_failure_table(self):
        nets = ["--networks", self.networks]
        cases = [
            (["-n", "a", "-i", "b"], [], "kairon: -i and -n make no sense together\n"),
            (["-i", "b", "-n", "a"], [], "kairon: -i and -n make no sense together\n"),
            (["-G", "g1", "-G", "g2"], [], "kairon: only one net group\n"),
            (["-P", "5"], [], USAGE),
            (["x"], [], USAGE),
            (["-t", "x", "-M"], [], USAGE),
            (["-q"], [], USAGE),
            (["-n"], [], USAGE),
            # -F takes the following words up to the next option.
            (["-F", "alpha", "beta", "-t"], [], "unknown host alpha\nunknown host beta\n" + NOUSE),
            (["-F", "alpha", "-t", "beta"], [], "unknown host alpha\n" + USAGE),
            ([], ["--services", "none"], "unknown service 'kairon/udp'\n"),
            (["-x"], ["--services", "none"], USAGE),
            ([], [], NOUSE),
            (["-n", "nosuchnet"], nets, "kairon: unknown net nosuchnet\n"),
            (["-n", "labnet", "-n", "nosuchnet"], nets, "kairon: unknown net nosuchnet\n"),
            (["-i", "0"], nets, "kairon: bad net 0\n"),
            (["-n", "default"], nets, "kairon: bad net default\n"),
            (["-n", "labnet"], nets, NOUSE),
            (["-n", "10.99.0.0"], nets,
             "kairon: warning: 10.99.0.0 unknown in /etc/networks\n" + NOUSE),
            # The interfaces are read before the filters say anything.
            (["-i", "labnet"], nets, NOUSE),
            ([], ["--hostname", "h" * 64], "gethostname: File name too long\n"),
        ]
        for args, options, expect in cases:
            with self.subTest(args=args, options=options):
                r = isolated(args, options)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith(expect), r.stderr)

    def test_bad_net_without_a_database_entry(self):
        with open(self.networks, "w") as f:
            f.write("labnet 10.77.0.0\n")
        r = isolated(["-n", "0.0.0.0"], ["--networks", self.networks])
        self.assertEqual((r.returncode, r.stderr[:len("kairon: bad net 0.0.0.0\n")]),
                         (1, "kairon: bad net 0.0.0.0\n"))


def net_block(trace):
    """The networks of the first net status block of a trace, in order."""
    block = trace.split("Net status:\n", 1)[1]
    return re.findall(r"^\t(\S+) +(\S+)$", block.split("\tnets=", 1)[0], re.M)


class Networks(unittest.TestCase):
    def test_selection_and_second_instance(self):
        with Lab() as l:
            net1 = l.network("10.61.0.0/24", name="lab61")
            net2 = l.network("10.62.0.0/24", name="lab62")
            h = l.host("multi", net1, net2)
            other = l.host("other", net2)
            l.ptp(h, other)   # multi 198.19.0.1, other 198.19.0.2
            peer_addr = "198.19.0.2"
            l.build()

            def first_block(*args):
                if os.path.exists(h.trace_path()):
                    os.unlink(h.trace_path())
                d = h.start_kairon("-t", *args)
                h.wait_trace(r"\tnets=", timeout=10)
                block = net_block(h.trace())
                d.kill()
                return [n for n, _ in block]

            self.assertEqual(first_block(), ["10.61.0.0", "10.62.0.0", peer_addr])
            self.assertEqual(first_block("-n", "10.62.0.0", "-n", peer_addr),
                             ["10.62.0.0", peer_addr])
            self.assertEqual(first_block("-n", "lab61"), ["10.61.0.0"])
            self.assertEqual(first_block("-i", "lab61", "-i", "10.62.0.0"), [peer_addr])

            # On the link the network is the peer's address, not one's own.
            r = h.run([KAIRON, "-d", "-n", "198.19.0.1"])
            self.assertEqual(r.returncode, 1)
            self.assertTrue(r.stderr.endswith(NOUSE), r.stderr)
            r = h.run([KAIRON, "-d", "-n", "10.63.0.0"])
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr, "kairon: warning: 10.63.0.0 unknown in /etc/networks\n"
                             + NOUSE)

            # A second daemon finds the port taken.
            d = h.start_kairon()
            l.wait(lambda: h.run(["sh", "-c", "cat /proc/net/udp"]).stdout.find(":020D ") >= 0,
                   timeout=10, what="port 525 bound")
            r = h.run([KAIRON, "-d"])
            self.assertEqual((r.returncode, r.stderr), (1, "kairon: time daemon already running\n"))
            self.assertTrue(d.running())

    def test_who_may_be_master(self):
        """-M, -F and -G make a host master-capable: alone on a network it
        becomes its master; without them it does not."""
        with Lab() as l:
            cases = {"plain": [], "capable": ["-M"], "trusting": ["-F", "someone", "-t"],
                     "grouped": ["-G", "group1"]}
            hosts = {}
            for i, (name, args) in enumerate(cases.items()):
                hosts[name] = l.host(name, l.network("10.7%d.0.0/24" % i))
            l.host("someone", l.network("10.79.0.0/24"))
            l.build()
            for name, args in cases.items():
                hosts[name].start_kairon(*(args if "-t" in args else args + ["-t"]))
            for name in cases:
                # The third block follows the search for masters.
                hosts[name].wait_trace(r"(Net status:\n(.*\n)*?\tnets=.*\n(.*\n)*?){3}", timeout=20)
            for name in cases:
                blocks = hosts[name].trace().split("Net status:\n")
                status = re.findall(r"^\t\S+ +(\S+)$", blocks[3].split("\tnets=")[0], re.M)
                self.assertEqual(status, ["NOMASTER" if name == "plain" else "MASTER"], name)
            self.assertEqual(hosts["trusting"].kairon.output(), "")


def processes_in(host):
    """Pids of the processes in host's network namespace, its anchor excepted."""
    ns = os.readlink("/proc/%d/ns/net" % host.pid)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == host.pid:
            continue
        try:
            if os.readlink("/proc/%s/ns/net" % entry) == ns:
                found.append(int(entry))
        except OSError:
            pass
    return found


class Detach(unittest.TestCase):
    def test_without_d_the_daemon_detaches(self):
        with Lab() as l:
            h = l.host("detacher", l.network("10.64.0.0/24"))
            l.build()
            before = set(processes_in(h))
            r = h.run([KAIRON, "-t"], timeout=10)
            mine = [p for p in processes_in(h) if p not in before and
                    os.readlink("/proc/%d/exe" % p) == os.path.realpath(KAIRON)]
            try:
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
                self.assertEqual(len(mine), 1, mine)
                pid = mine[0]
                self.assertEqual(os.readlink("/proc/%d/cwd" % pid), "/")
                for fd in (0, 1, 2):
                    self.assertEqual(os.readlink("/proc/%d/fd/%d" % (pid, fd)), "/dev/null")
                h.wait_trace(r"Tracing started", timeout=10)
            finally:
                for pid in mine:
                    os.kill(pid, signal.SIGKILL)


if __name__ == "__main__":
    unittest.main()
