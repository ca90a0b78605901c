#!/usr/bin/env bash
# Runs `velmo_example --detect --port PTY --protocol N` against a simulated hand
# that velmo_sim_hand serves on a pty named on its first output line.
#   example_detect.sh EXAMPLE SIM_HAND PROTOCOL SIM_ARGS...
set -euo pipefail
example=$1 sim_hand=$2 protocol=$3
shift 3
coproc SIM { "$sim_hand" "$@"; }
trap 'kill "$SIM_PID" 2>/dev/null || true' EXIT
read -r pty <&"${SIM[0]}"
"$example" --detect --port "$pty" --protocol "$protocol"
