#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times the whole program run from a script (quillet --split, --join: no
# window, so no window start cost; the process from exec to exit) on a
# 1 GiB file, in rounds whose order alternates, against the system's tools
# doing the same work:
#   - a split writing its list of sums against split, then sha256sum of
#     every part and of the input into a list;
#   - a join checking every part and the whole against the list, against
#     cat, then sha256sum -c of that list (every part and the joined file);
#   - a split of standard input (the file through cat and a pipe) writing
#     its list, against cat | split, then sha256sum of every part (the
#     tools' list has no line for the whole: a pipe is read once);
# on a tmpfs of its own and on the disk (the work folder, /var/tmp by
# default). Quillet ends only once its files are on the medium, so on the
# disk the tools are followed by sync -f as well. Prints medians and ranges
# in wall time and in CPU time (user and system of the whole process), and
# the median and range of the per-round ratios. Needs root for the mount.
# Not a test.
#   bench/terminal_bench.sh [ROUNDS] [PART_SIZE] [WORK_FOLDER]
# QUILLET_BENCH_SECTIONS picks some of: tmpfs disk (both by default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-7}
part=${2:-104857600}   # 100 MiB: 11 parts of a 1 GiB file
work=${3:-$(mktemp -d "${TMPDIR:-/var/tmp}/quillet-terminal.XXXXXX")}

# The program alone is timed: only it is built.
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
# Not that the runs read it: the user's settings stay out of reach all the same.
export XDG_CONFIG_HOME="$work/config"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
mkdir -p "$work/mem" "$work/disk" "$work/times"

. "$(dirname "${BASH_SOURCE[0]}")/stats.sh"  # median, range
timed() {  # command...: its wall time and CPU time in seconds, start-up included
  local TIMEFORMAT='%6R %6U %6S'
  { time "$@" >/dev/null 2>"$work/stderr"; } 2>&1 | tail -n 1 | awk '{ printf "%.6f %.6f\n", $1, $2 + $3 }'
}
where() { df -h --output=source,fstype "$1" | tail -n 1 | tr -s ' '; }

on() {  # section folder synced
  local s=$1 d=$2 synced=$3
  local in="$d/input.bin" sync=":"
  [ "$synced" = yes ] && sync="sync -f '$d'"
  [ -f "$in" ] || head -c $((1024 * 1024 * 1024)) /dev/urandom >"$in"
  fresh() { rm -rf "$d/out" && mkdir "$d/out"; }
  split_quillet() { fresh; timed "$quillet" --split "$in" --size "$part" --output "$d/out/input.bin"; }
  split_tools() {
    fresh
    timed bash -c "split -b $part -d -a 3 --numeric-suffixes=1 '$in' '$d/out/input.bin.' &&
                   cd '$d/out' && sha256sum input.bin.[0-9][0-9][0-9] '$in' >input.bin.sha256 && $sync"
  }
  pipe_quillet() { fresh; timed bash -c "cat '$in' | '$quillet' --split - --size $part --output '$d/out/input.bin'"; }
  pipe_tools() {
    fresh
    timed bash -c "cat '$in' | split -b $part -d -a 3 --numeric-suffixes=1 - '$d/out/input.bin.' &&
                   cd '$d/out' && sha256sum input.bin.[0-9][0-9][0-9] >input.bin.sha256 && $sync"
  }
  # The parts and their list, made once for the joins; the joined file
  # goes beside them, where the list's last line names it.
  fresh
  "$quillet" --split "$in" --size "$part" --output "$d/out/input.bin"
  rm -rf "$d/parts" && mv "$d/out" "$d/parts"
  join_quillet() {
    rm -f "$d/parts/input.bin"
    timed "$quillet" --join "$d/parts/input.bin.001" --output "$d/parts/input.bin"
    cp "$work/stderr" "$work/verdict"
  }
  join_tools() {
    rm -f "$d/parts/input.bin"
    timed bash -c "cat '$d/parts/'input.bin.[0-9][0-9][0-9] >'$d/parts/input.bin' &&
                   cd '$d/parts' && sha256sum --quiet -c input.bin.sha256 && $sync"
  }

  echo "== $s: $(where "$d"), 1 GiB, parts of $part bytes, $rounds rounds, $(nproc) processors," \
       "load $(cut -d' ' -f1-3 /proc/loadavg)"
  for ((r = 1; r <= rounds; r++)); do
    if ((r % 2)); then order="split_quillet split_tools join_quillet join_tools pipe_quillet pipe_tools"
    else order="pipe_tools pipe_quillet join_tools join_quillet split_tools split_quillet"; fi
    for run in $order; do
      sync
      $run >>"$work/times/$s-$run"
    done
  done
  cmp -s "$d/parts/input.bin" "$in" || { echo "the joined file differs" >&2; exit 1; }
  rm -rf "$d/out"
  echo "  the last join said: $(cat "$work/verdict")"

  row() {  # name column
    cut -d' ' -f"$2" "$work/times/$s-$1" >"$work/column"
    printf "  %-14s median %8.3f s  range %s\n" "$1" "$(median <"$work/column")" "$(range <"$work/column")"
  }
  ratio() {  # a b column label
    paste -d' ' <(cut -d' ' -f"$3" "$work/times/$s-$1") <(cut -d' ' -f"$3" "$work/times/$s-$2") |
      awk '{ printf "%.3f\n", $1 / $2 }' >"$work/ratio"
    printf "  %-50s median %.3f  range %s\n" "$4" "$(median <"$work/ratio")" "$(range <"$work/ratio")"
  }
  local tools="split + sha256sum" check="cat + sha256sum -c"
  [ "$synced" = yes ] && tools+=" + sync -f" && check+=" + sync -f"
  for column in 1 2; do
    [ "$column" = 1 ] && echo " wall time:" || echo " CPU time:"
    for t in split_quillet split_tools join_quillet join_tools pipe_quillet pipe_tools; do row $t $column; done
    ratio split_quillet split_tools $column "split with its list / $tools"
    ratio join_quillet join_tools $column "join with its check / $check"
    ratio pipe_quillet pipe_tools $column "split of a pipe / cat | ${tools/split/split -}"
  done
  rm -rf "$d/out" "$d/parts" "$d/joined" "$in"
}

sections=" ${QUILLET_BENCH_SECTIONS:-tmpfs disk} "
if [[ $sections == *" tmpfs "* ]]; then
  mount -t tmpfs -o size=5g tmpfs "$work/mem" && mounted=yes
  on tmpfs "$work/mem" no
  umount "$work/mem" && mounted=""
fi
[[ $sections == *" disk "* ]] && on disk "$work/disk" yes
true
