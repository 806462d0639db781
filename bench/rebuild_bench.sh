#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times the rebuild of one lost 100 MiB part of a 1 GiB series split with
# recovery data (as the join does it: the set loaded, the part rebuilt under
# its name, checked and on the medium) against one read of the other parts
# with cat, each after the page cache is dropped, on the disk, in rounds whose
# order alternates. Prints medians and ranges and the per-round ratio.
# Needs root (to drop the caches). Not a test.
#   bench/rebuild_bench.sh [ROUNDS] [WORK_FOLDER] [BUILD_FOLDER]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-3}
work=$(mktemp -d "${2:-${TMPDIR:-/var/tmp}}/quillet-rebuild.XXXXXX")
build=${3:-$root/build}
quillet=$build/quillet
bench=$build/bench/recovery_bench
[ -x "$quillet" ] && [ -x "$bench" ] || { echo "build quillet and recovery_bench in $build first" >&2; exit 1; }
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_RUNTIME_DIR" "$work/times" && chmod 700 "$XDG_RUNTIME_DIR"

head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/in.bin"
"$quillet" --split "$work/in.bin" --size 100M --no-checksums --recovery 2>/dev/null
rm "$work/in.bin"
lost=in.bin.003
others=$(cd "$work" && ls in.bin.[0-9][0-9][0-9] | grep -vx "$lost")
cp "$work/$lost" "$work/good"

drop() { sync; echo 3 >/proc/sys/vm/drop_caches; }
seconds() {  # command...: its wall time
  local TIMEFORMAT='%6R'
  { time "$@" >/dev/null; } 2>&1 | tail -n 1
}
rebuild() {
  rm -f "$work/$lost"
  drop
  "$bench" rebuild "$work" in.bin "$lost" | sed -n 's/^seconds=//p'
  cmp -s "$work/$lost" "$work/good" || { echo "the rebuilt part differs" >&2; exit 1; }
}
read_others() {
  drop
  (cd "$work" && seconds cat $others)
}

for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then order="rebuild read_others"; else order="read_others rebuild"; fi
  for run in $order; do $run >>"$work/times/$run"; done
done

. "$(dirname "${BASH_SOURCE[0]}")/stats.sh"  # median, range
echo "1 GiB in 11 parts of 100 MiB on $(df --output=source "$work" | tail -n 1), $rounds rounds, load $(cut -d' ' -f1-3 /proc/loadavg)"
for run in rebuild read_others; do
  printf "  %-28s median %.3f s  range %s\n" "$run" "$(median <"$work/times/$run")" "$(range <"$work/times/$run")"
done
paste -d' ' "$work/times/rebuild" "$work/times/read_others" | awk '{ printf "%.3f\n", $1 / $2 }' >"$work/ratio"
printf "  %-28s median %.3f  range %s\n" "rebuild / cat of the others" "$(median <"$work/ratio")" "$(range <"$work/ratio")"
