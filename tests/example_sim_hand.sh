#!/usr/bin/env bash
# Every simulated mode of velmo_example starts the simulator that VELMO_SIM_HAND names. Without
# it (or with a wrong one) each stops with status 1 and a message naming the value to set: the
# simulator as the build made it.
#   example_sim_hand.sh EXAMPLE SIM_HAND
set -uo pipefail
example=$1 sim_hand=$2
failed=0
run() { # run ENV_SETTING ARGS...: ENV_SETTING "-" leaves VELMO_SIM_HAND unset
    local setting=$1
    shift
    local err status
    if [ "$setting" = "-" ]; then
        err=$(env -u VELMO_SIM_HAND "$example" "$@" 2>&1 >/dev/null </dev/null)
    else
        err=$(env VELMO_SIM_HAND="$setting" "$example" "$@" 2>&1 >/dev/null </dev/null)
    fi
    status=$?
    if [ "$status" -ne 1 ] || ! grep -qF "VELMO_SIM_HAND=$sim_hand" <<<"$err"; then
        echo "velmo_example $* (VELMO_SIM_HAND ${setting/#-/unset}): status $status, stderr:"
        echo "$err"
        failed=1
    fi
}
while IFS= read -r args; do
    run - $args
done <<'MODES'

canfd
can20
--collect
touch 11
touch 4 can20
--zqwl canfd
--zqwl can20
protobuf
--upgrade /dev/null
canfd --upgrade /dev/null
can20 --upgrade /dev/null
MODES
run /nonexistent/velmo_sim_hand canfd
[ "$failed" -eq 0 ] && echo "every simulated mode named VELMO_SIM_HAND=$sim_hand"
exit "$failed"
