#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times the whole program's split with recovery data for N lost parts
# (quillet --split --recovery=N, N = 1, 2, 4) against split followed by
# par2 create of the same data (the same slice, a quarter part, and 4N
# blocks in par2's own volumes), and against Quillet's split with its list
# of sums alone; then the join that rebuilds N lost parts against par2
# repair followed by cat of the parts. Whole processes, in rounds whose
# order alternates, on a tmpfs of its own and on the disk (the work folder,
# /var/tmp by default; there the tools are followed by sync -f, as Quillet
# ends only once its files are on the medium). Prints medians and ranges of
# the wall time and of the per-round ratios. Needs root for the mount.
# Not a test.
#   bench/redundancy_bench.sh [ROUNDS] [MIB] [WORK_FOLDER]
# QUILLET_BENCH_SECTIONS picks some of: tmpfs disk (both by default);
# QUILLET_PAR2_THREADS gives par2 its -t (its own choice by default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-3}
mib=${2:-1024}
work=${3:-$(mktemp -d "${TMPDIR:-/var/tmp}/quillet-redundancy.XXXXXX")}
part=$((mib * 1024 * 1024 / 10 / 16 * 16))  # ten parts and a short one
slice=$((part / 4))  # as Quillet cuts them: a quarter part, whole words
threads=${QUILLET_PAR2_THREADS:+-t$QUILLET_PAR2_THREADS}

cmake -S "$root" -B "$root/build/benchmark" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
cmake --build "$root/build/benchmark" --target quillet | grep -E "error|FAILED" || true
quillet="$root/build/benchmark/quillet"
[ -x "$quillet" ] || { echo "the program did not build" >&2; exit 1; }
mkdir -p "$work"
mounted=""
cleanup() {
  [ -n "$mounted" ] && { umount "$work/mem" 2>/dev/null || umount -l "$work/mem"; }
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$work/config"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
mkdir -p "$work/mem" "$work/disk" "$work/times"

. "$(dirname "${BASH_SOURCE[0]}")/stats.sh"  # median, range
timed() {  # command...: its wall time in seconds
  local TIMEFORMAT='%6R'
  { time "$@" >/dev/null 2>"$work/stderr"; } 2>&1 | tail -n 1
}
where() { df -h --output=source,fstype "$1" | tail -n 1 | tr -s ' '; }

on() {  # section folder synced
  local s=$1 d=$2 synced=$3
  local in="$d/input.bin" sync=":"
  [ "$synced" = yes ] && sync="sync -f '$d'"
  head -c $((mib * 1024 * 1024 + 12345)) /dev/urandom >"$in"
  fresh() { rm -rf "$d/out" && mkdir "$d/out"; }
  sums() { fresh; timed "$quillet" --split "$in" --size "$part" --output "$d/out/input.bin"; }
  ours() { fresh; timed "$quillet" --split "$in" --size "$part" --output "$d/out/input.bin" --recovery="$1"; }
  theirs() {
    fresh
    timed bash -c "split -b $part -d -a 3 --numeric-suffixes=1 '$in' '$d/out/input.bin.' && cd '$d/out' &&
                   par2 create -q -q $threads -s$slice -c$((4 * $1)) input.bin.par2 input.bin.[0-9][0-9][0-9] && $sync"
  }
  # N parts lost from a set of each N, made once: the join rebuilds them
  # and joins; par2 repairs them, and cat joins.
  lost() { for ((n = 1; n <= $1; n++)); do rm -f "$2/input.bin.00$((2 * n))"; done; }
  for n in 1 2 4; do
    fresh
    "$quillet" --split "$in" --size "$part" --output "$d/out/input.bin" --recovery=$n
    rm -rf "$d/set$n" && mv "$d/out" "$d/set$n"
  done
  rebuild_ours() {
    rm -rf "$d/out" && cp -r "$d/set$1" "$d/out" && lost "$1" "$d/out" && sync
    timed "$quillet" --join "$d/out/input.bin.001" --output "$d/out/input.bin"
    cmp -s "$d/out/input.bin" "$in" || { echo "our join differs" >&2; exit 1; }
  }
  rebuild_theirs() {
    rm -rf "$d/out" && cp -r "$d/set$1" "$d/out" && lost "$1" "$d/out" && sync
    timed bash -c "cd '$d/out' && par2 repair -q -q $threads input.bin.par2 &&
                   cat input.bin.[0-9][0-9][0-9] >input.bin && $sync"
    cmp -s "$d/out/input.bin" "$in" || { echo "par2's repair differs" >&2; exit 1; }
  }

  echo "== $s: $(where "$d"), $mib MiB, parts of $part bytes, slices of $slice, $rounds rounds," \
       "$(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
  local runs="sums ours:1 theirs:1 ours:2 theirs:2 ours:4 theirs:4"
  runs+=" rebuild_ours:1 rebuild_theirs:1 rebuild_ours:2 rebuild_theirs:2 rebuild_ours:4 rebuild_theirs:4"
  for ((r = 1; r <= rounds; r++)); do
    order=$runs
    ((r % 2)) || order=$(tr ' ' '\n' <<<"$runs" | tac | tr '\n' ' ')
    for run in $order; do
      sync
      ${run%%:*} ${run#*:} >>"$work/times/$s-${run/:/-}"
    done
  done
  row() { printf "  %-18s median %8.3f s  range %s\n" "$1" "$(median <"$work/times/$s-$1")" "$(range <"$work/times/$s-$1")"; }
  ratio() {  # a b label
    paste -d' ' "$work/times/$s-$1" "$work/times/$s-$2" | awk '{ printf "%.3f\n", $1 / $2 }' >"$work/ratio"
    printf "  %-52s median %.3f  range %s\n" "$3" "$(median <"$work/ratio")" "$(range <"$work/ratio")"
  }
  local tools="split + par2 create" repair="par2 repair + cat"
  [ "$synced" = yes ] && tools+=" + sync -f" && repair+=" + sync -f"
  for run in $runs; do row "${run/:/-}"; done
  for n in 1 2 4; do
    ratio "ours-$n" "theirs-$n" "N=$n: split --recovery=$n / $tools"
    ratio "ours-$n" sums "N=$n: split --recovery=$n / split with sums alone"
    ratio "rebuild_ours-$n" "rebuild_theirs-$n" "N=$n: join rebuilding $n / $repair"
  done
  rm -rf "$d/out" "$d"/set* "$in"
}

sections=" ${QUILLET_BENCH_SECTIONS:-tmpfs disk} "
if [[ $sections == *" tmpfs "* ]]; then
  mount -t tmpfs -o size=$((mib * 12 / 1024 + 2))g tmpfs "$work/mem" && mounted=yes
  on tmpfs "$work/mem" no
  umount "$work/mem" && mounted=""
fi
[[ $sections == *" disk "* ]] && on disk "$work/disk" yes
true
