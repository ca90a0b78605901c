#!/usr/bin/env bash
# Shared by the scripts: install missing build packages, configure, build, run ctest.
set -euo pipefail

VELMO_PACKAGES=(build-essential cmake ninja-build pkg-config lld
    libspdlog-dev libfmt-dev nlohmann-json3-dev libusb-1.0-0-dev libudev-dev
    libgtest-dev libgmock-dev libbenchmark-dev)

install_missing_packages() {
    local missing=()
    for p in "${VELMO_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if ((${#missing[@]})); then
        echo "Installing: ${missing[*]}"
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
    fi
}

# configure_and_build BUILD_DIR [cmake args...] [-- targets...]
configure_and_build() {
    local dir=$1
    shift
    local args=() targets=()
    while (($#)) && [ "$1" != "--" ]; do args+=("$1"); shift; done
    if (($#)); then shift; targets=("$@"); fi
    # A compiler cache, where the machine has one, makes a rebuild of unchanged sources cheap.
    # Its paths stay absolute (no base directory): the tests find their data through paths the
    # build writes into them.
    if command -v ccache >/dev/null; then
        export CCACHE_BASEDIR=
        args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    fi
    cmake -S "$VELMO_ROOT" -B "$dir" -G Ninja "${args[@]}" >/dev/null
    # cmake --build takes its job count from CMAKE_BUILD_PARALLEL_LEVEL itself when the caller
    # sets it (a shared machine); otherwise every core.
    local jobs=()
    [ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ] || jobs=(-j "$(nproc)")
    if ((${#targets[@]})); then
        cmake --build "$dir" "${jobs[@]}" --target "${targets[@]}"
    else
        cmake --build "$dir" "${jobs[@]}"
    fi
}

# ctest_jobs MINIMUM: the number of tests to run at once: CTEST_PARALLEL_LEVEL when the caller
# sets it, else the cores, and at least MINIMUM.
ctest_jobs() {
    if [ -n "${CTEST_PARALLEL_LEVEL:-}" ]; then
        echo "$CTEST_PARALLEL_LEVEL"
        return
    fi
    local jobs
    jobs=$(nproc)
    ((jobs >= $1)) || jobs=$1
    echo "$jobs"
}

# ctest_with_one_retry [ctest args...]: runs the tests; when some fail, runs the failed ones once
# more. Many tests talk to a simulated hand against real deadlines, and a loaded machine can make
# one of them miss a deadline now and then; a failure that repeats still fails the run, and the
# first failure's output stays in the log. A sanitizer's report is never given a second run.
ctest_with_one_retry() {
    local log
    log=$(mktemp)
    if ctest "$@" 2>&1 | tee "$log"; then
        rm -f "$log"
        return 0
    fi
    if grep -qE "ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:" "$log"; then
        rm -f "$log"
        echo "A sanitizer reported an error: no second run."
        return 1
    fi
    rm -f "$log"
    echo "Running the failed tests once more:"
    ctest "$@" --rerun-failed
}

VELMO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
