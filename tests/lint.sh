#!/bin/bash
# The tree's house style.
#   tests/lint.sh format        every C++ file of the tree is as clang-format leaves it
#   tests/lint.sh fix           reformat them in place
#   tests/lint.sh tidy [BUILD]  clang-tidy (.clang-tidy) over every C++ file the build compiles;
#                               BUILD (default build-tidy) is configured with a compilation database
#   tests/lint.sh tidy-db BUILD            only configure BUILD and list the files
#   tests/lint.sh tidy-shard BUILD I/N     clang-tidy over the I-th of N shares of those files
#                               (the suite runs the shares as tests of their own, each short)
# Test fixtures (C sources whose line numbers the tests read) are data, not code.
set -euo pipefail
cd "$(dirname "$0")/.."

cxx_files() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -co --exclude-standard -- '*.cpp' '*.h'
    else
        find . -path './build*' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||'
    fi | while read -r f; do
        [ -f "$f" ] && printf '%s\n' "$f"
    done
}

check_format() {
    local bad=0 f
    while read -r f; do
        if ! clang-format --dry-run -Werror "$f" 2>/dev/null; then
            echo "lint: $f is not in the tree's format (tests/lint.sh fix reformats it)" >&2
            bad=1
        fi
    done < <(cxx_files)
    return $bad
}

# Configures BUILD with a compilation database and lists the sources of this
# tree that it compiles, each once, in BUILD/tidy-files.
tidy_db() {
    local build="$1"
    cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
    python3 - "$build/compile_commands.json" "$PWD" <<'PY' >"$build/tidy-files"
import json, os, sys
top = sys.argv[2] + "/"
seen = set()
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(top) and not path.startswith(top + "build") and path not in seen:
        seen.add(path)
        print(path)
PY
}

# run_tidy BUILD OUT: clang-tidy over the files on standard input.
run_tidy() {
    local build="$1" out="$2" jobs
    jobs="${JOBS:-$(nproc)}"
    if ! xargs -r -P "$jobs" -n 1 clang-tidy -p "$build" --quiet >"$out" 2>/dev/null; then
        grep -E 'warning:|error:' "$out" | sort -u >&2
        echo "lint: clang-tidy found the above (all of its output: $out)" >&2
        return 1
    fi
}

check_tidy() {
    local build="${1:-build-tidy}"
    tidy_db "$build"
    run_tidy "$build" "$build/tidy.out" <"$build/tidy-files"
}

# The I-th of N shares: every N-th file of the sorted list, from the I-th on,
# so that the many small test files and the few large ones spread evenly.
check_tidy_shard() {
    local build="$1" share="$2" i n
    i="${share%/*}" n="${share#*/}"
    [[ "$i" =~ ^[0-9]+$ && "$n" =~ ^[0-9]+$ && "$i" -ge 1 && "$i" -le "$n" ]] ||
        { echo "lint: tidy-shard wants I/N with 1 <= I <= N, not $share" >&2; return 2; }
    [ -s "$build/tidy-files" ] || { echo "lint: no $build/tidy-files: run tests/lint.sh tidy-db $build" >&2; return 2; }
    sort "$build/tidy-files" | awk -v i="$i" -v n="$n" '(NR - 1) % n == i - 1' |
        run_tidy "$build" "$build/tidy.out.$i"
}

case "${1:-format}" in
    format) check_format ;;
    fix) cxx_files | xargs clang-format -i ;;
    tidy) check_tidy "${2:-}" ;;
    tidy-db) tidy_db "${2:?usage: tests/lint.sh tidy-db BUILD}" ;;
    tidy-shard) check_tidy_shard "${2:?usage: tests/lint.sh tidy-shard BUILD I/N}" "${3:?usage: tests/lint.sh tidy-shard BUILD I/N}" ;;
    *) echo "usage: tests/lint.sh format|fix|tidy [BUILD]|tidy-db BUILD|tidy-shard BUILD I/N" >&2; exit 2 ;;
esac
