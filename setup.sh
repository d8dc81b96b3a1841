#!/bin/bash
# One entry point for a fresh Debian machine:
#   ./setup.sh demo    install what is missing, build, run the demonstration
#   ./setup.sh test    install what is missing, build, run the whole test suite
#   ./setup.sh build   install what is missing and build only
#   ./setup.sh lint    check the tree's format and run clang-tidy over it (tests/lint.sh)
#   ./setup.sh packages  install what is missing, build the Debian packages into build-deb/
#   ./setup.sh fresh   run demo and test as on a new machine: in a minimal Debian
#                      root made for the run (tests/freshroot/run.sh)
# Environment: SANITIZE=1 builds and tests a debug build with AddressSanitizer
# and UBSan (in build-asan/); JOBS=N sets the build parallelism and that of
# the tests (at least four tests at once: see run_tests).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")" && pwd)"
cd "$ROOT"
ACTION="${1:-test}"
JOBS="${JOBS:-$(nproc)}"

say() { printf '\n==> %s\n' "$*"; }
die() { printf 'setup.sh: %s\n' "$*" >&2; exit 1; }

need_root() {
    [ "$(id -u)" -eq 0 ] || die "run me as root (sudo ./setup.sh $ACTION): the tests build network namespaces and install packages"
}

# What a build needs is debian/control's Build-Depends (with -Arch and -Indep),
# plus build-essential, which Debian's builds take as given; what only the
# tests, the demonstration and the lint need beyond that is in the packages.txt
# files of the parts that need it.  Both are installed from these lists alone.
build_depends() {
    awk '
        /^#/ { next }
        /^[[:space:]]*$/ { if (seen) exit; next }
        { seen = 1 }
        /^[^[:space:]]/ {
            name = tolower($0); sub(/:.*/, "", name)
            wanted = (name ~ /^build-depends(-arch|-indep)?$/)
            if (wanted) { value = $0; sub(/^[^:]*:/, "", value); printf ",%s", value }
            next
        }
        wanted { printf " %s", $0 }
    ' "$ROOT/debian/control"
}

# Package names, one a line, with # comments.
list_packages() {
    sed -e 's/#.*//' -e 's/[[:space:]]//g' "$@" | grep -v '^$' | sort -u
}

wanted_packages() {
    find "$ROOT" -name packages.txt -not -path "$ROOT/build*" -not -path "$ROOT/.git/*" -exec cat {} + | list_packages
}

# One dependency list in apt's syntax (alternatives with |, versions in
# parentheses, :any), normalised to "a, b | c (>= 1), ...".
as_dependencies() {
    tr '\n' ',' |
        sed -e 's/[[:space:]]\+/ /g' -e 's/ *, */,/g' -e 's/,,*/,/g' -e 's/^,//' -e 's/,$//' -e 's/,/, /g'
}

# apt waits for a dpkg lock held by another install rather than failing at once.
APT=(apt-get -o DPkg::Lock::Timeout=600)

wanted_dependencies() {
    { echo build-essential; build_depends; wanted_packages; } | as_dependencies
}

# install_missing_packages [DEPENDENCIES]: by default, what the build and the suite need.
install_missing_packages() {
    local deps plan
    deps="${1:-$(wanted_dependencies)}"
    # A simulation says what is missing; it fails when the package lists do
    # not know a package yet (a new machine has none), which an update fixes.
    if plan="$("${APT[@]}" satisfy -s -q --no-install-recommends "$deps" 2>/dev/null)" &&
        ! grep -q '^Inst ' <<<"$plan"; then
        say "all Debian packages present"
        return
    fi
    local names
    names="$(sed -n 's/^Inst \([^ ]*\) .*/\1/p' <<<"${plan:-}" | tr '\n' ' ')"
    [ -n "$names" ] || names="(after an update of the package lists)"
    say "installing the missing Debian packages: $names"
    export DEBIAN_FRONTEND=noninteractive
    # Services that packages would start (rpcbind) are started by the tests themselves.
    local policy=/usr/sbin/policy-rc.d made_policy=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"; chmod +x "$policy"; made_policy=1
    fi
    "${APT[@]}" update -qq
    "${APT[@]}" satisfy -y -qq --no-install-recommends --no-remove "$deps" >/dev/null
    [ "$made_policy" -eq 1 ] && rm -f "$policy"
    return 0
}

build() {
    local dir=build type=RelWithDebInfo extra=()
    if [ "${SANITIZE:-0}" = 1 ]; then
        dir=build-asan type=Debug extra=(-DSANITIZE=ON)
    fi
    say "configuring $dir ($type)"
    cmake -S "$ROOT" -B "$ROOT/$dir" -DCMAKE_BUILD_TYPE="$type" "${extra[@]}" >/dev/null
    say "building with $JOBS jobs"
    cmake --build "$ROOT/$dir" -j "$JOBS"
    BUILD_DIR="$ROOT/$dir"
}

run_tests() {
    # Most of the lab's tests wait on their daemons' rounds rather than
    # compute: on a machine of two cores, two tests at a time would leave it
    # idle half the suite.  The tests that do compute claim their processors.
    local tests=$((JOBS > 4 ? JOBS : 4))
    say "running the test suite (ctest in $BUILD_DIR, $tests at a time)"
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$tests" --timeout 600
}

run_demo() {
    local d
    for d in kairon mapferry whereat; do
        if [ -x "$ROOT/$d/demo.sh" ]; then
            say "demonstration: $d"
            "$ROOT/$d/demo.sh" "$BUILD_DIR"
        fi
    done
}

case "$ACTION" in
    build) need_root; install_missing_packages; build ;;
    lint)  need_root; install_missing_packages
           "$ROOT/tests/lint.sh" format && "$ROOT/tests/lint.sh" tidy "$ROOT/build-tidy" ;;
    packages) need_root; install_missing_packages; "$ROOT/tests/packages/build-debs.sh" "$ROOT/build-deb" -j"$JOBS" ;;
    test)  need_root; install_missing_packages; build; run_tests ;;
    demo)  need_root; install_missing_packages; build; run_demo ;;
    # The machine needs only the tools that make and enter the root.
    fresh) need_root
           install_missing_packages "$(list_packages "$ROOT/tests/freshroot/host-packages.txt" | as_dependencies)"
           "$ROOT/tests/freshroot/run.sh" demo test ;;
    *) die "usage: ./setup.sh demo|test|build|lint|packages|fresh" ;;
esac
