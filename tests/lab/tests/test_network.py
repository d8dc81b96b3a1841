"""What a lab host looks like from inside: its name, files, interfaces."""

import os
import unittest

from lab import Lab


class Hosts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        cls.n1 = cls.lab.network("10.83.0.0/24", name="office")
        cls.n2 = cls.lab.network("10.84.1.0/24")
        cls.a = cls.lab.host("alpha", cls.n1)
        cls.b = cls.lab.host("beta", cls.n1, cls.n2, services="")
        cls.c = cls.lab.host("gamma", cls.n2)
        cls.ptp = cls.lab.ptp(cls.a, cls.c)
        cls.lab.build()

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def sh(self, host, script):
        r = host.run(["sh", "-c", script], guard=False, clock=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_every_host_knows_every_address_of_every_host(self):
        late = self.lab.host("late", self.n2)
        for h in (self.a, late):
            hosts = self.sh(h, "cat /etc/hosts")
            for other in (self.a, self.b, self.c, late):
                for addr in other.addrs:
                    self.assertIn("%s\t%s\n" % (addr, other.name), hosts, h.name)
        self.assertEqual(self.sh(self.a, "getent ahostsv4 beta | awk '{print $1}' | sort -u").split(),
                         sorted(self.b.addrs))

    def test_names_services_and_networks(self):
        self.assertEqual(self.sh(self.b, "hostname"), "beta\n")
        self.assertEqual(self.sh(self.a, "getent services kairon/udp").split(), ["kairon", "525/udp"])
        self.assertEqual(self.sh(self.b, "wc -c < /etc/services").strip(), "0")
        self.assertEqual(self.sh(self.a, "getent networks office net1").split(),
                         ["office", "10.83.0.0", "net1", "10.84.1.0"])

    def test_syslog_and_the_trace_file_are_read_from_outside(self):
        for text in ("one", "two"):
            self.sh(self.c, 'logger -p daemon.err -t kairon "measure: %s did not respond"' % text)
        self.assertEqual(self.c.wait_syslog(r"^measure: \w+ did not respond$", count=2),
                         "measure: two did not respond")
        record = self.c.syslog_records()[-1]
        self.assertEqual((record.facility, record.severity, record.ident), (3, "err", "kairon"))
        self.assertEqual(self.c.trace(), "")
        self.sh(self.c, 'printf "Tracing started\n" > /var/log/kairon.log')
        self.assertTrue(self.c.wait_trace(r"^Tracing started$", timeout=2))
        self.assertEqual(self.a.trace(), "", "each host has its own /var/log")

    def test_each_host_has_an_empty_var_lib_of_its_own(self):
        self.assertEqual(self.sh(self.c, "ls -A /var/lib"), "")
        self.sh(self.c, "mkdir /var/lib/kairon && echo 1.5 > /var/lib/kairon/rate")
        with open(self.c.var_lib("kairon", "rate")) as f:
            self.assertEqual(f.read(), "1.5\n")
        self.assertEqual(self.sh(self.a, "ls -A /var/lib"), "")
        machine = "/var/lib/kairon/rate"
        if os.path.exists(machine):
            with open(machine) as f:
                self.assertNotEqual(f.read(), "1.5\n", "the machine's /var/lib was written")

    def test_broadcast_and_point_to_point_interfaces(self):
        out = self.sh(self.b, "ip -o -4 addr show")
        self.assertIn("inet %s/24 brd 10.83.0.255 " % self.b.addr_on(self.n1), out)
        self.assertIn("inet %s/24 brd 10.84.1.255 " % self.b.addr_on(self.n2), out)
        link = self.sh(self.a, "ip -o link show ptp0")
        self.assertIn("POINTOPOINT", link)
        self.assertIn("inet %s peer %s/32" % self.ptp, self.sh(self.a, "ip -o -4 addr show ptp0"))
        peer = self.lab.peer(self.c, port=525)
        talker = self.lab.peer(self.a)
        try:
            seq = talker.send("TEST", self.ptp[1])
            got = peer.recv("TEST", seq=seq, timeout=5)
            self.assertEqual(got.src, self.ptp[0])
        finally:
            peer.close()
            talker.close()


if __name__ == "__main__":
    unittest.main()
