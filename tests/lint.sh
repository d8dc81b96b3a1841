#!/bin/bash
# The tree's house style.
#   tests/lint.sh format        every C++ file of the tree is as clang-format leaves it
#   tests/lint.sh fix           reformat them in place
#   tests/lint.sh tidy [BUILD]  clang-tidy (.clang-tidy) over every C++ file the build compiles;
#                               BUILD (default build-tidy) is configured with a compilation database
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

check_tidy() {
    local build="${1:-build-tidy}"
    cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
    # The sources of this tree that the build compiles, each once.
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
    local jobs
    jobs="${JOBS:-$(nproc)}"
    if ! xargs -P "$jobs" -n 1 clang-tidy -p "$build" --quiet <"$build/tidy-files" >"$build/tidy.out" 2>/dev/null; then
        grep -E 'warning:|error:' "$build/tidy.out" | sort -u >&2
        echo "lint: clang-tidy found the above (all of its output: $build/tidy.out)" >&2
        return 1
    fi
}

case "${1:-format}" in
    format) check_format ;;
    fix) cxx_files | xargs clang-format -i ;;
    tidy) check_tidy "${2:-}" ;;
    *) echo "usage: tests/lint.sh format|fix|tidy [BUILD]" >&2; exit 2 ;;
esac
