#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times the checked join of a 1 GiB file in 100 MiB parts (its list of sums
# beside them), on a tmpfs of its own and in a folder on the work disk:
#   - the whole process, `quillet --join FIRST --output TARGET --force`;
#   - the join handler alone (bench/quillet_bench join, the window offscreen),
#     timed to the end of its run (with "keep"), the target flushed;
# against `openssl dgst -sha256` of the input (hashing it once: the limit),
# and against cat of the parts into the target, then openssl dgst -sha256 of
# every part and of the target (the same checks done by the system's tools;
# on the disk followed by a sync of the target, as Quillet's run ends only
# once its target is on the medium).
# With a second build folder (of an earlier commit), its program and handler
# run beside this build's in every round, for a before and after. Rounds
# alternate their order. Prints, per place, medians and ranges of wall time
# and of CPU time, and the median and range of the per-round ratios.
# Needs root for the mount. Not a test.
#   bench/overlap_bench.sh [ROUNDS] [EARLIER_BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-3}
earlier=${2:-}
part=100M
buffer=102400
build=${QUILLET_BUILD:-$root/build}

for dir in "$build" ${earlier:+"$earlier"}; do
  [ -x "$dir/quillet" ] && [ -x "$dir/bench/quillet_bench" ] ||
    { echo "$dir holds no quillet and bench/quillet_bench (cmake --build $dir --target quillet quillet_bench)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/quillet-overlap.XXXXXX")
disk=$(mktemp -d "$root/build/overlap-disk.XXXXXX")
mounted=""
cleanup() {
  [ -n "$mounted" ] && { umount "$work/mem" 2>/dev/null || umount -l "$work/mem"; }
  rm -rf "$work" "$disk"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen
mkdir -p "$XDG_RUNTIME_DIR" "$work/mem" && chmod 700 "$XDG_RUNTIME_DIR"
mount -t tmpfs -o size=4g tmpfs "$work/mem" && mounted=yes

. "$(dirname "${BASH_SOURCE[0]}")/stats.sh"  # median, range
wall() {  # command...: its wall time and CPU time in seconds
  local TIMEFORMAT='%6R %6U %6S'
  { time "$@" >/dev/null 2>&1; } 2>&1 | tail -n 1 | awk '{ printf "%.6f %.6f\n", $1, $2 + $3 }'
}
handler() { "$@" | sed -n 's/.*seconds=\([0-9.]*\) cpu=\([0-9.]*\).*/\1 \2/p'; }

# name: program_after, handler_after, [program_before, handler_before,] dgst, tools
program_after() { rm -f "$place/joined"; wall "$build/quillet" --join "$place/parts/input.bin.001" --output "$place/joined" --force; }
program_before() { rm -f "$place/joined"; wall "$earlier/quillet" --join "$place/parts/input.bin.001" --output "$place/joined" --force; }
# To the end of the run, its target on the medium, as the program's time is.
handler_after() { rm -f "$place/joined"; handler "$build/bench/quillet_bench" join "$place/parts/input.bin.001" "$place/joined" "$buffer" keep; }
handler_before() { rm -f "$place/joined"; handler "$earlier/bench/quillet_bench" join "$place/parts/input.bin.001" "$place/joined" "$buffer" keep; }
dgst() { wall openssl dgst -sha256 "$place/input.bin"; }
tools() {
  rm -f "$place/joined"
  wall bash -c "cat '$place/parts/'input.bin.[0-9][0-9][0-9] >'$place/joined' &&
                openssl dgst -sha256 '$place/parts/'input.bin.[0-9][0-9][0-9] '$place/joined' >/dev/null &&
                { [ '$place' = '$work/mem' ] || sync '$place/joined'; }"
}

runs="program_after handler_after ${earlier:+program_before handler_before} dgst tools"
row() {  # name column
  cut -d' ' -f"$2" "$times/$1" >"$work/column"
  printf "  %-15s median %7.3f s  range %s\n" "$1" "$(median <"$work/column")" "$(range <"$work/column")"
}
ratio() {  # a b column
  paste -d' ' <(cut -d' ' -f"$3" "$times/$1") <(cut -d' ' -f"$3" "$times/$2") |
    awk '{ printf "%.3f\n", $1 / $2 }' >"$work/ratio"
  printf "  %-32s median %.3f  range %s\n" "$1 / $2" "$(median <"$work/ratio")" "$(range <"$work/ratio")"
}

for place in "$work/mem" "$disk"; do
  [ "$place" = "$work/mem" ] && label="tmpfs" || label="work disk ($(df --output=fstype "$disk" | tail -n 1))"
  times="$work/times-$(basename "$place")"
  mkdir -p "$times" "$place/parts"
  head -c $((1024 * 1024 * 1024)) /dev/urandom >"$place/input.bin"
  "$build/quillet" --split "$place/input.bin" --size "$part" --output "$place/parts/input.bin" >/dev/null 2>&1
  echo "$label: 1 GiB in parts of $part, $rounds rounds, $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
  for ((r = 1; r <= rounds; r++)); do
    order=$runs
    ((r % 2)) || order=$(tr ' ' '\n' <<<"$runs" | tac | tr '\n' ' ')
    for run in $order; do $run >>"$times/$run"; done
    cmp -s "$place/joined" "$place/input.bin" || { echo "the joined file differs" >&2; exit 1; }
  done
  for column in 1 2; do
    [ "$column" = 1 ] && echo " wall time:" || echo " CPU time:"
    for run in $runs; do row "$run" "$column"; done
    echo "  ratios per round:"
    for run in program_after handler_after ${earlier:+program_before handler_before}; do
      ratio "$run" dgst "$column"
      ratio "$run" tools "$column"
    done
  done
  rm -rf "$place/parts" "$place/input.bin" "$place/joined"
done
