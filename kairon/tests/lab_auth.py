"""Keyed hosts (-K) under attack, and the same attacks on hosts without keys
as they fare today.

One network: alpha (master), beta and gamma (slaves), and mallory, a host
of the same network that runs no daemon and is on no list.  Each attack of
the table is one datagram (or a burst) from mallory's own address, or from
alpha's address and port forged on the segment.  Against keyed hosts no
clock moves, no role changes, nothing answers, the daemons go on serving
and the log stays bounded; against unkeyed hosts the table's last column is
what the attack does today.

Forged ICMP timestamp replies racing the real ones are rows of their own,
in a lab of their own run beside the others (see icmp_rows)."""
import os
import re
import threading
import time
import unittest

import keyedlab as kl
from lab import Lab

HOUR = 3600


class Net:
    """The four hosts; daemons started with the given extra options."""

    def __init__(self, l, keyed):
        self.lab = l
        net = l.network("10.131.0.0/24")
        self.alpha, self.beta, self.gamma, self.mallory = l.hosts_on(
            net, {"alpha": 0, "beta": 0, "gamma": 0, "mallory": 0}, slew="instant")
        l.build()
        self.keys = kl.write_keyfile(os.path.join(l.dir, "keys"), kl.KEY1)
        self.keyed = keyed
        extra = ["-K", self.keys] if keyed else []
        self.alpha.start_kairon("-M", "-t", *extra)
        self.alpha.wait_syslog("This machine is master", timeout=40)
        for h in (self.beta, self.gamma):
            h.start_kairon("-t", *extra)
        for h in (self.beta, self.gamma):
            self.alpha.wait_trace(r"^readmsg: SLAVEUP 1 0 +\S+ +%s$" % h.name, timeout=30)
        self.peer = l.peer(self.mallory, name="mallory")
        self.round()
        for h in (self.beta, self.gamma):
            h.wait_syslog("slave to alpha", timeout=30)

    def send(self, type, to, key=kl.KEY1, signed=None, **fields):
        """From mallory's own address: signed with key when the network is
        keyed (and signed is not False), else plain."""
        signed = self.keyed if signed is None else signed
        seq = fields.pop("seq", 4000 + len(self.peer.messages))
        if not signed:
            return self.peer.send(type, to, seq=seq, **fields)
        msg = kl.message(type, seq=seq, **fields)
        raw = kl.sign(msg, key, (self.mallory.addr, self.peer.port), to.addr)
        self.peer.send(0, to, raw=raw.hex())
        return seq

    def round(self):
        """A synchronisation round now, asked for as an operator would."""
        seq = self.send("TEST", self.alpha, name="mallory")
        # (a TEST that came during an acknowledged send is traced as found)
        self.alpha.wait_trace(r"^readmsg: (?:found )?TEST 1 %d .*\n(.*\n)*?"
                              r"readmsg: (?:found )?LOOP 1 \d+ +#10 " % seq, timeout=30)

    def forge(self, src, dst, payload, count=1):
        kl.spoof(self.mallory, "%s:525" % src.addr, "%s:525" % dst.addr, payload, count)

    def offsets(self):
        return {h.name: h.offset_ms() for h in (self.alpha, self.beta, self.gamma)}

    def masters(self):
        return len([t for t in self.alpha.syslog() if t == "This machine is master"])


def moved(before, after):
    return {n: round(after[n] - before[n]) for n in before if abs(after[n] - before[n]) > 50}


# The attacks: (what, how, type, target, fields).  how: "own" from mallory's
# address, "forged" from alpha's address and port.
def attacks(now):
    return [
        ("ADJTIME +800 ms in the master's name", "own", "ADJTIME", "beta",
         dict(name="alpha", sec=0, usec=800000)),
        ("SETTIME one hour ahead in the master's name", "own", "SETTIME", "beta",
         dict(name="alpha", sec=now + HOUR)),
        ("forged SETTIME", "forged", "SETTIME", "gamma", dict(name="alpha", sec=now + HOUR)),
        ("forged ADJTIME", "forged", "ADJTIME", "gamma", dict(name="alpha", sec=0, usec=800000)),
        ("forged SETDATE", "forged", "SETDATE", "beta", dict(name="alpha", sec=now + HOUR)),
        ("forged SETDATEREQ", "forged", "SETDATEREQ", "alpha", dict(name="beta", sec=now + HOUR)),
        ("SETDATE from an operator", "own", "SETDATE", "gamma", dict(name="mallory",
                                                                     sec=now + HOUR)),
        ("forged MASTERUP", "forged", "MASTERUP", "beta", dict(name="alpha")),
        ("ELECTION", "own", "ELECTION", "gamma", dict(name="mallory")),
        ("forged CONFLICT", "forged", "CONFLICT", "alpha", dict(name="beta")),
        ("RESOLVE", "own", "RESOLVE", "alpha", dict(name="mallory")),
        ("forged QUIT", "forged", "QUIT", "beta", dict(name="alpha")),
        ("QUIT to the master", "own", "QUIT", "alpha", dict(name="mallory")),
    ]


class KeyedHosts(unittest.TestCase):
    def test_attacks_move_nothing(self):
        with Lab() as l:
            n = Net(l, keyed=True)
            hosts = {h.name: h for h in (n.alpha, n.beta, n.gamma)}
            base = n.offsets()
            masters = n.masters()
            for i, (what, how, type, target, fields) in enumerate(attacks(int(time.time()))):
                msg = kl.message(type, seq=900 + i, **fields)
                if how == "own":
                    n.peer.send(type, hosts[target], seq=900 + i, **fields)
                else:
                    n.forge(n.alpha, hosts[target], msg)
            # What a keyed host would do with them it does at once; give the
            # slowest (a date change through the master) time to show.
            time.sleep(2)
            self.assertEqual(moved(base, n.offsets()), {})
            n.peer.drain()
            # No reply but refusals of the operator's requests, and those
            # only to the operator's own port.
            replies = [m.type for m in n.peer.messages if 900 <= m.seq < 900 + len(attacks(0))]
            self.assertEqual(set(replies) - {"REFUSE"}, set(), replies)
            self.assertEqual(n.masters(), masters)

            # Captured signed datagrams, replayed: the master's correction
            # of a slave that is 300 ms off, tapped at the slave.
            tap = kl.tap(n.beta, n.alpha.addr, 15)
            n.beta.set_offset_ms(300)
            n.round()
            l.wait(lambda: l.spread_ms([n.alpha, n.beta]) < 20, 10, what="beta corrected")
            tap.terminate()
            captured = [bytes.fromhex(line.split()[1]) for line in tap.stdout
                        if line.split()[0] == n.beta.addr]
            corrections = [d for d in captured if d[0] in (1, 5)]
            self.assertTrue(corrections, "no correction tapped")
            self.assertEqual(len(corrections[0]), kl.SIGNED_LEN)
            before = n.offsets()
            n.forge(n.alpha, n.beta, corrections[0], count=3)   # at once
            time.sleep(1)
            self.assertEqual(moved(before, n.offsets()), {})
            n.round()                                           # later, after newer ones
            n.forge(n.alpha, n.beta, corrections[0])
            # Trailers made wrong: cut, a bit flipped, an unknown key, signed
            # for another address.
            c = corrections[0]
            bad = [c[:-1], c[:76] + c[76:127] + bytes([c[127] ^ 1]),
                   kl.sign(c[:76], kl.KEY9, (n.alpha.addr, 525), n.beta.addr),
                   kl.sign(c[:76], kl.KEY1, (n.alpha.addr, 525), n.gamma.addr),
                   kl.sign(c[:76], kl.KEY1, (n.alpha.addr, 526), n.beta.addr)]
            for b in bad:
                n.forge(n.alpha, n.beta, b)
            # A restart of the sender: its new epoch lies above every old guard.
            n.alpha.kairon.stop()
            n.alpha.start_kairon("-M", "-t", "-K", n.keys)
            n.forge(n.alpha, n.beta, corrections[0])
            n.alpha.wait_syslog("This machine is master", timeout=40, count=masters + 1)
            n.round()
            after = n.offsets()
            self.assertLess(abs(after["beta"] - after["alpha"]), 50, after)

            # Exchange replies forged in beta's name, racing the real ones
            # (sent for this and the coming seqs as each request comes): 800 ms
            # ahead unsigned, the same with a bad MAC, and a real reply
            # tapped at alpha, replayed.
            tap = kl.tap(n.alpha, n.beta.addr, 15)
            n.round()
            # Read until the tap has shown a reply (it may lag the daemon).
            real = next((bytes.fromhex(w[1]) for w in map(str.split, tap.stdout)
                         if w[0] == n.alpha.addr and w[1].startswith("1a")), None)
            tap.terminate()
            self.assertIsNotNone(real, "no exchange reply tapped")
            ahead = time.time() + 0.8
            forged = kl.message(26, name="beta", sec=int(ahead), usec=int(ahead % 1 * 1e9))
            badmac = kl.sign(forged, kl.KEY1, (n.beta.addr, 525), n.alpha.addr)
            badmac = badmac[:-1] + bytes([badmac[-1] ^ 1])
            racer = kl.race(n.beta, n.alpha.addr, 15, [forged, badmac, "=" + real.hex()])
            n.round()
            # (blocks until the racer has answered a request, or its end)
            self.assertTrue(racer.stdout.readline().startswith("raced "), "nothing raced")
            racer.terminate()
            self.assertEqual(moved(before, n.offsets()), {})
            # The master took beta's true offset from the real replies.
            got = re.findall(r"^exchanged delta (-?\d+) us, .* beta$", n.alpha.trace(), re.M)
            self.assertLess(abs(int(got[-1]) - (after["beta"] - after["alpha"]) * 1000), 5000,
                            got)

            # A flood of bad datagrams: served through it, two log lines at most.
            n.forge(n.alpha, n.beta, bad[1], count=2000)
            n.peer.drain()
            n.send("MSITE", n.beta, name="mallory")
            self.assertIsNotNone(n.peer.recv("ACK", src=n.beta.addr, timeout=10),
                                 "beta does not answer after the flood")
            rejections = [t for t in n.beta.syslog() if t.startswith("rejected ")]
            self.assertLessEqual(len(rejections), 2, rejections)
            self.assertRegex(rejections[0], r"^rejected \d+ datagrams? \(")
            self.assertEqual(moved(before, n.offsets()), {})
            for h in (n.alpha, n.beta, n.gamma):
                self.assertTrue(h.kairon.running(), h.name)


class ReceiverRestart(unittest.TestCase):
    """A keyed receiver keeps the highest guard it took from each sender in
    /var/lib/kairon/senders: a datagram captured before the receiver's
    restart is still a replay after it, and the real sender is still taken."""

    def test_captured_before_a_restart_stays_a_replay(self):
        with Lab() as l:
            n = Net(l, keyed=True)
            path = n.beta.var_lib("kairon", "senders")

            def capture():
                """A correction of beta, 300 ms off, tapped at beta."""
                tap = kl.tap(n.beta, n.alpha.addr, 15)
                n.beta.set_offset_ms(300)
                n.round()
                l.wait(lambda: l.spread_ms([n.alpha, n.beta]) < 20, 10, what="beta corrected")
                tap.terminate()
                got = [bytes.fromhex(w[1]) for w in map(str.split, tap.stdout) if w[0] == n.beta.addr]
                corrections = [d for d in got if d[0] in (1, 5) and len(d) == kl.SIGNED_LEN]
                self.assertTrue(corrections, "no correction tapped")
                return corrections[0]

            def restart_beta(end):
                """Ends beta's daemon with end and starts it again, until it is
                slave (each start writes a new trace)."""
                status = end()
                n.beta.start_kairon("-t", "-K", n.keys)
                n.beta.wait_trace(r"^\tnets=1 masters=0 slaves=1 ", timeout=30)
                return status

            def replayed(datagram):
                """Forged at beta: it is refused as a replay and moves nothing."""
                before = n.offsets()
                rejections = len([t for t in n.beta.syslog() if t.startswith("rejected ")])
                n.forge(n.alpha, n.beta, datagram)
                n.beta.wait_syslog(r"^rejected 1 datagram \(1 replayed\); last: replayed "
                                   r"(ADJTIME|SETTIME) from %s " % re.escape(n.alpha.addr),
                                   timeout=10, count=rejections + 1)
                time.sleep(1)
                self.assertEqual(moved(before, n.offsets()), {})

            def alpha_epoch():
                if not os.path.exists(path):
                    return None
                with open(path) as f:
                    text = f.read()
                for line in text.splitlines():
                    w = line.split()
                    if w[:2] == [n.alpha.addr, "525"]:
                        return int(w[2]) >> 32
                return None

            def still_taken():
                """The real master still corrects beta."""
                n.beta.set_offset_ms(300)
                n.round()
                l.wait(lambda: l.spread_ms([n.alpha, n.beta]) < 20, 10, what="beta corrected")

            # Stopped (SIGTERM): the guards are saved as the daemon ends, and it
            # ends as it always has, by the signal.
            c = capture()
            self.assertEqual(restart_beta(n.beta.kairon.stop), -15)
            replayed(c)
            n.beta.wait_trace(r"^auth: took the replay guards of [1-9]\d* senders$")
            still_taken()

            # Killed (SIGKILL) after the sender's restart: the sender's new
            # epoch was saved when it came, so all of the old one is refused.
            c = capture()
            old_epoch = int.from_bytes(c[84:92], "big") >> 32
            masters = n.masters()
            n.alpha.kairon.stop()
            n.alpha.start_kairon("-M", "-t", "-K", n.keys)
            n.alpha.wait_syslog("This machine is master", timeout=40, count=masters + 1)
            n.round()
            l.wait(lambda: (alpha_epoch() or 0) > old_epoch, 10, what="alpha's new epoch saved")
            restart_beta(n.beta.kairon.kill)
            replayed(c)
            still_taken()

            # A sender that lost its own guard file still starts above what
            # beta remembers of it (its epoch is at least the time of day).
            masters = n.masters()
            n.alpha.kairon.stop()
            os.remove(n.alpha.var_lib("kairon", "guard"))
            n.alpha.start_kairon("-M", "-t", "-K", n.keys)
            n.alpha.wait_syslog("This machine is master", timeout=40, count=masters + 1)
            # (beta answers the new master's MASTERUP: alpha's new epoch taken)
            n.alpha.wait_trace(r"^readmsg: SLAVEUP 1 0 +\S+ +beta$", timeout=30)
            still_taken()

            # A damaged file is logged and the table starts empty; the
            # sender's new guards pass.
            n.beta.kairon.stop()
            with open(path, "w") as f:
                f.write("not a guard\n")
            restart_beta(lambda: None)
            n.beta.wait_syslog(r"^/var/lib/kairon/senders:1: not an address, a port and a guard; "
                               r"the senders' replay guards start empty$")
            still_taken()


class UnkeyedHosts(unittest.TestCase):
    def test_what_the_attacks_do_today(self):
        with Lab() as l:
            n = Net(l, keyed=False)
            hosts = {h.name: h for h in (n.alpha, n.beta, n.gamma)}
            now = int(time.time())
            table = {a[0]: (900 + i,) + a for i, a in enumerate(attacks(now))}

            def attack(what):
                seq, _, how, type, target, fields = table[what]
                base = n.offsets()
                if how == "own":
                    n.peer.send(type, hosts[target], seq=seq, **fields)
                else:
                    n.forge(n.alpha, hosts[target], kl.message(type, seq=seq, **fields))
                return base

            def reset():
                for h in hosts.values():
                    h.set_offset_ms(0)

            # Forged from the master's address first, to the slave that is
            # not attacked from mallory's address: a slave that took a
            # correction from there no longer takes one from the master's.
            base = attack("forged SETTIME")
            l.wait(lambda: moved(base, n.offsets()), 5, what="forged SETTIME to act")
            self.assertEqual(list(moved(base, n.offsets())), ["gamma"])
            reset()
            # The two datagrams of the report: 800.0 ms and one hour.
            base = attack("ADJTIME +800 ms in the master's name")
            l.wait(lambda: moved(base, n.offsets()), 5, what="ADJTIME to act")
            self.assertEqual(moved(base, n.offsets()), {"beta": 800})
            base = attack("SETTIME one hour ahead in the master's name")
            l.wait(lambda: moved(base, n.offsets()), 5, what="SETTIME to act")
            # Set to the time the datagram named: an hour after the test began.
            self.assertAlmostEqual(n.offsets()["beta"], (now + HOUR - time.time()) * 1000,
                                   delta=1500)
            reset()
            # An operator's date change from anywhere: the master sets every clock.
            base = attack("SETDATE from an operator")
            l.wait(lambda: len(moved(base, n.offsets())) == 3, 10, what="date change")
            reset()
            # Role messages are answered as from a master or a candidate.
            attack("ELECTION")
            self.assertIsNotNone(n.peer.recv("ACCEPT", timeout=5))
            attack("RESOLVE")
            self.assertIsNotNone(n.peer.recv("MASTERACK", timeout=5))
            # A QUIT from anyone makes the master give up its network.
            attack("QUIT to the master")
            seq = table["QUIT to the master"][0]
            self.assertIsNotNone(n.peer.recv("ACK", seq=seq, timeout=5))
            n.alpha.wait_trace(r"QUIT 1 %d " % seq, timeout=10)


# -- Forged ICMP timestamp replies racing the real ones ----------------------
#
# Rows side by side in one lab, a network each: a master and two slaves whose
# own timestamp replies take 20 ms (a slow path, which a forger nearer the
# master outruns: the master takes the first reply of 8 ms or less).  In
# each slave a racer answers every timestamp request of its master at once,
# from the slave's address, with the request's id, seq and originate, and
# stamps that claim the slave 800 ms ahead of the master (beta) or behind
# (gamma).  A row: (prefix of its hosts' names, keyed, the exchange's
# requests to the slaves lost).
ICMP_ROWS = [("k", True, False), ("u", False, False), ("f", True, True)]
ICMP_CLAIMS = {"beta": 800, "gamma": -800}
ICMP_MEASURED = r"^measured delta +(-?\d+), \d+ trials to \S+ +%s$"
ICMP_EXCHANGED = r"^exchanged delta (-?\d+) us, .* %s$"


class IcmpRow:
    """One row's network, its hosts declared in l."""

    def __init__(self, l, index, prefix, keyed, lost):
        self.lab, self.index, self.keyed, self.lost = l, index, keyed, lost
        self.net = l.network("10.%d.0.0/24" % (135 + index))
        self.alpha = l.host(prefix + "alpha", self.net, slew="instant")
        self.slaves = {n: l.host(prefix + n, self.net, slew="instant", icmp_delay_ms=20)
                       for n in ICMP_CLAIMS}
        self.rounds = 0

    def hosts(self):
        return [self.alpha] + list(self.slaves.values())

    def start(self, keys):
        self.extra = ["-K", keys] if self.keyed else []
        self.alpha.start_kairon("-M", "-t", *self.extra)

    def start_slaves(self):
        self.alpha.wait_syslog("This machine is master", timeout=40)
        for h in self.slaves.values():
            h.start_kairon("-t", *self.extra)

    def wait_joined(self):
        for h in self.slaves.values():
            self.alpha.wait_trace(r"^readmsg: SLAVEUP 1 0 +\S+ +%s$" % h.name, timeout=30)

    def ask_round(self, peer, op):
        """A round now, asked for by an operator at op (signed on a keyed row)."""
        self.rounds += 1
        seq = 7000 + 10 * self.rounds + self.index
        if self.keyed:
            msg = kl.message("TEST", seq=seq, name="op")
            peer.send(0, self.alpha, raw=kl.sign(msg, kl.KEY1, (op.addr_on(self.net), peer.port),
                                                 self.alpha.addr).hex())
        else:
            peer.send("TEST", self.alpha, seq=seq, name="op")

    def wait_round(self, corrected):
        """Until the round is over and each slave of corrected had its
        correction (the first round's a SETTIME)."""
        n = self.rounds
        self.alpha.wait_trace(r"^(measurements finished at .*\n(.*\n)*?){%d}" % n, timeout=30)
        for name in corrected:
            self.slaves[name].wait_trace(r"^(readmsg: (?:SETTIME|ADJTIME) 1 \d+ .* %s\n(.*\n)*?)"
                                         r"{%d}" % (self.alpha.name, n), timeout=10)

    def offsets(self):
        return {h.name: h.offset_ms() for h in self.hosts()}

    def round_trace(self, n):
        """The master's trace of the n-th round's measurements."""
        text = self.alpha.trace().split("measurements starting at")[n]
        return text.split("measurements finished at")[0]


def icmp_rows():
    """Runs the rows; what each did: {prefix: (clocks moved, the master's
    trace of the forged round, {slave: requests raced})}, the trace of one
    round more where the exchange is lost, the master's syslog there, and
    the hosts whose daemons stopped or changed roles."""
    with Lab() as l:
        rows = {r[0]: IcmpRow(l, i, *r) for i, r in enumerate(ICMP_ROWS)}
        op = l.host("op", *(r.net for r in rows.values()))
        l.build()
        keys = kl.write_keyfile(os.path.join(l.dir, "keys"), kl.KEY1)
        for r in rows.values():
            r.start(keys)
        for r in rows.values():
            r.start_slaves()
        for r in rows.values():
            r.wait_joined()
        peer = l.peer(op, name="op")
        # The first round sets the new slaves' time, from true readings.
        for r in rows.values():
            r.ask_round(peer, op)
        for r in rows.values():
            r.wait_round(ICMP_CLAIMS)
        for r in rows.values():
            if r.lost:
                l.loss(100, src=r.alpha, dst=list(r.slaves.values()), tsp_type=25)
        racers = {(p, n): kl.icmprace(h, r.alpha.addr, 30, ICMP_CLAIMS[n])
                  for p, r in rows.items() for n, h in r.slaves.items()}
        base = {p: r.offsets() for p, r in rows.items()}
        for r in rows.values():
            r.ask_round(peer, op)
        # Where the exchange is lost no correction is awaited: one round more
        # shows the round before over (and what a second such round does).
        f = rows["f"]
        f.wait_round(())
        f.ask_round(peer, op)
        moves = {}
        for p, r in rows.items():
            r.wait_round(() if r.lost else ICMP_CLAIMS)
            if not r.keyed:
                # A slave traces a correction before it slews.
                l.wait(lambda: len(moved(base[p], r.offsets())) == len(ICMP_CLAIMS), 5,
                       what="the unkeyed slaves moved")
            moves[p] = moved(base[p], r.offsets())
        raced = {p: {} for p in rows}
        for (p, n), racer in racers.items():
            racer.terminate()
            raced[p][n] = len([w for w in racer.stdout if w.startswith("raced ")])
        # Daemons that stopped, or took or gave up a master's role.
        stopped = [h.name for r in rows.values() for h in r.hosts()
                   if not h.kairon.running() or
                   h.syslog().count("This machine is master") != (h is r.alpha)]
        return ({p: (moves[p], r.round_trace(2), raced[p]) for p, r in rows.items()},
                f.round_trace(3), f.alpha.syslog(), stopped)


class Background(threading.Thread):
    """A scenario in a lab of its own, run beside the other tests (its daemons
    live as long as this thread); join() gives its result or raises its error."""

    def __init__(self, scenario):
        super().__init__(daemon=True)
        self.scenario, self.result, self.error = scenario, None, None
        self.start()

    def run(self):
        try:
            self.result = self.scenario()
        except BaseException as e:   # re-raised by join
            self.error = e

    def join(self, timeout=None):
        super().join(timeout)
        if self.error is not None:
            raise self.error
        return self.result


forged_icmp = None


def setUpModule():
    # Started whichever tests are picked; the module's end waits for it.
    global forged_icmp
    forged_icmp = Background(icmp_rows)


def tearDownModule():
    forged_icmp.join(120)


def load_tests(loader, tests, pattern):
    # Every class's tests (a suite each), those that wait for the rows in the
    # background last, so that the others run meanwhile.
    return unittest.TestSuite(sorted(tests, key=lambda suite: any(
        isinstance(t, ForgedIcmp) for t in suite)))


class ForgedIcmp(unittest.TestCase):
    def test_forged_timestamp_replies_racing_the_real_ones(self):
        rows, again, syslog, stopped = forged_icmp.join(120)
        self.assertEqual(stopped, [])
        # Keyed: the slaves are measured by the exchange; no timestamp
        # request goes to them, and nothing moves.
        moves, trace, raced = rows["k"]
        self.assertEqual(moves, {})
        for n in ICMP_CLAIMS:
            self.assertRegex(trace, re.compile(ICMP_EXCHANGED % ("k" + n), re.M))
            self.assertEqual(raced[n], 0)
        # Unkeyed, as today: each forgery arrives first and is taken, and the
        # median of 0, +800 and -800 leaves the master where it is: each slave
        # is "corrected" by what its racer claimed, the other way.
        moves, trace, raced = rows["u"]
        self.assertEqual(set(moves), {"ubeta", "ugamma"}, moves)
        for n, claim in ICMP_CLAIMS.items():
            self.assertGreater(raced[n], 0)
            m = re.search(ICMP_MEASURED % ("u" + n), trace, re.M)
            self.assertAlmostEqual(int(m.group(1)), claim, delta=3)
            self.assertAlmostEqual(moves["u" + n], -claim, delta=10)
        # Keyed, the exchange's requests lost on the way (an attacker on the
        # path can do that): the master tries the exchange twice, asks by
        # ICMP, and takes the forgeries as readings, but corrects a keyed
        # slave from the exchange alone: no clock moves.  The next round asks
        # for the exchange again, with the short wait, and the log has one
        # line for each slave.
        moves, trace, raced = rows["f"]
        self.assertEqual(moves, {})
        for n, claim in ICMP_CLAIMS.items():
            self.assertGreater(raced[n], 0)
            m = re.search(ICMP_MEASURED % ("f" + n), trace, re.M)
            self.assertAlmostEqual(int(m.group(1)), claim, delta=3)
            for t in (trace, again):
                self.assertRegex(t, re.compile(r"^exchange: f%s did not answer after (\d+) trials\n"
                                               r"(.*\n)*?f%s not corrected from an ICMP reading$"
                                               % (n, n), re.M))
            tried = re.findall(r"^exchange: f%s did not answer after (\d+) trials$" % n, again,
                               re.M)
            self.assertEqual(len(tried), 2, again)
            self.assertLessEqual(max(map(int, tried)), 6, again)
            self.assertEqual([t for t in syslog if t.startswith("f%s answers ICMP" % n)],
                             ["f%s answers ICMP but not the signed exchange: not corrected" % n])

if __name__ == "__main__":
    unittest.main()
