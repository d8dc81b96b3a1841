#!/bin/sh
# The simulator's benchmarks: run.sh BUILD_DIR.  Speed (10, 250 and 1000
# hosts on one network, 250 over a chain of five, a simulated day each),
# steady-state accuracy over a day for drifts of 0, 20, 50 and 100 ppm on
# both layouts (and at 50 ppm with -R, rate learning), the same day with
# and without -R at 100 ppm (no fault, 20% loss, the top master killed),
# every host keyed with -R (-K: the microsecond exchange) beside the same
# day without the new options (no fault, 20% loss),
# time without a master over 20 seeds, then the summary (results/summary.md)
# and the plots (offsets.png, rate.png).  As root (namespaces); about 30
# minutes.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
die() { echo "run.sh: $*" >&2; exit 1; }
[ $# -eq 1 ] || die "usage: run.sh BUILD_DIR"
[ -x "$1/tests/sim/kairon-sim" ] && [ -x "$1/kairon/kairon" ] ||
    die "no kairon-sim or kairon in $1: build the tree (cmake --build $1) or name its build directory"
build=$(cd "$1" && pwd)
[ "$(id -u)" -eq 0 ] || die "run me as root: the simulator makes namespaces"
export SIM_BUILD_DIR="$build/tests/sim" KAIRON="$build/kairon/kairon" \
       KAIRONCTL="$build/kairon/kaironctl/kaironctl" PYTHONDONTWRITEBYTECODE=1
work=$(mktemp -d /var/tmp/kairon-sim-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
export LAB_TMPDIR="$work"
out="$here/results"
mkdir -p "$out"
b="python3 $here/bench.py"
for spec in "one 10" "one 250" "one 1000" "chain 250"; do
    set -- $spec
    echo "== speed: $2 hosts, $1" >&2
    $b speed --layout "$1" --hosts "$2" --duration 24h --out "$out/speed-$1-$2.json" >/dev/null
done
for layout in one chain; do
    for drift in 0 20 50 100; do
        echo "== accuracy: $layout, +-$drift ppm" >&2
        $b accuracy --layout "$layout" --drift "$drift" --out "$out/accuracy-$layout-$drift.json" \
            --series "$out/series-$layout-$drift.dat" >/dev/null
    done
done
for layout in one chain; do
    echo "== accuracy: $layout, +-50 ppm, kairon -R" >&2
    $b accuracy --layout "$layout" --drift 50 --args=-R --out "$out/accuracy-$layout-50-R.json" \
        --series "$out/series-$layout-50-R.dat" >/dev/null
done
for layout in one chain; do
    for fault in none loss kill; do
        echo "== rate: $layout, +-100 ppm, with and without -R, fault: $fault" >&2
        $b rate --layout "$layout" --fault "$fault" --out "$out/rate-$layout-$fault.json" \
            --series "$out/series-rate-$layout-$fault.dat" >/dev/null
    done
done
for layout in one chain; do
    target=0.3
    [ "$layout" = chain ] && target=1
    for fault in none loss; do
        warmup=3600
        [ "$fault" = loss ] && [ "$layout" = chain ] && warmup=7200
        echo "== keyed: $layout, +-100 ppm, -R -K beside the day without, fault: $fault" >&2
        $b rate --layout "$layout" --fault "$fault" --keyed --target "$target" \
            --warmup "$warmup" --out "$out/keyed-$layout-$fault.json" \
            --series "$out/series-keyed-$layout-$fault.dat" >/dev/null
    done
done
echo "== availability: 20 seeds" >&2
$b availability --seeds 20 --out "$out/availability.json" >/dev/null
python3 "$here/report.py" "$out" | tee "$out/summary.md"
gnuplot -e "datafile='$out/series-one-50.dat'; outfile='$here/offsets.png'" "$here/plot.gp"
gnuplot -e "one='$out/series-rate-one-none.dat'; chain='$out/series-rate-chain-none.dat'; outfile='$here/rate.png'" \
    "$here/plot-rate.gp"
