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
# instruction set the processor has).
# Then Quillet's real split handler (bench/quillet_bench, the window offscreen)
# of the same 1 GiB into 100 MiB and into floppy parts with recovery data,
# with and without the list of sums, against split followed by par2 create
# of the same data: a quarter part's slice and four blocks in par2's own
# volumes (-s<slice> -c4),
# in alternating rounds, in the tmpfs and on the disk (the work folder,
# /var/tmp by default). Quillet ends only once its files are on the medium,
# so the pair is also timed with a sync -f after it.
# Needs root for the mount. Not a test.
#   bench/recovery_bench.sh [ROUNDS] [WORK_FOLDER]
# QUILLET_BENCH_SECTIONS picks some of: pass kernels split-tmpfs split-disk
# (all of them by default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-7}
disk=${2:-$(mktemp -d "${TMPDIR:-/var/tmp}/quillet-recovery-disk.XXXXXX")}
floppy=1457664
sections=${QUILLET_BENCH_SECTIONS:-pass kernels split-tmpfs split-disk}
want() { [[ " $sections " == *" $1 "* ]]; }

# Only the drivers that are timed.
targets=recovery_bench
want split-tmpfs || want split-disk && targets="$targets quillet_bench"
cmake -S "$root" -B "$root/build/benchmark" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/benchmark" --target $targets | grep -E "error|FAILED" || true
bench="$root/build/benchmark/bench/recovery_bench"
quillet="$root/build/benchmark/bench/quillet_bench"
[ -x "$bench" ] || { echo "the benchmark driver did not build" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/quillet-recovery.XXXXXX")
mounted=""
cleanup() {
  [ -n "$mounted" ] && { umount "$work/mem" 2>/dev/null || umount -l "$work/mem"; }
  rm -rf "$work" "$disk"
}
trap cleanup EXIT
# Never the user's own settings; no complaints about a missing runtime folder.
export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_RUNTIME_DIR" "$work/mem" "$work/times" "$disk" && chmod 700 "$XDG_RUNTIME_DIR"
mount -t tmpfs -o size=3g tmpfs "$work/mem" && mounted=yes
input=$work/mem/input.bin
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$input"

. "$(dirname "${BASH_SOURCE[0]}")/stats.sh"  # median, range
wall() {  # command...: its wall time and CPU time in seconds
  local TIMEFORMAT='%6R %6U %6S'
  { time "$@" >/dev/null; } 2>&1 | tail -n 1 | awk '{ printf "%.6f %.6f\n", $1, $2 + $3 }'
}
pass() { "$bench" pass "$input" "$1" | sed -n 's/^seconds=\([0-9.]*\) cpu=\([0-9.]*\).*/\1 \2/p'; }
pass_100MiB() { pass 104857600; }
pass_floppy() { pass $floppy; }
md5() { wall openssl dgst -md5 "$input"; }

row() {  # name column
  cut -d' ' -f"$2" "$work/times/$1" >"$work/column"
  printf "  %-28s median %.3f s  range %s\n" "$1" "$(median <"$work/column")" "$(range <"$work/column")"
}
ratio() {  # a b column label
  paste -d' ' <(cut -d' ' -f"$3" "$work/times/$1") <(cut -d' ' -f"$3" "$work/times/$2") |
    awk '{ printf "%.3f\n", $1 / $2 }' >"$work/ratio"
  printf "  %-40s median %.3f  range %s\n" "$4" "$(median <"$work/ratio")" "$(range <"$work/ratio")"
}

echo "1 GiB in a tmpfs, $rounds rounds, $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
if want pass; then
  for ((r = 1; r <= rounds; r++)); do
    if ((r % 2)); then order="pass_100MiB pass_floppy md5"; else order="md5 pass_floppy pass_100MiB"; fi
    for run in $order; do $run >>"$work/times/$run"; done
  done
  for column in 1 2; do
    [ "$column" = 1 ] && echo "wall time:" || echo "CPU time:"
    for t in pass_100MiB pass_floppy md5; do row $t $column; done
    echo " ratios per round:"
    ratio pass_100MiB md5 $column "100 MiB parts / dgst -md5"
    ratio pass_floppy md5 $column "floppy parts / dgst -md5"
  done
fi
if want kernels; then
  echo "kernels alone:"
  "$bench" kernels "$rounds"
fi

# --- the whole split with recovery data against split + par2 create --------
# Quillet's handler alone (its window's start not counted), as the split and
# join benchmark times it; the pair as whole processes, and the sync -f that
# follows it apart, so that pair+sync is the pair's time to the medium.
quillet_split() {  # input part_size base [sums+recovery|recovery]
  "$quillet" split "$1" "$2" "$3" 102400 "$4" | sed -n 's/.*seconds=\([0-9.]*\) cpu=\([0-9.]*\).*/\1 \2/p'
}
split_section() {  # label folder input
  local label=$1 d=$2 in=$3 size name
  for size in 104857600 $floppy; do
    local slice=$((((size + 3) / 4 + 3) / 4 * 4))  # a quarter part, whole words, as Quillet cuts it
    name="$label-$([ $size = $floppy ] && echo floppy || echo 100MiB)"
    echo "== $name: $(df -h --output=source,fstype "$d" | tail -n 1 | tr -s ' '), parts of $size bytes, slice $slice, $rounds rounds"
    for ((r = 1; r <= rounds; r++)); do
      local order="recovery both pair"
      ((r % 2)) || order="pair both recovery"
      for run in $order; do
        rm -rf "$d/out" && mkdir "$d/out" && sync
        case $run in
          recovery) quillet_split "$in" "$size" "$d/out/input" recovery >>"$work/times/$name-quillet" ;;
          both) quillet_split "$in" "$size" "$d/out/input" sums+recovery >>"$work/times/$name-quillet+sums" ;;
          pair)
            wall bash -c "split -b $size -d -a 3 --numeric-suffixes=1 '$in' '$d/out/input.' &&
                          cd '$d/out' && par2 create -q -q -s$slice -c4 input.par2 input.[0-9][0-9][0-9]" \
              >>"$work/times/$name-pair"
            wall sync -f "$d/out" >>"$work/times/$name-sync"
            paste -d' ' <(tail -n 1 "$work/times/$name-pair") <(tail -n 1 "$work/times/$name-sync") |
              awk '{ printf "%.6f %.6f\n", $1 + $3, $2 + $4 }' >>"$work/times/$name-pair+sync"
            ;;
        esac
      done
    done
    # What was timed is sound: par2 accepts Quillet's files, and they hold what par2's do.
    rm -rf "$d/out" && mkdir "$d/out"
    "$quillet" split "$in" "$size" "$d/out/input" 102400 recovery >/dev/null
    (cd "$d/out" && par2 verify -q -q input.par2) || { echo "par2 does not verify Quillet's files" >&2; exit 1; }
    rm -rf "$d/out"
    for column in 1 2; do
      [ "$column" = 1 ] && echo "wall time:" || echo "CPU time:"
      for t in quillet quillet+sums pair pair+sync; do row "$name-$t" $column; done
      echo " ratios per round:"
      ratio "$name-quillet" "$name-pair" $column "Quillet / split + par2 create"
      ratio "$name-quillet" "$name-pair+sync" $column "Quillet / split + par2 create + sync"
      ratio "$name-quillet+sums" "$name-pair" $column "Quillet with sums / split + par2 create"
    done
  done
}
if want split-tmpfs; then
  split_section tmpfs "$work/mem" "$input"
fi
if want split-disk; then
  head -c $((1024 * 1024 * 1024)) /dev/urandom >"$disk/input.bin"
  split_section disk "$disk" "$disk/input.bin"
fi
