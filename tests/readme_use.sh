#!/usr/bin/env bash
# Builds the README's "Use" program with the README's own commands, once against the build tree
# and once against an install under a temporary prefix (cmake --install, pkg-config), and runs
# each against a simulated hand on a pty: the first through the README's recipe for a simulator
# started in the background ("Without hardware"), with a simulator that is slow to print its
# port. Then the pieces of "Opening a hand on each link": each C
# piece compiles as it stands; the CAN piece, given the host's CAN functions over the simulator's
# CAN stream, reads device information and touch status from simulated CAN 2.0 hands; the Python
# piece runs from the top of a tree as the README has it and moves the simulated hand.
#   readme_use.sh SOURCE_DIR BUILD_DIR SIM_HAND
set -euo pipefail
source_dir=$1 build_dir=$2 sim_hand=$3
readme="$source_dir/README.md"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The program: the first C block after the "## Use" heading.
awk '/^## Use$/ { use = 1 } use && /^```c$/ { code = 1; next } code && /^```$/ { exit }
     code { print }' "$readme" >"$work/use.c"
# The two commands, as the README writes them.
build_tree_command=$(grep -m1 '^gcc use.c -Iinclude' "$readme")
installed_command=$(grep -m1 '^gcc use.c \$(pkg-config' "$readme")

# A program built with a sanitized library must not stop over the runtime's place in the list
# of loaded libraries.
export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0

coproc SIM { "$sim_hand"; }
trap 'kill "$SIM_PID" 2>/dev/null || true; rm -rf "$work"' EXIT
read -r pty <&"${SIM[0]}"

# The build tree as the README has it: include/ and build-demo/ side by side. Its simulator is
# one that prints its port only after a while, as a loaded machine may start it.
mkdir -p "$work/tree/build-demo/tests"
ln -s "$source_dir/include" "$work/tree/include"
for f in "$build_dir"/*; do
    [ "$(basename "$f")" = tests ] || ln -s "$f" "$work/tree/build-demo/"
done
printf '#!/bin/sh\nsleep 0.5\nexec "%s" "$@"\n' "$sim_hand" >"$work/tree/build-demo/tests/velmo_sim_hand"
chmod +x "$work/tree/build-demo/tests/velmo_sim_hand"
cp "$work/use.c" "$work/tree/"
(cd "$work/tree" && eval "$build_tree_command")

# The recipe of "Without hardware" that starts the simulator in the background, reads its port
# and runs the program on it, as the README writes it (a trap ends the simulator should it fail).
awk '/^## / { inside = ($0 == "## Without hardware") }
     inside && /^ *```sh$/ { code = 1; block = ""; next }
     code && /^ *```$/ { code = 0; if (block ~ /--ignore-stdin > port.txt/) { printf "%s", block; exit } next }
     code { sub(/^  /, ""); block = block $0 "\n" }' "$readme" >"$work/recipe.sh"
grep -q 'velmo_sim_hand --ignore-stdin' "$work/recipe.sh" ||
    { echo "the README's background recipe was not found"; exit 1; }
(cd "$work/tree" && bash -eu -c 'trap '\''kill "${sim:-}" 2>/dev/null || true'\'' EXIT
                                 source "$1"' recipe "$work/recipe.sh")

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
for f in lib/libqz_velmo_sdk.so lib/libqz_velmo_sdk.so.2 include/qz_velmo_sdk.h \
         lib/pkgconfig/qz_velmo_sdk.pc; do
    [ -e "$work/prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
mkdir "$work/installed"
cp "$work/use.c" "$work/installed/"
(cd "$work/installed" && export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" &&
    eval "$installed_command" && LD_LIBRARY_PATH="$work/prefix/lib" ./use "$pty")

# The section "Opening a hand on each link": every C piece compiles on its own against the
# header, without a warning; the Python piece runs against the simulated hand.
awk -v dir="$work" '
    /^## / { inside = ($0 == "## Opening a hand on each link") }
    inside && /^```c$/ { n++; file = dir "/snippet" n ".c"; code = 1; next }
    inside && /^```python$/ { file = dir "/snippet.py"; code = 1; next }
    code && /^```$/ { code = 0; next }
    code { print > file }' "$readme"
compiled=0
for c in "$work"/snippet*.c; do
    gcc -std=c11 -Wall -Wextra -Werror -I"$source_dir/include" -c "$c" -o "${c%.c}.o"
    compiled=$((compiled + 1))
done
echo "snippets compiled: $compiled"
[ "$compiled" -ge 3 ] || { echo "the C pieces of the section were not found"; exit 1; }

# The CAN piece over the host's callbacks, with the host's two functions written over the
# simulator's CAN stream (tests/readme_can_host.c), against a CAN 2.0 bus of two hands.
can_piece=$(grep -l '^int host_can_receive(' "$work"/snippet*.c | head -n1)
[ -n "$can_piece" ] || { echo "the CAN piece of the section was not found"; exit 1; }
gcc -std=gnu11 -Wall -Wextra -Werror -I"$source_dir/include" "$can_piece" \
    "$source_dir/tests/readme_can_host.c" -L"$build_dir" -Wl,-rpath,"$build_dir" -lqz_velmo_sdk \
    -o "$work/can_host"
"$work/can_host" "$sim_hand"

[ -f "$work/snippet.py" ] || { echo "the Python piece of the section was not found"; exit 1; }
if command -v python3 >/dev/null; then
    # A sanitized library needs its runtime loaded first in a program built without it. The
    # piece finds the library by itself, from the top of the tree.
    asan=$(ldd "$build_dir/libqz_velmo_sdk.so" | awk '/libasan/ { print $3 }')
    (cd "$work/tree" && LD_PRELOAD="$asan" python3 "$work/snippet.py" "$pty")
else
    echo "python3 not found: the Python piece was not run"
fi
