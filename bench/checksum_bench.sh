#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times Quillet's split and join with checksums on a 1 GiB file held in
# memory (a tmpfs of its own, so only the processor counts), in rounds whose
# order alternates, against the same work done by the system's tools:
#   - split writing <base>.sha256 against split, then openssl dgst -sha256
#     of every part and of the input (the sums the list holds);
#   - join checking every part and the whole against cat, then openssl dgst
#     -sha256 of every part and of the joined file;
#   - both against openssl dgst -sha256 of the input alone: hashing the
#     input once is the limit a run with checksums cannot beat.
# Prints medians and ranges in wall time and in CPU time (user and system
# of the whole process: on a busy machine the wall time of a run that hashes
# on two threads suffers more than that of a tool that hashes on one), and
# the median and range of the per-round ratios. Needs root for the mount.
# Not a test.
#   bench/checksum_bench.sh [ROUNDS] [PART_SIZE]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-7}
part=${2:-104857600}   # 100 MiB: 11 parts of a 1 GiB file
buffer=102400

"$root/scripts/build.sh" "$root/build/benchmark" -DCMAKE_BUILD_TYPE=Release | grep -E "error|FAILED" || true
bench="$root/build/benchmark/bench/quillet_bench"
[ -x "$bench" ] || { echo "the benchmark driver did not build" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/quillet-sums.XXXXXX")
mounted=""
cleanup() {
  [ -n "$mounted" ] && { umount "$work/mem" 2>/dev/null || umount -l "$work/mem"; }
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_RUNTIME_DIR" "$work/mem" "$work/times" && chmod 700 "$XDG_RUNTIME_DIR"
mount -t tmpfs -o size=5g tmpfs "$work/mem" && mounted=yes
mem=$work/mem
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$mem/input.bin"

. "$(dirname "${BASH_SOURCE[0]}")/stats.sh"  # median, range
wall() {  # command...: its wall time and CPU time in seconds
  local TIMEFORMAT='%6R %6U %6S'
  { time "$@" >/dev/null; } 2>&1 | tail -n 1 | awk '{ printf "%.6f %.6f\n", $1, $2 + $3 }'
}
quillet() { "$@" | sed -n 's/.*seconds=\([0-9.]*\) cpu=\([0-9.]*\).*/\1 \2/p'; }
fresh() { rm -rf "$mem/out" && mkdir "$mem/out"; }

split_quillet() { fresh; quillet "$bench" split "$mem/input.bin" "$part" "$mem/out/input.bin" "$buffer" sums; }
split_tools() {
  fresh
  wall bash -c "split -b $part -d -a 3 --numeric-suffixes=1 '$mem/input.bin' '$mem/out/input.bin.' &&
                openssl dgst -sha256 '$mem/out/'input.bin.[0-9][0-9][0-9] '$mem/input.bin' >'$mem/out/sums'"
}
hash_limit() { wall openssl dgst -sha256 "$mem/input.bin"; }
# The parts and their list, made once for the joins.
fresh
"$bench" split "$mem/input.bin" "$part" "$mem/out/input.bin" "$buffer" sums >/dev/null
rm -rf "$mem/parts" && mv "$mem/out" "$mem/parts"
join_quillet() { rm -f "$mem/joined"; quillet "$bench" join "$mem/parts/input.bin.001" "$mem/joined" "$buffer"; }
join_tools() {
  rm -f "$mem/joined"
  wall bash -c "cat '$mem/parts/'input.bin.[0-9][0-9][0-9] >'$mem/joined' &&
                openssl dgst -sha256 '$mem/parts/'input.bin.[0-9][0-9][0-9] '$mem/joined' >/dev/null"
}

echo "1 GiB on a tmpfs, parts of $part bytes, $rounds rounds, $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then order="split_quillet split_tools join_quillet join_tools hash_limit"
  else order="hash_limit join_tools join_quillet split_tools split_quillet"; fi
  for run in $order; do $run >>"$work/times/$run"; done
done
[ "$(cmp -s "$mem/joined" "$mem/input.bin" && echo same)" = same ] || { echo "the joined file differs" >&2; exit 1; }

row() {  # name column
  cut -d' ' -f"$2" "$work/times/$1" >"$work/column"
  printf "  %-14s median %.3f s  range %s\n" "$1" "$(median <"$work/column")" "$(range <"$work/column")"
}
ratio() {  # a b column label
  paste -d' ' <(cut -d' ' -f"$3" "$work/times/$1") <(cut -d' ' -f"$3" "$work/times/$2") |
    awk '{ printf "%.3f\n", $1 / $2 }' >"$work/ratio"
  printf "  %-34s median %.3f  range %s\n" "$4" "$(median <"$work/ratio")" "$(range <"$work/ratio")"
}
for column in 1 2; do
  [ "$column" = 1 ] && echo "wall time:" || echo "CPU time:"
  for t in split_quillet split_tools join_quillet join_tools hash_limit; do row $t $column; done
  echo " ratios per round:"
  ratio split_quillet split_tools $column "split: Quillet / split + dgst"
  ratio split_quillet hash_limit $column "split: Quillet / dgst of the input"
  ratio join_quillet join_tools $column "join: Quillet / cat + dgst"
  ratio join_quillet hash_limit $column "join: Quillet / dgst of the input"
done
