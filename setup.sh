#!/bin/bash
# One entry point for a fresh Debian machine:
#   ./setup.sh demo    install what is missing, build, run the demonstration
#   ./setup.sh test    install what is missing, build, run the whole test suite
#   ./setup.sh build   install what is missing and build only
#   ./setup.sh lint    check the tree's format and run clang-tidy over it (tests/lint.sh)
#   ./setup.sh packages  install what is missing, build the Debian packages into build-deb/
# Environment: SANITIZE=1 builds and tests a debug build with AddressSanitizer
# and UBSan (in build-asan/); JOBS=N sets the build and test parallelism.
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

wanted_packages() {
    find "$ROOT" -name packages.txt -not -path "$ROOT/build*" -not -path "$ROOT/.git/*" -exec cat {} + | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u
}

install_missing_packages() {
    local missing=() p
    for p in $(wanted_packages); do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if [ ${#missing[@]} -eq 0 ]; then
        say "all Debian packages present"
        return
    fi
    say "installing missing Debian packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # Services that packages would start (rpcbind) are started by the tests themselves.
    local policy=/usr/sbin/policy-rc.d made_policy=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"; chmod +x "$policy"; made_policy=1
    fi
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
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
    say "running the test suite (ctest in $BUILD_DIR)"
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 600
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
    *) die "usage: ./setup.sh demo|test|build|lint|packages" ;;
esac
