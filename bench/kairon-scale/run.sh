#!/bin/sh
# The scale benchmark: run.sh BUILD_DIR.  Four runs of 250 lab hosts (one
# network, a chain of five; slews at once, at the kernel's rate), then the
# summary (results/summary.md) and the plot (offsets.png).  As root; each run
# is bounded by a timeout and removes its lab when it ends.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 1 ] || { echo "usage: run.sh BUILD_DIR" >&2; exit 2; }
[ -d "$1" ] || { echo "run.sh: no build directory $1: build the project first" >&2; exit 1; }
build=$(cd "$1" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "run.sh: run me as root: the lab builds network namespaces" >&2; exit 1; }
# Missing at the end of a ten-minute run would be missing too late.
command -v gnuplot >/dev/null || { echo "run.sh: gnuplot not found (Debian gnuplot-nox)" >&2; exit 1; }
export PYTHONDONTWRITEBYTECODE=1
# The labs live in a directory of this run's own, away from /tmp clean-ups.
work=$(mktemp -d /var/tmp/kairon-scale.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
export LAB_TMPDIR="$work"
out="$here/results"
mkdir -p "$out"
for layout in one chain; do
    for slew in instant kernel; do
        rounds=4
        [ "$slew" = kernel ] && rounds=3
        echo "== $layout network(s), slews $slew" >&2
        timeout -s INT 1500 python3 "$here/scale.py" --build "$build" --layout "$layout" --slew "$slew" \
            --rounds "$rounds" --out "$out/$layout-$slew.json"
    done
done
python3 "$here/report.py" "$out" | tee "$out/summary.md"
gnuplot -e "resdir='$out'; outfile='$here/offsets.png'" "$here/plot.gp"
echo "wrote $out/summary.md and $here/offsets.png" >&2
