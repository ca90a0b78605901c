#!/usr/bin/env bash
# velmo_sim_hand refuses a wrong option with exit status 2 and prints the hardware types it has
# hands of, whatever the mode: a wrong --hand (an unknown type, a bad slave id, not ID:TYPE) and
# an unknown option alike.
#   sim_hand_options.sh SIM_HAND
set -uo pipefail
sim_hand=$1
types="hardware types: 1 2 3 4 10 11 12 13 14"
failed=0
while IFS= read -r args; do
    # Nothing to serve: stdin is closed, so a simulator that did start ends at once.
    err=$("$sim_hand" $args </dev/null 2>&1 >/dev/null)
    status=$?
    if [ "$status" -ne 2 ] || ! grep -qxF "$types" <<<"$err"; then
        echo "velmo_sim_hand $args: status $status, stderr:"
        echo "$err"
        failed=1
    fi
done <<'CASES'
--hand 1:5
--hand 1:99
--hand 1:300
--hand 0:10
--hand 248:10
--hand 1:x
--hand 1
--can-stdio can20 --hand 2:5
--zqwl canfd --hand 1:9
--protobuf --hand 1:5
--bootloader --hand 1:5
--no-such-option
CASES
[ "$failed" -eq 0 ] && echo "every wrong option listed the hardware types"
exit "$failed"
