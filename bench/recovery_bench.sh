#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times the recovery data's pass alone: MD5, CRC-32 and the block's sum over
# every byte of a 1 GiB file read from the page cache (a tmpfs of its own),
# in parts of 100 MiB and of a floppy's 1457664 bytes, against openssl dgst
# -md5 of the same file, in rounds whose order alternates. The pass hashes
# more than md5 does: each part's slice is hashed again to its zero-padded
# end (76 MiB more for the last 100 MiB part of a 1 GiB file). Prints medians
# and ranges in wall and in CPU time and the median and range of the
# per-round ratios, then the kernels alone (GB/s of input for each
# instruction set the processor has). Needs root for the mount. Not a test.
#   bench/recovery_bench.sh [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-7}
floppy=1457664

# Only the driver: it needs no window.
cmake -S "$root" -B "$root/build/benchmark" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/benchmark" --target recovery_bench | grep -E "error|FAILED" || true
bench="$root/build/benchmark/bench/recovery_bench"
[ -x "$bench" ] || { echo "the benchmark driver did not build" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/quillet-recovery.XXXXXX")
mounted=""
cleanup() {
  [ -n "$mounted" ] && { umount "$work/mem" 2>/dev/null || umount -l "$work/mem"; }
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/mem" "$work/times"
mount -t tmpfs -o size=2g tmpfs "$work/mem" && mounted=yes
input=$work/mem/input.bin
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$input"

median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
range() { sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s-%s", lo, hi }'; }
wall() {  # command...: its wall time and CPU time in seconds
  local TIMEFORMAT='%6R %6U %6S'
  { time "$@" >/dev/null; } 2>&1 | tail -n 1 | awk '{ printf "%.6f %.6f\n", $1, $2 + $3 }'
}
pass() { "$bench" pass "$input" "$1" | sed -n 's/^seconds=\([0-9.]*\) cpu=\([0-9.]*\).*/\1 \2/p'; }
pass_100MiB() { pass 104857600; }
pass_floppy() { pass $floppy; }
md5() { wall openssl dgst -md5 "$input"; }

echo "1 GiB in a tmpfs, $rounds rounds, $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then order="pass_100MiB pass_floppy md5"; else order="md5 pass_floppy pass_100MiB"; fi
  for run in $order; do $run >>"$work/times/$run"; done
done

row() {  # name column
  cut -d' ' -f"$2" "$work/times/$1" >"$work/column"
  printf "  %-12s median %.3f s  range %s\n" "$1" "$(median <"$work/column")" "$(range <"$work/column")"
}
ratio() {  # a b column label
  paste -d' ' <(cut -d' ' -f"$3" "$work/times/$1") <(cut -d' ' -f"$3" "$work/times/$2") |
    awk '{ printf "%.3f\n", $1 / $2 }' >"$work/ratio"
  printf "  %-32s median %.3f  range %s\n" "$4" "$(median <"$work/ratio")" "$(range <"$work/ratio")"
}
for column in 1 2; do
  [ "$column" = 1 ] && echo "wall time:" || echo "CPU time:"
  for t in pass_100MiB pass_floppy md5; do row $t $column; done
  echo " ratios per round:"
  ratio pass_100MiB md5 $column "100 MiB parts / dgst -md5"
  ratio pass_floppy md5 $column "floppy parts / dgst -md5"
done
echo "kernels alone:"
"$bench" kernels "$rounds"
