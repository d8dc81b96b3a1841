"""kairon at scale: 250 lab hosts on one network, or spread over a chain of
networks joined by submasters.  See README.md.

    scale.py [--build DIR] --layout one|chain [--hosts 250] [--networks 5]
             --slew instant|kernel [--rounds N] --out FILE.json

Progress goes to standard error, the figures to FILE.json.

Every daemon runs in a lab namespace under its own virtual clock.  The
masters start first, one after the other down the chain (a host that starts
while others are still asking for a master believes there is one and waits
for an election); then every plain slave at once.  Rounds are started with a
TSP TEST to the top master; a network master's round is over when its trace
shows it back in its loop after the measurements.
"""

import argparse
import json
import os
import random
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "lab"))
from lab import Lab, LabError, as_given, build_dir, kairon_path, wait_for  # noqa: E402

PROBE = os.path.join(HERE, "probe.py")
KAIRONCTL = None   # the client, found by main()
CLK_TCK = os.sysconf("SC_CLK_TCK")


def log(text):
    print("[%7.1f] %s" % (time.monotonic() - T0, text), file=sys.stderr, flush=True)


T0 = time.monotonic()


class Topology:
    """Hosts, networks, and who masters which network."""

    def __init__(self, lab, layout, nhosts, nnets, slew, spread_ms, rng):
        self.lab = lab
        self.nets = []
        self.masters = []     # per network: its master host
        self.members = []     # per network: the plain hosts on it
        self.hosts = []
        count = 1 if layout == "one" else nnets
        for i in range(count):
            self.nets.append(lab.network("10.%d.%d.0/24" % (60 if layout == "one" else 61, i),
                                         name="scale%d" % i))

        def offset():
            return rng.uniform(-spread_ms / 2, spread_ms / 2)

        self.top = lab.host("top", self.nets[0], slew=slew)
        self.masters.append(self.top)
        for i in range(1, count):
            self.masters.append(lab.host("sub%d" % i, self.nets[i - 1], self.nets[i], offset_ms=offset(),
                                         slew=slew))
        plain = nhosts - count
        for i in range(count):
            self.members.append([])
        for k in range(plain):
            i = k * count // plain
            h = lab.host("h%03d" % (k + 1), self.nets[i], offset_ms=offset(), slew=slew)
            self.members[i].append(h)
        self.hosts = list(lab.hosts.values())

    def daemons(self):
        return [d for h in self.hosts for d in h.daemons]

    def network_of(self, host):
        for i, m in enumerate(self.members):
            if host in m:
                return i
        return self.masters.index(host) - 1 if host is not self.top else None


class TraceTail:
    """Follows a host's trace file from a position on."""

    def __init__(self, host):
        self.host = host
        self.path = host.trace_path()
        self.pos = self.size()
        self.text = ""

    def size(self):
        try:
            return os.path.getsize(self.path)
        except FileNotFoundError:
            return 0

    def mark(self):
        self.pos = self.size()
        self.text = ""

    def poll(self):
        try:
            with open(self.path, errors="replace") as f:
                f.seek(self.pos)
                chunk = f.read()
        except FileNotFoundError:
            return self.text
        self.pos += len(chunk.encode())
        self.text += chunk
        return self.text


ROUND_OVER = re.compile(r"^measurements finished at .*?^readmsg: looking for ANY from ANY, ANYNET$", re.M | re.S)


def wait_until(cond, timeout, what, daemons, interval=0.2):
    """Waits no longer than the daemons it depends on live."""
    return wait_for(cond, timeout, interval, what, daemons)


def start_masters(topo, nets):
    """The top master, then each submaster once the one above it masters
    its network.  Returns the seconds each took."""
    took = []
    t = time.monotonic()
    topo.top.start_kairon("-M", "-t")
    topo.top.wait_syslog(r"^This machine is master$", timeout=40)
    took.append(time.monotonic() - t)
    log("top is master after %.1f s" % took[-1])
    for i, sub in enumerate(topo.masters[1:], start=1):
        t = time.monotonic()
        sub.start_kairon("-M", "-t")
        up = re.escape(str(nets[i - 1].net.network_address))
        down = re.escape(str(nets[i].net.network_address))
        try:
            wait_until(lambda: re.search(r"^\t%s\s+SLAVE$" % up, sub.trace(), re.M)
                       and re.search(r"^\t%s\s+MASTER$" % down, sub.trace(), re.M), 40,
                       "%s to master %s" % (sub.name, nets[i].net), sub.daemons)
        except LabError:
            log("%s trace:\n%s\nsyslog: %s" % (sub.name, sub.trace()[-6000:], sub.syslog()))
            raise
        took.append(time.monotonic() - t)
        log("%s is submaster after %.1f s" % (sub.name, took[-1]))
    return took


def expected_master(topo, host):
    i = topo.network_of(host)
    return topo.masters[i].name if i is not None else None


def follows(topo, host):
    want = expected_master(topo, host)
    word = "submaster" if host in topo.masters else "slave"
    return any(t == "%s to %s" % (word, want) for t in host.syslog())


def msite_sweep(topo):
    """Asks every host, from its network's master, whom it follows; returns
    the hosts whose answer is not their network's master."""
    procs = []
    for i, members in enumerate(topo.members):
        names = [h.name for h in members]
        procs.append((members, topo.masters[i].popen([KAIRONCTL, "msite"] + names,
                                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                                     text=True)))
    wrong = []
    for members, p in procs:
        try:
            out, _ = p.communicate(timeout=600)
        except subprocess.TimeoutExpired:
            raise LabError("kaironctl msite over %d hosts did not end within 600 s" % len(members))
        answers = dict(line.split(": master is ") for line in out.splitlines() if ": master is " in line)
        wrong += [h.name for h in members if answers.get(h.name) != expected_master(topo, h)]
    return wrong


def offsets(topo):
    ref = topo.top.offset_ms()
    return {h.name: h.offset_ms() - ref for h in topo.hosts if h is not topo.top}


def summary(offs):
    mags = sorted(abs(v) for v in offs.values())
    return {"largest_ms": round(mags[-1], 3), "median_ms": round(statistics.median(mags), 3)}


def per_network(topo):
    """Per network, the largest offset of its plain hosts from the top master
    and from their own master: how the error grows down the chain."""
    ref = topo.top.offset_ms()
    rows = []
    for i, members in enumerate(topo.members):
        own = topo.masters[i].offset_ms()
        rows.append({"from_top_ms": round(max(abs(h.offset_ms() - ref) for h in members), 3),
                     "from_own_master_ms": round(max(abs(h.offset_ms() - own) for h in members), 3)})
    return rows


def run_round(topo, tails, n):
    for t in tails:
        t.mark()
    sent = topo.top.run([sys.executable, PROBE, "test"], timeout=30, clock=False)
    t0 = int(sent.stdout.strip()) / 1e9
    done = {}
    deadline = time.monotonic() + 120
    polls = 0
    while len(done) < len(tails):
        for i, t in enumerate(tails):
            if i not in done and ROUND_OVER.search(t.poll()):
                done[i] = time.monotonic() - t0
        # The masters end the round; a slave gone only makes it longer.
        polls += 1
        for d in [t.host.kairon for t in tails] + (topo.daemons() if polls % 500 == 0 else []):
            d.check("waiting for the end of round %d" % n)
        if time.monotonic() > deadline:
            for t in tails:
                log("%s: size %d, read to %d, alive %s, tail:\n%s" % (t.host.name, t.size(), t.pos,
                    t.host.kairon.running(), t.host.trace()[-3000:]))
            raise LabError("round not over after 120 s: %s" % sorted(set(range(len(tails))) - set(done)))
        time.sleep(0.001)
    # Every controlled host measured and corrected, or the round is no round.
    measured = [len(re.findall(r"^measured delta ", t.text, re.M)) for t in tails]
    corrected = [len(re.findall(r"^acksend: to \S+: (?:ADJTIME|SETTIME) ", t.text, re.M)) for t in tails]
    # A round trip above 8 ms costs a host up to five ICMP exchanges instead of one.
    trials = [sum(int(n) for n in re.findall(r"^measured delta +-?\d+, (\d+) trials", t.text, re.M))
              for t in tails]
    return [round(done[i], 4) for i in range(len(tails))], measured, corrected, trials


def wait_slews(topo, timeout):
    """Until every pending slew has run out; returns the seconds waited."""
    t = time.monotonic()
    wait_until(lambda: max(abs(h.pending_ms()) for h in topo.hosts) < 0.01, timeout, "the slews",
               topo.daemons(), 1)
    return time.monotonic() - t


def limit_path():
    """The master role's benchmark's limit, built with the project."""
    return os.path.join(os.path.dirname(os.path.dirname(build_dir())), "bench", "kairon-round",
                        "kairon_roundlimit")


def limit_tool():
    path = limit_path()
    if not os.access(path, os.X_OK):
        raise LabError("%s is not built" % path)
    return path


def measure_limit(topo):
    """Per network, from its master, as the master role's benchmark does:
    for every host one bare ICMP timestamp exchange plus one bare UDP request
    and answer; best of three."""
    sums = []
    for i, members in enumerate(topo.members):
        addrs = [h.addr_on(topo.nets[i]) for h in members]
        if i + 1 < len(topo.masters):
            addrs.append(topo.masters[i + 1].addr_on(topo.nets[i]))
        best = None
        for _ in range(3):
            r = topo.masters[i].run([limit_tool()] + addrs, timeout=300, clock=False)
            took, answered = (int(x) for x in r.stdout.split())
            if answered != len(addrs):
                raise LabError("limit: %d of %d hosts answered %s" % (answered, len(addrs), r.stderr))
            best = took if best is None else min(best, took)
        sums.append(best / 1e6)
    return sums


def daemon_costs(topo):
    def cost(h):
        pid = h.kairon.pid
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / CLK_TCK
        status = dict(line.split(":", 1) for line in open("/proc/%d/status" % pid))
        return cpu, int(status["VmHWM"].split()[0]), int(status["VmRSS"].split()[0])

    costs = {h.name: cost(h) for h in topo.hosts}
    slaves = [costs[h.name] for h in topo.hosts if h not in topo.masters]
    masters = {m.name: costs[m.name] for m in topo.masters}
    return {
        "masters": {n: {"cpu_s": c, "peak_rss_kib": p, "rss_kib": r} for n, (c, p, r) in masters.items()},
        "slaves": {
            "count": len(slaves),
            "cpu_s_total": round(sum(c for c, _, _ in slaves), 2),
            "cpu_s_max": max(c for c, _, _ in slaves),
            "peak_rss_kib_max": max(p for _, p, _ in slaves),
            "peak_rss_kib_median": statistics.median(p for _, p, _ in slaves),
        },
    }


def find_programs(ap, build):
    """The daemon, its client and the lab's tools, from build if given; fails
    at once, saying what is missing, rather than after the lab is up."""
    global KAIRONCTL
    if build is not None:
        build = os.path.abspath(build)
        if not os.path.isdir(build):
            ap.error("no build directory %s: build the project first (cmake --build %s)"
                     % (build, build))
        os.environ["LAB_BUILD_DIR"] = os.path.join(build, "tests", "lab")
        os.environ["KAIRON"] = os.path.join(build, "kairon", "kairon")
        os.environ["KAIRONCTL"] = os.path.join(build, "kairon", "kaironctl", "kaironctl")
    try:
        lab_tools = build_dir()
        daemon = kairon_path()
    except LabError as e:
        ap.error(str(e))
    built = os.path.dirname(os.path.dirname(lab_tools))
    KAIRONCTL = as_given(os.environ.get("KAIRONCTL")) or \
        os.path.join(built, "kairon", "kaironctl", "kaironctl")
    for path in (daemon, KAIRONCTL, os.path.join(lab_tools, "labhost"),
                 os.path.join(lab_tools, "libvclock.so"), limit_path()):
        if os.sep in path and not os.path.exists(path):
            ap.error("%s is not built: build the project first" % path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", help="the build directory (default: LAB_BUILD_DIR, KAIRON and KAIRONCTL, "
                    "or the source tree's build)")
    ap.add_argument("--layout", choices=["one", "chain"], required=True)
    ap.add_argument("--hosts", type=int, default=250)
    ap.add_argument("--networks", type=int, default=5)
    ap.add_argument("--slew", choices=["instant", "kernel"], required=True)
    ap.add_argument("--spread-ms", type=float, default=None,
                    help="initial clocks uniform over this range (default 10000, 100 for kernel)")
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--out", required=True, help="the results (JSON)")
    args = ap.parse_args()
    nets = 1 if args.layout == "one" else args.networks
    if nets < 1 or args.hosts < 2 * nets:
        ap.error("--hosts: at least two per network (a master and a slave), %d here" % (2 * nets))
    if args.rounds < 1:
        ap.error("--rounds: at least 1")
    # As given, and checked now rather than when the results are in.
    args.out = os.path.abspath(args.out)
    if not os.access(os.path.dirname(args.out), os.W_OK):
        ap.error("cannot write into %s (--out)" % os.path.dirname(args.out))
    find_programs(ap, args.build)
    if os.geteuid() != 0:
        ap.error("run me as root: the lab builds network namespaces")
    spread = args.spread_ms if args.spread_ms is not None else (10000 if args.slew == "instant" else 100)
    rng = random.Random(args.seed)
    result = {"layout": args.layout, "hosts": args.hosts, "slew": args.slew, "spread_ms": spread}

    with Lab() as lab:
        topo = Topology(lab, args.layout, args.hosts, args.networks, args.slew, spread, rng)
        result["networks"] = len(topo.nets)
        t = time.monotonic()
        lab.build()
        log("built %d hosts on %d networks in %.1f s" % (len(topo.hosts), len(topo.nets), time.monotonic() - t))
        result["initial"] = summary(offsets(topo))

        t_start = time.monotonic()
        log("starting the masters, %s first" % topo.top.name)
        result["master_start_s"] = [round(x, 2) for x in start_masters(topo, topo.nets)]
        # A slave that answers a master's MASTERUP within 3 s is left for the
        # master's next round; later ones get the time at once.  Submasters
        # run rounds only when their own master does, so wait those 3 s.
        time.sleep(3.5)
        t_slaves = time.monotonic()
        plain = [h for h in topo.hosts if h not in topo.masters]
        for h in plain:
            h.start_kairon()
        log("started %d slaves" % len(plain))
        wait_until(lambda: all(follows(topo, h) for h in topo.hosts if h is not topo.top), 180,
                   "every host to follow its network's master", topo.daemons(), 0.1)
        now = time.monotonic()
        result["join_s"] = round(now - t_slaves, 2)
        result["one_master_per_network_s"] = round(now - t_start, 2)
        log("every host follows its master %.1f s after the slaves started" % result["join_s"])
        log("asking every host whom it follows (kaironctl msite)")
        wrong = msite_sweep(topo)
        if wrong:
            raise LabError("hosts follow the wrong master: %s" % wrong[:10])
        result["after_join"] = summary(offsets(topo))
        if args.slew == "kernel":
            result["join_slews_s"] = round(wait_slews(topo, 300), 1)
            result["after_join_slews"] = summary(offsets(topo))

        tails = [TraceTail(m) for m in topo.masters]
        rounds = []
        for n in range(1, args.rounds + 1):
            log("round %d of %d" % (n, args.rounds))
            per_net, measured, corrected, trials = run_round(topo, tails, n)
            time.sleep(0.3)
            row = {"round": n, "duration_s": per_net, "measured": measured, "corrected": corrected,
                   "icmp_trials": trials,
                   **summary(offsets(topo))}
            if args.slew == "kernel":
                row["slews_s"] = round(wait_slews(topo, 300), 1)
                row["after_slews"] = summary(offsets(topo))
            row["per_network"] = per_network(topo)
            rounds.append(row)
            log("round %d: %s" % (n, json.dumps(row)))
        result["rounds"] = rounds

        log("measuring the limit")
        sums = measure_limit(topo)
        result["limit_s"] = [round(s, 4) for s in sums]
        tree = max(r["duration_s"][-1] for r in rounds)
        result["round_to_limit"] = [round(statistics.median(r["duration_s"][0] for r in rounds) / sums[0], 2)]
        result["tree_round_to_limit_sum"] = round(statistics.median(max(r["duration_s"]) for r in rounds)
                                                  / sum(sums), 2)
        result["slowest_tree_round_s"] = tree
        result["costs"] = daemon_costs(topo)
        log("asking every host again whom it follows")
        result["final_msite_wrong"] = msite_sweep(topo)

    with open(args.out, "w") as f:
        json.dump(result, f, indent=1)
    log("wrote %s" % args.out)


if __name__ == "__main__":
    try:
        main()
    except LabError as e:
        sys.exit("scale.py: %s" % e)
