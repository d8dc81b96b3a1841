#!/bin/bash
# build-debs.sh OUTDIR [DPKG-BUILDPACKAGE OPTIONS...]
# Builds the Debian packages (debian/) from a copy of this tree, its tracked
# and not ignored files, in OUTDIR/tessel, so that the work tree gets no build
# products; the .deb, .buildinfo and .changes files land in OUTDIR.  The
# build's output goes to OUTDIR/build.log; the copy is removed after a build
# that succeeds.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 OUTDIR [dpkg-buildpackage options]" >&2; exit 2; }
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
shift
src=$out/tessel
log=$out/build.log

tree_files() {
    if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$root" ls-files -z -co --exclude-standard | while IFS= read -r -d '' f; do
            # Tracked files deleted in the work tree are not part of it.
            if [ -e "$root/$f" ] || [ -L "$root/$f" ]; then printf '%s\0' "$f"; fi
        done
    else
        (cd "$root" && find . \( -path './build*' -o -path ./.git -o -path './obj-*' \) -prune \
            -o \( -type f -o -type l \) -print0)
    fi
}

rm -rf "$src"
rm -f "$out"/*.deb "$out"/tessel_*.buildinfo "$out"/tessel_*.changes "$log"
mkdir "$src"
tree_files | tar -C "$root" --null -T - -cf - | tar -C "$src" -xf -

echo "building the packages in $src (log: $log)"
if ! (cd "$src" && dpkg-buildpackage -us -uc -b "$@") >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "build-debs.sh: the package build failed; the copy stays in $src, the whole log in $log" >&2
    exit 1
fi
rm -rf "$src"
ls "$out"/*.deb
