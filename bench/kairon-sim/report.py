"""The summary tables of the simulator's benchmarks: report.py RESULTS_DIR."""

import json
import os
import sys


def load(d, name):
    path = os.path.join(d, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def main(d):
    print("### Speed (a simulated day each)\n")
    print("| layout | hosts | real s | simulated s per real s | calls | calls per real s |")
    print("|---|---|---|---|---|---|")
    for layout, n in (("one", 10), ("one", 250), ("one", 1000), ("chain", 250)):
        r = load(d, "speed-%s-%d.json" % (layout, n))
        if r:
            print("| %s | %d | %.1f | %.0f | %d | %d |" % (
                "one network" if layout == "one" else "chain of five", n, r["real_s"],
                r["ratio"], r["calls"], r["calls_per_s"]))
    print("\n### Steady-state accuracy (offset from the top master before each round, "
          "after the first 2 h; ms)\n")
    print("| layout | drift | predicted | level | largest | p99 | median | samples |")
    print("|---|---|---|---|---|---|---|---|")
    for layout in ("one", "chain"):
        for drift in (0, 20, 50, 100, "50-R"):
            r = load(d, "accuracy-%s-%s.json" % (layout, drift))
            if not r:
                continue
            drift = "%d ppm%s" % (r["drift_ppm"], ", -R" if "R" in r.get("kairon_args", "") else "")
            for lv, v in sorted(r["levels"].items(), key=lambda kv: int(kv[0])):
                print("| %s | +-%s | %.1f | %s | %.1f | %.1f | %.1f | %d |" % (
                    "one network" if layout == "one" else "chain of five", drift,
                    r["predicted_ms"], lv, v["largest_ms"], v["p99_ms"], v["median_ms"],
                    v["samples"]))
    rate(d)
    r = load(d, "availability.json")
    if r:
        print("\n### Time without a master (%d seeds, 10 hosts; s, sampled every 10 s)\n"
              % r["seeds"])
        print("| after | one master again: median | largest | every host following it: "
              "median | largest |")
        print("|---|---|---|---|---|")
        for phase, text in (("cold_start", "cold start (all at once)"),
                            ("master_crash", "the master is killed"),
                            ("partition_heal", "a partition of an hour heals")):
            m, a = r[phase]["master"], r[phase]["all"]
            print("| %s | %s | %s | %s | %s |" % (text, m["median_s"], m["largest_s"],
                                                  a["median_s"], a["largest_s"]))
        if r["failures"]:
            print("\nFailures: %s" % "; ".join(r["failures"]))


def rate(d):
    runs = [(layout, fault, load(d, "rate-%s-%s.json" % (layout, fault)))
            for layout in ("one", "chain") for fault in ("none", "loss", "kill")]
    runs = [x for x in runs if x[2]]
    if not runs:
        return
    r0 = runs[0][2]
    print("\n### Rate learning: the same day with and without -R (%d hosts, drifts over "
          "+-%g ppm; offset from the top master every minute after the first hour; ms)\n"
          % (r0["hosts"], r0["drift_ppm"]))
    print("| layout | fault | level | without -R: largest | p99 | median | with -R: largest "
          "| p99 | median |")
    print("|---|---|---|---|---|---|---|---|---|")
    faults = {"none": "none", "loss": "20% loss", "kill": "top killed at 12 h"}
    for layout, fault, r in runs:
        plain, learned = r["runs"]["plain"], r["runs"]["-R"]
        for lv in sorted(learned["levels"], key=int):
            p, q = plain["levels"].get(lv), learned["levels"][lv]
            print("| %s | %s | %s | %s | %.1f | %.1f | %.1f |" % (
                "one network" if layout == "one" else "chain of five", faults[fault], lv,
                "%.1f | %.1f | %.1f" % (p["largest_ms"], p["p99_ms"], p["median_ms"]) if p
                else "- | - | -", q["largest_ms"], q["p99_ms"], q["median_ms"]))
    print("\n| layout | fault | minutes with a host over %g ms, with -R | the last one |"
          % r0["runs"]["-R"]["target_ms"])
    print("|---|---|---|---|")
    for layout, fault, r in runs:
        learned = r["runs"]["-R"]
        over, total = learned["samples_over_target"]
        last = learned["last_over_target_h"]
        print("| %s | %s | %d of %d | %s |" % (
            "one network" if layout == "one" else "chain of five", faults[fault], over, total,
            "%.2f h" % last if last is not None else "-"))


if __name__ == "__main__":
    main(sys.argv[1])
