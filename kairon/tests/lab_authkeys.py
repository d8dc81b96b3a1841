"""Key files (-K): the faults that stop start-up, changing keys host by host
with SIGHUP, and networks of keyed and unkeyed daemons, with and without
-U."""
import os
import signal
import subprocess
import tempfile
import time
import unittest

import keyedlab as kl
import lab
from lab import Lab

KAIRON = lab.kairon_path()
ISOLATE = os.path.join(os.path.dirname(os.path.abspath(lab.__file__)), "isolate")
NOUSE = "kairon: no network usable\n"


class KeyFile(unittest.TestCase):
    def test_faults_stop_the_daemon_naming_file_and_line(self):
        d = tempfile.mkdtemp(prefix="kairon-keys-", dir=os.environ.get("LAB_TMPDIR"))
        good = kl.keyfile_text(kl.KEY1)
        short = "# keys\n1 %s\n2 0011\n" % kl.KEY1[1].hex()
        cases = [
            # (file text, mode, options, expected output); None: no file
            (good, 0o600, [], NOUSE),
            (kl.keyfile_text(kl.KEY1, kl.KEY2), 0o400, [], NOUSE),
            (good, 0o600, ["-U"], NOUSE),
            (good, 0o640, [], "kairon: {}: group or others may read or change it (chmod 600 it)\n"),
            (good, 0o604, [], "kairon: {}: group or others may read or change it (chmod 600 it)\n"),
            (None, 0, [], "kairon: {}: No such file or directory\n"),
            (short, 0o600, [], "kairon: {}:3: secret is shorter than 128 bits (32 hex digits)\n"),
            ("# nothing\n\n", 0o600, [], "kairon: {}: no key\n"),
            (good + good, 0o600, [], "kairon: {}:4: key 1 is listed twice\n"),
            ("1 %s x\n" % kl.KEY1[1].hex(), 0o600, [],
             "kairon: {}:1: more than a key id and a secret\n"),
        ]
        try:
            for i, (text, mode, options, expected) in enumerate(cases):
                path = os.path.join(d, "keys%d" % i)
                if text is not None:
                    kl.write_keyfile(path, text=text, mode=mode)
                with self.subTest(case=i, mode=oct(mode)):
                    r = subprocess.run([ISOLATE, KAIRON, "-d", "-K", path, *options],
                                       capture_output=True, text=True, timeout=30)
                    self.assertEqual(r.stderr, expected.format(path))
                    self.assertEqual(r.returncode, 1)
            r = subprocess.run([ISOLATE, KAIRON, "-d", "-U"], capture_output=True, text=True,
                               timeout=30)
            self.assertEqual((r.returncode, r.stderr), (1, "kairon: -U needs -K\n"))
        finally:
            for name in os.listdir(d):
                os.unlink(os.path.join(d, name))
            os.rmdir(d)


def signed_test(peer, host, to, key):
    """A TEST to `to`, signed with key from the peer's address; its seq."""
    seq = 3000 + len(peer.messages)
    msg = kl.message("TEST", seq=seq, name=host.name)
    peer.send(0, to, raw=kl.sign(msg, key, (host.addr, peer.port), to.addr).hex())
    return seq


def round_now(peer, host, master, key):
    seq = signed_test(peer, host, master, key)
    # (a TEST that came during an acknowledged send is traced as found)
    master.wait_trace(r"^readmsg: (?:found )?TEST 1 %d .*\n(.*\n)*?"
                      r"readmsg: (?:found )?LOOP 1 \d+ +#10 " % seq, timeout=30)


def start_network(l, hosts, master_args, slave_args, unkeyed=()):
    """hosts: master first; the ones in unkeyed run without the options (and
    are waited for only when the master takes unsigned messages)."""
    master, *slaves = hosts
    master.start_kairon("-M", "-t", *master_args)
    master.wait_syslog("This machine is master", timeout=40)
    for h in slaves:
        h.start_kairon("-t", *([] if h in unkeyed else slave_args))
    for h in slaves:
        if h not in unkeyed or "-U" in master_args:
            master.wait_trace(r"^readmsg: SLAVEUP 1 0 +\S+ +%s$" % h.name, timeout=30)


class Rotation(unittest.TestCase):
    def test_two_keys_then_the_old_one_removed(self):
        with Lab() as l:
            net = l.network("10.132.0.0/24")
            alpha, beta, op = l.hosts_on(net, {"alpha": 0, "beta": 0, "op": 0}, slew="instant")
            l.build()
            files = {h: os.path.join(l.dir, "keys-" + h.name) for h in (alpha, beta)}
            for f in files.values():
                kl.write_keyfile(f, kl.KEY1)
            alpha.start_kairon("-M", "-t", "-K", files[alpha])
            alpha.wait_syslog("This machine is master", timeout=40)
            beta.start_kairon("-t", "-K", files[beta])
            alpha.wait_trace(r"^readmsg: SLAVEUP 1 0 +\S+ +beta$", timeout=30)
            peer = l.peer(op)
            round_now(peer, op, alpha, kl.KEY1)

            def rekey(host, *keys, count=1):
                kl.write_keyfile(files[host], *keys)
                host.kairon.signal(signal.SIGHUP)
                host.wait_syslog(r"^reloaded %d keys? from .*, signing with key %d$"
                                 % (len(keys), keys[0][0]), count=count)

            def corrected(key):
                beta.set_offset_ms(alpha.offset_ms() + 200)
                round_now(peer, op, alpha, key)
                l.wait(lambda: l.spread_ms([alpha, beta]) < 20, 10, what="beta corrected")

            # 1: the new key beside the old one, everywhere.
            rekey(alpha, kl.KEY1, kl.KEY2)
            rekey(beta, kl.KEY1, kl.KEY2)
            # 2: the master signs with the new key, the slave still with the old.
            rekey(alpha, kl.KEY2, kl.KEY1, count=1)
            corrected(kl.KEY1)
            # 3: the old key removed everywhere; requests signed with it are refused.
            rekey(alpha, kl.KEY2, count=1)
            rekey(beta, kl.KEY2)
            corrected(kl.KEY2)
            seq = signed_test(peer, op, alpha, kl.KEY1)
            self.assertIsNotNone(peer.recv("REFUSE", seq=seq, timeout=5))
            alpha.wait_syslog(r"^rejected 1 datagram \(1 unknown key\); last: unknown key TEST "
                              r"from %s \(op\)$" % op.addr)
            # A faulty file on SIGHUP: the keys in use stay.
            kl.write_keyfile(files[alpha], kl.KEY1, mode=0o644)
            alpha.kairon.signal(signal.SIGHUP)
            alpha.wait_syslog(r"^keys not reloaded, keeping the old ones: %s: group or others"
                              % files[alpha])
            corrected(kl.KEY2)
            for h in (alpha, beta):
                self.assertTrue(h.kairon.running())
                self.assertNotIn("no reply to time correction from beta", h.syslog())


class Mixed(unittest.TestCase):
    def test_keyed_and_unkeyed_daemons(self):
        with Lab() as l:
            nets = [l.network("10.133.0.0/24"), l.network("10.134.0.0/24")]
            strict = l.hosts_on(nets[0], {"a1": 0, "b1": 0, "c1": 0, "o1": 0}, slew="instant")
            migrating = l.hosts_on(nets[1], {"a2": 0, "b2": 0, "c2": 0, "o2": 0},
                                   slew="instant")
            l.build()
            keys = kl.write_keyfile(os.path.join(l.dir, "keys"), kl.KEY1)
            # a: keyed master, b: keyed slave, c: a daemon without keys, o: an operator.
            start_network(l, strict[:3], ["-K", keys], ["-K", keys], unkeyed=[strict[2]])
            start_network(l, migrating[:3], ["-K", keys, "-U"], ["-K", keys, "-U"],
                          unkeyed=[migrating[2]])
            for a, b, c, o in (strict, migrating):
                b.set_offset_ms(300)
                c.set_offset_ms(-400)
                round_now(l.peer(o), o, a, kl.KEY1)
            a1, b1, c1, _ = strict
            a2, b2, c2, _ = migrating
            # Without -U the unkeyed daemon is not heard, and so not corrected;
            # it still reads the keyed master's longer datagrams.
            l.wait(lambda: l.spread_ms([a1, b1]) < 20, 10, what="b1 corrected")
            self.assertGreater(l.spread_ms([a1, c1]), 300)
            a1.wait_syslog(r"^rejected \d+ datagrams? \(\d+ unsigned\); last: unsigned \S+ "
                           r"from %s \(c1\)$" % c1.addr)
            c1.wait_trace(r"LOOP 1 \d+ +#10 %s +a1\n" % a1.addr)
            # With -U it is a slave like any other, set by 128-byte datagrams.
            l.wait(lambda: l.spread_ms([a2, b2, c2]) < 20, 10, what="the network corrected")
            self.assertIn("slave to a2", c2.syslog())
            self.assertFalse([t for t in a2.syslog() if t.startswith("rejected")])

    def test_a_keyed_host_prefers_a_keyed_master(self):
        """Two masters answer a keyed slave's MASTERREQ, the unkeyed one first:
        with -U the keyed one is told of the conflict (and so resolves it and
        stays), where the first to answer is told otherwise."""
        with Lab() as l:
            net = l.network("10.135.0.0/24")
            s, u, k = l.hosts_on(net, {"s": 0, "u": 0, "k": 0})
            l.build()
            keys = kl.write_keyfile(os.path.join(l.dir, "keys"), kl.KEY1)
            unkeyed, keyed = l.peer(u, port=525), l.peer(k, port=525)
            s.start_kairon("-t", "-K", keys, "-U")
            req = unkeyed.recv("MASTERREQ", timeout=10)
            self.assertIsNotNone(req)
            unkeyed.send("MASTERACK", s, seq=req.seq, name="u")
            ack = kl.sign(kl.message("MASTERACK", seq=req.seq, name="k"), kl.KEY1,
                          (k.addr, 525), s.addr)
            keyed.send(0, s, raw=ack.hex())
            conflict = keyed.recv("CONFLICT", timeout=10)
            self.assertIsNotNone(conflict)
            self.assertEqual(conflict.length, kl.SIGNED_LEN)
            self.assertIsNone(unkeyed.recv("CONFLICT", timeout=0.5))


if __name__ == "__main__":
    unittest.main()
