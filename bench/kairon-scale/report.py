"""Turns the scale benchmark's results (one JSON per run) into a markdown
summary on standard output and one data file per run for the plot."""

import json
import os
import statistics
import sys

RUNS = [("one", "instant"), ("chain", "instant"), ("one", "kernel"), ("chain", "kernel")]


def settled(row, kernel):
    """The offsets after a round, once its slews ran out at the kernel's rate."""
    return row["after_slews"] if kernel else row


def main():
    resdir = sys.argv[1]
    runs = []
    for layout, slew in RUNS:
        path = os.path.join(resdir, "%s-%s.json" % (layout, slew))
        if os.path.exists(path):
            with open(path) as f:
                runs.append(json.load(f))
    print("| run | nets | masters up (s) | slaves joined (s) | one master per net (s) | offsets after join: largest / median (ms) | "
          "per round: largest / median (ms) | round, top net (s) | limit, top net (s) | ratio | tree round (s) | "
          "tree / sum of limits |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in runs:
        kernel = r["slew"] == "kernel"
        join = r["after_join_slews"] if kernel else r["after_join"]
        per = " ; ".join("%d: %.2f / %.2f" % (x["round"], settled(x, kernel)["largest_ms"],
                                              settled(x, kernel)["median_ms"]) for x in r["rounds"])
        top = [x["duration_s"][0] for x in r["rounds"]]
        tree = [max(x["duration_s"]) for x in r["rounds"]]
        print("| %s, %s, %d hosts from %g ms | %d | %s | %.2f | %.2f | %.2f / %.2f | %s | %.3f (%.3f-%.3f) | %.4f | %.2f | %.3f | %.2f |" % (
            r["layout"], r["slew"], r["hosts"], r["spread_ms"], r["networks"],
            " + ".join("%.1f" % s for s in r["master_start_s"]), r["join_s"], r["one_master_per_network_s"],
            join["largest_ms"], join["median_ms"], per, statistics.median(top), min(top), max(top),
            r["limit_s"][0], r["round_to_limit"][0], statistics.median(tree), r["tree_round_to_limit_sum"]))
    print()
    print("| run | top master CPU (s) | top master peak RSS (KiB) | slaves' CPU, total (s) | slaves' peak RSS, median / max (KiB) | kernel slews after join, rounds (s) |")
    print("|---|---|---|---|---|---|")
    for r in runs:
        c = r["costs"]
        top = c["masters"]["top"]
        slews = ""
        if r["slew"] == "kernel":
            slews = "%s; %s" % (r["join_slews_s"], ", ".join(str(x["slews_s"]) for x in r["rounds"]))
        print("| %s, %s | %.2f | %d | %.2f | %d / %d | %s |" % (
            r["layout"], r["slew"], top["cpu_s"], top["peak_rss_kib"], c["slaves"]["cpu_s_total"],
            c["slaves"]["peak_rss_kib_median"], c["slaves"]["peak_rss_kib_max"], slews))

    chains = [r for r in runs if r["layout"] == "chain" and "per_network" in r["rounds"][-1]]
    if chains:
        print()
        print("| chain run, last round | " + " | ".join("net %d" % i for i in range(chains[0]["networks"])) + " |")
        print("|---|" + "---|" * chains[0]["networks"])
        for r in chains:
            nets = r["rounds"][-1]["per_network"]
            print("| %s: largest from top / from own master (ms) | %s |" % (
                r["slew"], " | ".join("%.2f / %.2f" % (n["from_top_ms"], n["from_own_master_ms"]) for n in nets)))

    for r in runs:
        kernel = r["slew"] == "kernel"
        join = r["after_join_slews"] if kernel else r["after_join"]
        with open(os.path.join(resdir, "%s-%s.dat" % (r["layout"], r["slew"])), "w") as f:
            f.write("# round largest_ms median_ms (-1: the clocks as they started, 0: after joining)\n")
            f.write("-1 %g %g\n" % (r["initial"]["largest_ms"], r["initial"]["median_ms"]))
            f.write("0 %g %g\n" % (join["largest_ms"], join["median_ms"]))
            for x in r["rounds"]:
                s = settled(x, kernel)
                f.write("%d %g %g\n" % (x["round"], s["largest_ms"], s["median_ms"]))


if __name__ == "__main__":
    main()
