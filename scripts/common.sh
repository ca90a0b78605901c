#!/usr/bin/env bash
# Shared by scripts/demo and scripts/test: install missing build packages, configure, build.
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
    cmake -S "$VELMO_ROOT" -B "$dir" -G Ninja "${args[@]}" >/dev/null
    if ((${#targets[@]})); then
        cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
    else
        cmake --build "$dir" -j "$(nproc)"
    fi
}

VELMO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
