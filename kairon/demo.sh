#!/bin/sh
# kairon's part of the demonstration: demo.sh BUILD_DIR.  A small lab network
# whose clocks converge under kairon, then a failover.  Needs root (the lab
# builds network namespaces); leaves nothing behind, also when interrupted.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:?usage: demo.sh BUILD_DIR}" && pwd)
for f in "$build/kairon/kairon" "$build/kairon/kaironctl/kaironctl" "$build/tests/lab/labhost"; do
    [ -x "$f" ] || { echo "demo.sh: $f is not built" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "demo.sh: run me as root: the lab builds network namespaces" >&2; exit 1; }
export LAB_BUILD_DIR="$build/tests/lab" KAIRON="$build/kairon/kairon" \
       KAIRONCTL="$build/kairon/kaironctl/kaironctl" PYTHONPATH="$root/tests/lab" \
       PYTHONDONTWRITEBYTECODE=1
# The lab lives in a directory of its own, which goes with it.
work=$(mktemp -d "${TMPDIR:-/tmp}/kairon-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
LAB_TMPDIR="$work" python3 "$here/demo.py" </dev/null
