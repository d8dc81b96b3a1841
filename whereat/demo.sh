#!/bin/bash
# Demonstration of whereat: compiles a small program with debugging
# information, translates the addresses of its functions (taken from nm),
# and shows each answer beside the source line it names.
#   whereat/demo.sh BUILD_DIR
set -euo pipefail

build_dir="${1:?usage: $0 BUILD_DIR}"
whereat="$(cd "$build_dir" && pwd)/whereat/whereat"
[ -x "$whereat" ] || { echo "$0: no whereat in $build_dir; build it first" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/whereat-demo.XXXXXX")"
trap 'rm -rf "$work"' EXIT

cat >"$work/shapes.h" <<'SRC'
double area(const char *shape, double size);
SRC
cat >"$work/shapes.c" <<'SRC'
#include <string.h>
#include "shapes.h"

static double square(double side) { return side * side; }

static double circle(double radius) { return 3.14159 * radius * radius; }

double area(const char *shape, double size) {
  if (strcmp(shape, "circle") == 0)
    return circle(size);
  return square(size);
}
SRC
cat >"$work/main.c" <<'SRC'
#include <stdio.h>
#include "shapes.h"

int main(void) {
  printf("%.2f\n", area("circle", 2.0));
  return 0;
}
SRC

(cd "$work" && gcc -g -O0 -o demo main.c shapes.c)
echo "Compiled a small program from main.c and shapes.c with -g."
echo "Translating the addresses nm gives for its functions:"
echo

# The function symbols of the two sources, in address order.
mapfile -t symbols < <(nm -n "$work/demo" | awk '$2 ~ /^[Tt]$/ && $3 ~ /^(main|area|square|circle)$/ { print $1, $3 }')

printf '%-18s %-8s %-14s %s\n' "address" "function" "file:line" "source line"
printf '%-18s %-8s %-14s %s\n' "-------" "--------" "---------" "-----------"
for entry in "${symbols[@]}"; do
  read -r address name <<<"$entry"
  # whereat answers with two lines: the function, then file:line.
  mapfile -t answer < <("$whereat" -f -s -e "$work/demo" "0x$address")
  location="${answer[1]}"
  file="${location%%:*}"
  line="${location##*:}"
  source_line="$(sed -n "${line}p" "$work/$file" | sed 's/^[[:space:]]*//')"
  printf '0x%-16s %-8s %-14s %s\n' "$address" "${answer[0]}" "$location" "$source_line"
done

echo
echo "Addresses on standard input, one answer each (0x0 lies below every section):"
printf '0x%s\n' "$(nm "$work/demo" | awk '$3 == "area" { print $1 }')" 0x0 | "$whereat" -e "$work/demo" -s -f | paste - -
