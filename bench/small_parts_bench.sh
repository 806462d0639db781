#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Many small parts, and a slow stick: times builds of Quillet against the
# system's tools doing the same work, in rounds whose order alternates:
#   - a split into 999 parts of 64 KiB (the list of sums written, as by
#     default) against split followed by sync -f, and the join of those
#     parts (checked against the list) against cat followed by sync -f, as
#     Quillet ends only once its files are on the medium;
#   - each as the whole process (quillet --split/--join, the cheapest whole
#     run) and as the window's handler alone (bench/quillet_bench, timed by
#     itself, the split with "Vytvářet kontrolní součty" checked);
#   - on the disk (the work folder, /var/tmp by default) and on a stick (an
#     XFS loop image whose writes the block layer holds to about 20 MB/s),
#     there with a 32 MiB file in 4 MiB parts too, and the most dirty memory
#     during each run (sampled from /proc/meminfo);
#   - the checked join against the tools doing the same check too
#     (sha256sum -c of the list, cat, sync -f, sha256sum of the whole), and
#     the join of the same parts without their list against cat + sync -f.
# Also the system calls a part costs in each (strace -c -f, the process
# from exec to exit, divided by the parts). Prints the medians, and the
# median and range of the per-round ratios to the tools, in wall time and
# in CPU time (which a disk shared with other work disturbs less).
# Needs root for the stick. Not a test.
#   bench/small_parts_bench.sh ROUNDS WORK_FOLDER BUILD_DIR...
# Each BUILD_DIR holds a built quillet and bench/quillet_bench (a build of
# an older commit gives the figures before a change). QUILLET_BENCH_SECTIONS
# picks some of: disk stick syscalls (all by default).
set -euo pipefail
rounds=${1:-5}
work=${2:-$(mktemp -d "${TMPDIR:-/var/tmp}/quillet-small.XXXXXX")}
shift 2 || true
builds=("$@")
[ ${#builds[@]} -gt 0 ] || { echo "usage: $0 ROUNDS WORK_FOLDER BUILD_DIR..." >&2; exit 2; }
for b in "${builds[@]}"; do
  [ -x "$b/quillet" ] && [ -x "$b/bench/quillet_bench" ] || { echo "$b: no quillet or bench/quillet_bench" >&2; exit 1; }
done
mkdir -p "$work/times"
mounts=()
loops=()
throttled=()
cleanup() {
  for t in "${throttled[@]}"; do echo "${t#* }" >"${t%% *}" 2>/dev/null || true; done
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY

. "$(dirname "${BASH_SOURCE[0]}")/stats.sh"  # median, range
where() { df -h --output=source,fstype "$1" | tail -n 1 | tr -s ' '; }
name_of() { echo "$(basename "$(dirname "$1")")/$(basename "$1")"; }

# The largest dirty memory in MiB while the flag file exists.
max_dirty() {
  local flag=$1 top=0 now
  while [ -e "$flag" ]; do
    now=$(awk '/^Dirty:/ { print $2 }' /proc/meminfo)
    [ "$now" -gt "$top" ] && top=$now
    sleep 0.05
  done
  echo $(( top / 1024 ))
}
# Runs a command; appends "wall_seconds most_dirty_mib cpu_seconds" to
# times/KEY (CPU: user and system of the process and its children). A
# handler's own times (seconds=..., cpu=...) replace the process's.
record() {  # key command...
  local key=$1; shift
  sync
  local flag="$work/sampling" own cpu TIMEFORMAT='%R %U %S'
  : >"$flag"
  max_dirty "$flag" >"$work/dirty.out" &
  local sampler=$!
  { time "$@" >"$work/run.out" 2>"$work/run.err"; } 2>"$work/time.out" ||
    { cat "$work/run.err" >&2; rm -f "$flag"; wait "$sampler"; return 1; }
  rm -f "$flag"
  wait "$sampler"
  own=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' "$work/run.out")
  cpu=$(sed -n 's/.*cpu=\([0-9.]*\).*/\1/p' "$work/run.out")
  [ -n "$own" ] || own=$(awk '{ print $1 }' "$work/time.out")
  [ -n "$cpu" ] || cpu=$(awk '{ printf "%.6f", $2 + $3 }' "$work/time.out")
  echo "$own $(cat "$work/dirty.out") $cpu" >>"$work/times/$key"
}
compare() {  # key reference label
  local a="$work/times/$1" b="$work/times/$2" col
  for col in 1 3; do
    local ratios
    ratios=$(paste -d ' ' "$a" "$b" | awk -v c=$col '{ printf "%.3f\n", $c / $(3 + c) }')
    printf "  %-44s %-4s %8.3f s vs %8.3f s  ratio median %s range %s" "$3" "$([ $col = 1 ] && echo wall || echo cpu)" \
      "$(awk -v c=$col '{ print $c }' "$a" | median)" "$(awk -v c=$col '{ print $c }' "$b" | median)" \
      "$(echo "$ratios" | median)" "$(echo "$ratios" | range)"
    [ $col = 1 ] && printf "; dirty MiB %s vs %s" "$(awk '{ print $2 }' "$a" | median)" "$(awk '{ print $2 }' "$b" | median)"
    echo
  done
}

# One shape on one folder: every build's split and join, whole process and
# handler, and the tools, in an order that turns round every other round.
shape() {  # section folder input_kib part_bytes
  local s=$1 d=$2 kib=$3 size=$4
  local in="$work/input-$kib" parts=$(( (kib * 1024 + size - 1) / size ))
  [ -f "$in" ] || head -c $(( kib * 1024 )) /dev/urandom >"$in"
  echo "== $s: $(where "$d"), $(( kib / 1024 )) MiB in $parts parts of $size bytes, $rounds rounds"
  local tools=(tools) i
  for i in "${!builds[@]}"; do tools+=("process$i" "handler$i"); done
  for round in $(seq 1 "$rounds"); do
    local order=("${tools[@]}")
    if [ $((round % 2)) -eq 0 ]; then
      order=(); for ((i = ${#tools[@]} - 1; i >= 0; i--)); do order+=("${tools[$i]}"); done
    fi
    for tool in "${order[@]}"; do
      local b=${builds[${tool//[a-z]/}]}
      rm -rf "$d/out" "$d/joined" && mkdir "$d/out" && sync -f "$d"
      case $tool in
        tools) record "$s-split-tools" sh -c 'split -b "$1" -d -a 3 --numeric-suffixes=1 "$2" "$3" && sync -f "$4"' \
                 sh "$size" "$in" "$d/out/input." "$d/out" ;;
        process*) record "$s-split-$tool" "$b/quillet" --split "$in" --size "$size" --output "$d/out/input" ;;
        handler*) record "$s-split-$tool" "$b/bench/quillet_bench" split "$in" "$size" "$d/out/input" 102400 sums ;;
      esac
      cat "$d/out"/input.[0-9][0-9][0-9] | cmp - "$in"
      # The join's parts, with their list, as Quillet writes them.
      [ "$tool" = tools ] && { rm -rf "$d/out" && mkdir "$d/out" && "${builds[0]}/quillet" --split "$in" --size "$size" --output "$d/out/input" 2>/dev/null; }
      sync -f "$d"
      case $tool in
        tools) record "$s-join-tools" sh -c 'cat "$1"/input.[0-9][0-9][0-9] >"$2" && sync -f "$2"' sh "$d/out" "$d/joined"
               cmp "$d/joined" "$in" && rm -f "$d/joined" && sync -f "$d"
               # The same check by the tools: each part against the list,
               # then the whole joined file's sum.
               record "$s-check-tools" sh -c 'cd "$1" && sha256sum --quiet --ignore-missing -c input.sha256 &&
                 cat input.[0-9][0-9][0-9] >"$2" && sync -f "$2" && sha256sum "$2" >/dev/null' sh "$d/out" "$d/joined" ;;
        process*) record "$s-join-$tool" "$b/quillet" --join "$d/out/input.001" --output "$d/joined" ;;
        handler*) record "$s-join-$tool" "$b/bench/quillet_bench" join "$d/out/input.001" "$d/joined" 102400 keep ;;
      esac
      cmp "$d/joined" "$in"
      # The same parts without their list: nothing to check.
      rm -f "$d/out/input.sha256" "$d/joined" && sync -f "$d"
      case $tool in
        process*) record "$s-plain-$tool" "$b/quillet" --join "$d/out/input.001" --output "$d/joined" ;;
        handler*) record "$s-plain-$tool" "$b/bench/quillet_bench" join "$d/out/input.001" "$d/joined" 102400 keep ;;
      esac
      [ "$tool" = tools ] || cmp "$d/joined" "$in"
    done
  done
  for i in "${!builds[@]}"; do
    echo " $(name_of "${builds[$i]}"):"
    compare "$s-split-process$i" "$s-split-tools" "split, whole process ÷ split + sync -f"
    compare "$s-split-handler$i" "$s-split-tools" "split, handler ÷ split + sync -f"
    compare "$s-join-process$i" "$s-join-tools" "join, whole process ÷ cat + sync -f"
    compare "$s-join-handler$i" "$s-join-tools" "join, handler ÷ cat + sync -f"
    compare "$s-join-process$i" "$s-check-tools" "join, whole process ÷ the tools' same check"
    compare "$s-plain-process$i" "$s-join-tools" "join without a list, process ÷ cat + sync -f"
    compare "$s-plain-handler$i" "$s-join-tools" "join without a list, handler ÷ cat + sync -f"
  done
  rm -rf "$d/out" "$d/joined"
}

# System calls a part: the whole process under strace -c -f.
syscalls() {  # folder
  local d=$1 kib=63936 size=65536 parts=999
  local in="$work/input-$kib"
  [ -f "$in" ] || head -c $(( kib * 1024 )) /dev/urandom >"$in"
  echo "== system calls a part, $parts parts of $size bytes on $(where "$d") (strace -c -f, whole process)"
  count() {  # label parts command...
    local label=$1 n=$2; shift 2
    strace -f -c -o "$work/strace.out" "$@" >/dev/null 2>&1
    awk -v n="$n" -v label="$label" '
      $NF == "total" { total = $(NF - 2) }
      $NF == "futex" { futex = $4 }
      END { printf "  %-34s %6.1f a part, futex %5.1f, others %5.1f\n", label, total / n, futex / n, (total - futex) / n }' \
      "$work/strace.out"
  }
  rm -rf "$d/out" && mkdir "$d/out"
  count "split + sync -f" $parts sh -c 'split -b "$1" -d -a 3 --numeric-suffixes=1 "$2" "$3" && sync -f "$4"' \
    sh "$size" "$in" "$d/out/input." "$d/out"
  rm -rf "$d/out" "$d/joined" && mkdir "$d/out"
  "${builds[0]}/quillet" --split "$in" --size "$size" --output "$d/out/input" 2>/dev/null
  count "cat + sync -f" $parts sh -c 'cat "$1"/input.[0-9][0-9][0-9] >"$2" && sync -f "$2"' sh "$d/out" "$d/joined"
  for b in "${builds[@]}"; do
    rm -rf "$d/out" "$d/joined" && mkdir "$d/out"
    count "$(name_of "$b") split" $parts "$b/quillet" --split "$in" --size "$size" --output "$d/out/input"
    count "$(name_of "$b") join" $parts "$b/quillet" --join "$d/out/input.001" --output "$d/joined"
    cmp "$d/joined" "$in"
  done
  rm -rf "$d/out" "$d/joined"
}

# A stick: an XFS image on a loop device whose writes are held to 20 MB/s
# by cgroup v1's throttle in the root group (which holds the write-back
# too); the loop writes its image directly, past the disk's page cache.
stick() {
  local img="$work/stick.img" d="$work/stick" dev majmin throttle=/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device
  truncate -s 512M "$img"
  mkfs.xfs -q -f -m reflink=0 "$img"
  mkdir -p "$d"
  dev=$(losetup --direct-io=on -f --show "$img") || { echo "== stick: skipped, no loop device"; return; }
  loops+=("$dev")
  mount "$dev" "$d" || { echo "== stick: skipped, the image would not mount"; return; }
  mounts+=("$d")
  majmin=$(lsblk -dno MAJ:MIN "$dev" | tr -d ' ')
  if [ -w "$throttle" ] && echo "$majmin 20000000" >"$throttle"; then
    throttled+=("$throttle $majmin 0")
  else
    echo "== stick: skipped, nothing throttles writes here"; return
  fi
  shape stick-small "$d" 16000 65536
  shape stick "$d" 32768 4194304
}

sections=" ${QUILLET_BENCH_SECTIONS:-disk stick syscalls} "
wanted() { [[ $sections == *" $1 "* ]]; }
mkdir -p "$work/disk"
wanted disk && shape disk "$work/disk" 63936 65536
wanted stick && stick
wanted syscalls && syscalls "$work/disk"
true
