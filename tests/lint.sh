#!/bin/bash
# The tree's house style.
#   tests/lint.sh format        every C++ file of the tree is as clang-format leaves it
#   tests/lint.sh fix           reformat them in place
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

case "${1:-format}" in
    format) check_format ;;
    fix) cxx_files | xargs clang-format -i ;;
    *) echo "usage: tests/lint.sh format|fix" >&2; exit 2 ;;
esac
