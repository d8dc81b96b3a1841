"""The simulator's benchmarks: speed, steady-state accuracy over a day, and
time without a master.  Run by run.sh; by hand:

    bench.py speed --hosts 250 --layout one --duration 24h
    bench.py accuracy --layout chain --drift 50
    bench.py availability --seeds 20
    bench.py rate --layout chain --drift 100 --fault kill
    bench.py rate --layout one --keyed --target 0.3

Each command prints one JSON record (and writes it with --out)."""

import argparse
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "sim"))

from sim import Scenario, SimError, span_ns  # noqa: E402


def measured(r):
    """A run is a measurement only if it reached its end and no daemon ended
    by itself."""
    if r.failure:
        raise SimError("the run failed: %s" % r.failure)
    exits = r.events_of("exit") + r.events_of("uncovered")
    if exits:
        t, host, kind, detail = exits[0]
        raise SimError("%s: %s at %.3f s: %s (files in %s)" % (host, kind, t, detail, r.dir))
    return r

ROUND_S = 240
WARMUP_S = 2 * 3600


def rows_by_time(r, why=None):
    """{time: {host: sample}}: what Result.at gives for each sampled time,
    in one pass over the samples."""
    rows = {}
    for x in r.samples:
        if why is None or x[6] == why:
            rows.setdefault(x[0], {})[x[1]] = x
    return rows


def level_stats(per):
    """{level: [|offset| ms, ...]} as the figures of each level, keyed by
    the level as text."""
    out = {}
    for lv, vals in sorted(per.items()):
        vals = sorted(vals)
        out[str(lv)] = {"largest_ms": round(vals[-1], 3),
                        "median_ms": round(statistics.median(vals), 3),
                        "p99_ms": round(vals[int(0.99 * (len(vals) - 1))], 3),
                        "samples": len(vals)}
    return out


def layout(s, kind, n, drift, seed, offsets_ms=20, args=(), loss=None, capable=0):
    """Hosts on one network or over a chain of five; drifts spread evenly
    over the hosts from -drift to +drift, in a shuffled order; every packet
    lost with probability loss; on one network, capable plain hosts may be
    master too (-M).  Returns {host: level} (the top master is level 0)."""
    rnd = random.Random(seed)
    names = ["top"]
    levels = {"top": 0}
    if kind == "one":
        net = s.network("lan", "10.8.0.0/22" if n > 250 else "10.8.0.0/24", delay="200us",
                        jitter="100us", loss=loss)
        names += ["h%d" % i for i in range(1, n)]
        placement = {h: [net] for h in names}
        for h in names[1:]:
            levels[h] = 1
        subs = []
    else:
        nets = [s.network("n%d" % i, "10.9.%d.0/24" % i, delay="200us", jitter="100us",
                          loss=loss)
                for i in range(5)]
        subs = ["sub%d" % i for i in range(1, 5)]
        placement = {"top": [nets[0]]}
        for i, sub in enumerate(subs, 1):
            placement[sub] = [nets[i - 1], nets[i]]
            levels[sub] = i
        names += subs
        plain = n - 5
        for k in range(plain):
            i = k % 5
            h = "h%d" % (k + 1)
            placement[h] = [nets[i]]
            levels[h] = i + 1
            names.append(h)
    order = list(names)
    rnd.shuffle(order)
    drifts = {h: (-drift + 2 * drift * k / (len(order) - 1)) if drift else 0
              for k, h in enumerate(order)}
    for h in names:
        s.host(h, *placement[h], offset="%dms" % rnd.randint(-offsets_ms, offsets_ms),
               drift="%.3f" % drifts[h])
    s.at(0, "start", s.hosts["top"], "-M", *args)
    for i, sub in enumerate(subs, 1):
        s.at(20 * i, "start", s.hosts[sub], "-M", *args)
    plain = [s.hosts[h] for h in names if h != "top" and h not in subs]
    if capable:
        s.at("120s~10s", "start", plain[:capable], "-M", *args)
    s.at("120s~10s", "start", plain[capable:], *args)
    return levels, drifts


def speed(a):
    s = Scenario(duration=a.duration, seed=a.seed, sample_every="1h")
    layout(s, a.layout, a.hosts, 50, a.seed)
    t0 = time.monotonic()
    r = measured(s.run(timeout=3600))
    real = time.monotonic() - t0
    sim_s = span_ns(a.duration) / 1e9
    return {"what": "speed", "layout": a.layout, "hosts": a.hosts, "simulated_s": sim_s,
            "real_s": round(real, 2), "server_real_s": r.info["real_s"],
            "ratio": round(sim_s / real, 1), "calls": r.info["calls"],
            "calls_per_s": round(r.info["calls"] / r.info["real_s"]),
            "datagrams": r.info["datagrams"], "failure": r.failure}


def accuracy(a):
    s = Scenario(duration=a.duration, seed=a.seed, sample_every="0", sample_rounds="top")
    levels, drifts = layout(s, a.layout, a.hosts, a.drift, a.seed, args=a.args.split())
    r = measured(s.run(timeout=3600))
    per = {}
    series = []
    by_time = rows_by_time(r, "round")
    for t in sorted(by_time):
        rows = by_time[t]
        top = rows["top"][2]
        offs = {h: rows[h][2] - top for h in rows if h != "top"}
        series.append((t, offs))
        if t < WARMUP_S:
            continue
        for h, o in offs.items():
            per.setdefault(levels[h], []).append(abs(o))
    out = {"what": "accuracy", "layout": a.layout, "hosts": a.hosts, "drift_ppm": a.drift,
           "kairon_args": a.args,
           "predicted_ms": 2 * a.drift * ROUND_S / 1000.0, "failure": r.failure,
           "rounds": len(series)}
    out["levels"] = level_stats(per)
    if a.series:
        with open(a.series, "w") as f:
            for t, offs in series:
                vals = sorted(abs(v) for v in offs.values())
                f.write("%.1f %.3f %.3f %s\n" % (t / 3600, vals[-1], statistics.median(vals),
                                                  " ".join("%.3f" % offs[h] for h in
                                                           sorted(offs)[:12])))
    return out


def offsets_from_top(r, topnet):
    """Each host's offset from the top master at every sample: (time, host,
    level, ms).  The top master is the one master of topnet, the level the
    number of masters between a host and it, from the sampled masters (a
    host without a master keeps the level it had).  While topnet has no
    master (the time after the top master's end) the offsets are taken from
    the master that comes next."""
    rows = rows_by_time(r)
    times = sorted(rows)
    refs = {}
    upcoming = None
    for t in reversed(times):
        m = r.masters_at(topnet, t)
        if len(m) == 1 and m[0] in rows[t] and rows[t][m[0]][5] == "master":
            upcoming = m[0]
            refs[t] = (upcoming, False)
        else:
            refs[t] = (upcoming, True)
    last_level = {}
    out = []
    for t in times:
        ref, gap = refs[t]
        here = rows[t]
        if ref is None or ref not in here or here[ref][5] == "down":
            continue

        def level(h, seen=()):
            if h == ref:
                return 0
            master = here[h][3] if h in here else None
            if master is None or master in seen or master not in here:
                return last_level.get(h)
            up = level(master, seen + (h,))
            return None if up is None else up + 1
        for h, x in here.items():
            if h == ref or x[5] in ("down", "none"):
                continue
            lv = level(h)
            if lv is None:
                continue
            last_level[h] = lv
            out.append((t, h, lv, x[2] - here[ref][2], gap))
    return out


def uncorrected_spells(r, t0, long_s=600):
    """The spells in which a slave went more than two rounds without a
    correction from its master (the samples' corrected_s; a host that its
    present master never corrected counts from the last correction the
    samples showed, or from when it was first seen as a slave), once t0 has
    passed: how many lasted more than long_s, and the longest of them."""
    since = {}
    spells = []
    current = {}
    for x in sorted(r.samples, key=lambda x: (x[1], x[0])):
        t, h, role, corrected = x[0], x[1], x[5], x[8]
        if role not in ("slave", "submaster"):
            current.pop(h, None)
            continue
        if corrected is not None:
            since[h] = t - corrected
        else:
            since.setdefault(h, t)
        without = t - since[h]
        if without <= 2 * ROUND_S or t < t0:
            current.pop(h, None)
            continue
        if h not in current:
            current[h] = [h, t, without]
            spells.append(current[h])
        current[h][1:] = [t, max(current[h][2], without)]
    out = {"over_s": long_s, "spells": sum(1 for s in spells if s[2] > long_s)}
    if spells:
        h, t, length = max(spells, key=lambda s: s[2])
        out["longest"] = {"host": h, "ends_h": round(t / 3600, 2), "minutes": round(length / 60, 1)}
    return out


def rate(a):
    """The same day with and without -R: every host's offset from the top
    master, sampled every minute, per level once the first hour has passed;
    with a fault if asked: every packet lost with probability 20%, or the
    top master killed halfway (three plain hosts of one network may be
    master, and a chain's sub1 is)."""
    out = {"what": "rate", "layout": a.layout, "hosts": a.hosts, "drift_ppm": a.drift,
           "fault": a.fault, "warmup_s": a.warmup, "runs": {}}
    topnet = "lan" if a.layout == "one" else "n0"
    kill_s = span_ns(a.duration) / 2e9
    series = {}
    second = "-R"
    if a.keyed:
        # Every host keyed (one key file for all), the microsecond exchange
        # between them; the first day of the same run without the new options.
        keydir = tempfile.mkdtemp(prefix="kairon-bench-keys-")
        keyfile = os.path.join(keydir, "keys")
        with open(keyfile, "w") as f:
            f.write("1 %s\n" % os.urandom(16).hex())
        os.chmod(keyfile, 0o600)
        second = "-R -K " + keyfile
        out["keyed"] = True
    for args in ("", second):
        if a.only_R and not args:
            continue
        s = Scenario(duration=a.duration, seed=a.seed, sample_every="60s")
        layout(s, a.layout, a.hosts, a.drift, a.seed, args=args.split(),
               loss="20%" if a.fault == "loss" else None,
               capable=3 if a.layout == "one" else 0)
        if a.fault == "kill":
            s.at(kill_s, "kill", s.hosts["top"])
        r = measured(s.run(timeout=3600))
        offs = offsets_from_top(r, topnet)
        kept = [x for x in offs if x[0] >= a.warmup]
        per, gap = {}, []
        for t, h, lv, o, ingap in kept:
            per.setdefault(lv, []).append(abs(o))
            if ingap:
                gap.append(abs(o))
        run = {"levels": level_stats(per), "worst": []}
        late = sorted((abs(o), t, h, lv) for t, h, lv, o, _ in kept)
        run["worst"] = [{"ms": round(v, 3), "time_s": t, "host": h, "level": lv}
                        for v, t, h, lv in late[-5:][::-1]]
        # The target: every host within a.target ms of the top master at every
        # sample once the first hour has passed.
        over = sorted({t for t, _, _, o, _ in kept if abs(o) > a.target})
        sampled = {t for t, _, _, _, _ in kept}
        # What the largest offsets come from: slaves that their master left
        # uncorrected (not in its table) for whole election timers.
        run["uncorrected"] = uncorrected_spells(r, a.warmup)
        run["target_ms"] = a.target
        run["samples_over_target"] = [len(over), len(sampled)]
        run["last_over_target_h"] = round(over[-1] / 3600, 2) if over else None
        if a.fault == "kill":
            gaps = sorted({t for t, _, _, _, g in offs if g})
            run["masterless_s"] = [gaps[0], gaps[-1]] if gaps else None
            run["masterless_largest_ms"] = round(max(gap), 3) if gap else None
            run["top_after"] = r.masters_at(topnet, span_ns(a.duration) / 1e9)
        key = "plain" if not args else ("-R -K" if a.keyed else "-R")
        out["runs"][key] = run
        series[key] = offs
    if a.keyed:
        shutil.rmtree(keydir)
    if a.series:
        with open(a.series, "w") as f:
            f.write("# hours, then without -R and with -R: largest |offset| over all hosts, "
                    "median |offset|, largest at levels 1 to 5 (ms from the top master)\n")
            byt = {}
            for key in series:
                for t, h, lv, o, _ in series[key]:
                    byt.setdefault(t, {}).setdefault(key, []).append((lv, abs(o)))
            for t in sorted(byt):
                cols = ["%.4f" % (t / 3600)]
                for key in ("plain", "-R -K" if a.keyed else "-R"):
                    vals = byt[t].get(key, [])
                    if not vals:
                        cols += ["NaN"] * 7
                        continue
                    cols.append("%.3f" % max(v for _, v in vals))
                    cols.append("%.3f" % statistics.median(v for _, v in vals))
                    for lv in range(1, 6):
                        at = [v for l, v in vals if l == lv]
                        cols.append("%.3f" % max(at) if at else "NaN")
                f.write(" ".join(cols) + "\n")
    return out


def settled_after(r, t0, network="lan", everyone=True):
    """Seconds from t0 until the network has one master (and, with
    everyone, one that every running host follows), from the samples; or
    None."""
    for t in sorted({x[0] for x in r.samples if x[0] > t0}):
        rows = r.at(t)
        masters = r.masters_at(network, t)
        if len(masters) != 1:
            continue
        m = masters[0]
        if not everyone or all(row[3] == m for h, row in rows.items()
                               if h != m and row[5] != "down"):
            return t - t0
    return None


def availability(a):
    """Ten hosts (four master-capable) all started at once; at 2 h the master
    is killed; from 3 h to 4 h the survivors are cut in two halves.  For each
    phase: the time until the network has one master again (master), and
    until every running host follows it (all), sampled every 10 s."""
    phases = ("cold_start", "master_crash", "partition_heal")
    out = {"what": "availability", "seeds": a.seeds, "failures": []}
    for k in phases:
        out[k + "_master_s"] = []
        out[k + "_all_s"] = []

    def note(phase, r, t0):
        out[phase + "_master_s"].append(settled_after(r, t0, everyone=False))
        out[phase + "_all_s"].append(settled_after(r, t0))
    for seed in range(1, a.seeds + 1):
        def scenario(duration):
            s = Scenario(duration=duration, seed=seed, sample_every="10s")
            lan = s.network("lan", "10.7.0.0/24", delay="300us", jitter="200us")
            rnd = random.Random(seed)
            hosts = [s.host(n, lan, offset="%dms" % rnd.randint(-50, 50),
                            drift="%.2f" % rnd.uniform(-30, 30))
                     for n in ["m0", "m1", "m2", "m3", "s0", "s1", "s2", "s3", "s4", "s5"]]
            s.at(0, "start", hosts[:4], "-M")
            s.at(0, "start", hosts[4:])
            return s, hosts
        # The first two hours alone, to learn who is master then; the same
        # seed and the same starts make the full run the same up to there.
        s, hosts = scenario("2h")
        first = measured(s.run())
        note("cold_start", first, 0)
        master = first.masters_at("lan", 2 * 3600)
        if len(master) != 1:
            out["failures"].append("seed %d: no single master at 2 h" % seed)
            continue
        s, hosts = scenario("5h")
        s.at("2h", "kill", s.hosts[master[0]])
        others = [h for h in hosts if h.name != master[0]]
        s.at("3h", "partition", "cut", others[: len(others) // 2], others[len(others) // 2:])
        s.at("4h", "heal", "cut")
        r = measured(s.run())
        if r.masters_at("lan", 2 * 3600 - 1) != master:
            out["failures"].append("seed %d: another master at 2 h in the full run" % seed)
        note("master_crash", r, 2 * 3600)
        note("partition_heal", r, 4 * 3600)
        if r.failure:
            out["failures"].append("seed %d: %s" % (seed, r.failure))
    for phase in phases:
        out[phase] = {}
        for what in ("master", "all"):
            vals = [v for v in out["%s_%s_s" % (phase, what)] if v is not None]
            out[phase][what] = {"median_s": statistics.median(vals) if vals else None,
                                "largest_s": max(vals) if vals else None,
                                "never": len(out["%s_%s_s" % (phase, what)]) - len(vals)}
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = p.add_subparsers(dest="cmd", required=True)
    sp = sub.add_parser("speed")
    sp.add_argument("--hosts", type=int, default=250)
    sp.add_argument("--layout", choices=["one", "chain"], default="one")
    sp.add_argument("--duration", default="24h")
    sp.add_argument("--seed", type=int, default=1)
    ac = sub.add_parser("accuracy")
    ac.add_argument("--hosts", type=int, default=250)
    ac.add_argument("--layout", choices=["one", "chain"], default="one")
    ac.add_argument("--drift", type=float, default=50)
    ac.add_argument("--duration", default="24h")
    ac.add_argument("--args", default="", help="more options of every kairon, e.g. --args=-R")
    ac.add_argument("--seed", type=int, default=1)
    ac.add_argument("--series", help="write the per-round offsets here (for the plot)")
    av = sub.add_parser("availability")
    av.add_argument("--seeds", type=int, default=20)
    ra = sub.add_parser("rate")
    ra.add_argument("--hosts", type=int, default=250)
    ra.add_argument("--layout", choices=["one", "chain"], default="one")
    ra.add_argument("--drift", type=float, default=100)
    ra.add_argument("--fault", choices=["none", "loss", "kill"], default="none",
                    help="20%% of the packets lost, or the top master killed halfway")
    ra.add_argument("--duration", default="24h")
    ra.add_argument("--warmup", type=float, default=3600, help="seconds left out at the start")
    ra.add_argument("--seed", type=int, default=1)
    ra.add_argument("--series", help="write the per-sample offsets here (for the plot)")
    ra.add_argument("--only-R", action="store_true", help="the run with -R alone")
    ra.add_argument("--target", type=float, default=3, help="ms from the top master")
    ra.add_argument("--keyed", action="store_true",
                    help="the second day with every host keyed (-R -K)")
    for x in (sp, ac, av, ra):
        x.add_argument("--out")
    a = p.parse_args()
    try:
        result = {"speed": speed, "accuracy": accuracy, "availability": availability,
                  "rate": rate}[a.cmd](a)
    except SimError as e:
        print("bench.py: %s" % e, file=sys.stderr)
        return 1
    text = json.dumps(result, indent=1)
    print(text)
    if a.out:
        with open(a.out, "w") as f:
            f.write(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
