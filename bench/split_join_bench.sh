#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times Quillet's real split and join handlers on a 1 GiB file, in rounds
# whose order alternates, against the in-kernel copy (Debian's cat uses
# copy_file_range), the plainest in-kernel split (kernel_copy) and the
# system's split:
#   - on the machine's disk (the work folder, /var/tmp by default) and on a
#     tmpfs of its own, with floppy-sized parts (737 of them: a split also
#     pays for creating each file, which cat's copy of the whole file does
#     not) and with 100 MiB parts;
#   - a join whose parts lie on the tmpfs and whose target on the disk, where
#     the kernel copies nothing, against a plain read/write loop with the
#     same buffer;
#   - on an XFS loop image, where the kernel may share extents: times, the
#     extents filefrag finds, and the free space taken;
#   - a join on the disk with "Mazat již spojené soubory?" checked (each part
#     deleted only once the target is flushed to disk) against one without;
#   - on the disk and on a stick (a loop image whose writes are held to about
#     20 MB/s), the split against split followed by sync -f and the join
#     against cat followed by sync -f, as Quillet ends only once its files
#     are on the medium, with the most dirty memory during each;
# and prints, in wall time and in CPU time, the medians, the median and range
# of the per-round ratios, and Quillet's peak memory for a 100 MiB and a
# 1 GiB input. Needs root for the mounts; installs xfsprogs when mkfs.xfs is
# missing. Not a test.
#   bench/split_join_bench.sh [ROUNDS] [WORK_FOLDER]
# QUILLET_BENCH_SECTIONS picks some of: disk disk-100m tmpfs tmpfs-100m
# across xfs deleting synced stick memory (all of them by default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-7}
work=${2:-$(mktemp -d "${TMPDIR:-/var/tmp}/quillet-bench.XXXXXX")}
part=1457664          # a floppy: no multiple of a 4 KiB block, 737 parts
big_part=104857600    # 100 MiB: whole blocks, so XFS can share extents; 11 parts
buffer=102400

"$root/scripts/build.sh" "$root/build/benchmark" -DCMAKE_BUILD_TYPE=Release | grep -E "error|FAILED" || true
[ -x "$root/build/benchmark/bench/quillet_bench" ] || { echo "the benchmark driver did not build" >&2; exit 1; }
bench="$root/build/benchmark/bench/quillet_bench"
loop="$root/build/benchmark/bench/copy_loop"
kernel="$root/build/benchmark/bench/kernel_copy"
mkdir -p "$work"
mounts=()
loops=()
throttled=()  # "FILE LINE" that lifts a write throttle again
cleanup() {
  for t in "${throttled[@]}"; do echo "${t#* }" >"${t%% *}" 2>/dev/null || true; done
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# Never the user's own settings; no complaints about a missing runtime folder.
export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
mkdir -p "$work/times"

where() { df -h --output=source,fstype "$1" | tail -n 1 | tr -s ' '; }
make_input() {  # path size_in_mib
  [ -f "$1" ] || head -c "$(( $2 * 1024 * 1024 ))" /dev/urandom >"$1"
}
. "$(dirname "${BASH_SOURCE[0]}")/stats.sh"  # median, range
free_bytes() { sync -f "$1"; df -B1 --output=avail "$1" | tail -n 1 | tr -d ' '; }

# Runs a command with its output to OUT and prints its wall time and the CPU
# time it used, in seconds (its own start-up included).
timed() {  # out command...
  local out=$1; shift
  local TIMEFORMAT='%6R %6U %6S'
  { time "$@" >"$out"; } 2>"$work/time.out"
  awk '{ printf "%.6f %.6f\n", $1, $2 + $3 }' "$work/time.out"
}
# Quillet's driver times only the handler, not the window's start.
quillet_time() { "$@" | sed -n 's/.*seconds=\([0-9.]*\) cpu=\([0-9.]*\).*/\1 \2/p'; }

# One timed run of a tool of a section: appends its time to times/SECTION-TOOL.
record() {  # section tool command...
  local section=$1 tool=$2; shift 2
  sync
  "$@" >>"$work/times/$section-$tool"
}

# Prints the medians of two tools of a section and the ratio of the first to
# the second, in wall time and in CPU time: the median of the per-round
# ratios and their range.
compare() {  # section tool reference label [columns]
  local a="$work/times/$1-$2" b="$work/times/$1-$3"
  local col
  for col in ${5:-1 2}; do
    local ma mb ratios
    ma=$(awk -v c=$col '{ print $c }' "$a" | median)
    mb=$(awk -v c=$col '{ print $c }' "$b" | median)
    ratios=$(paste -d ' ' "$a" "$b" | awk -v c=$col -v n="$(head -n 1 "$a" | wc -w)" '{ printf "%.3f\n", $c / $(n + c) }')
    printf "  %-36s %-4s %8.4f s vs %8.4f s   ratio %s (rounds %s)\n" "$4" "$([ $col = 1 ] && echo wall || echo cpu)" \
      "$ma" "$mb" "$(echo "$ratios" | median)" "$(echo "$ratios" | range)"
  done
}

# --- split and join on one file system ------------------------------------
# Each round splits the input with Quillet, with split and with the plainest
# in-kernel split, copies it whole with cat, and joins Quillet's parts with
# Quillet and with cat (which is the plainest in-kernel join).
on_one_file_system() {  # section folder part_size
  local s=$1 d=$2 size=$3
  local in="$d/input-1g"
  make_input "$in" 1024
  echo "== $s: $(where "$d"), $rounds rounds, buffer $buffer bytes, parts of $size bytes"
  for round in $(seq 1 "$rounds"); do
    local order="quillet split kernel cat"
    [ $((round % 2)) -eq 0 ] && order="cat kernel split quillet"
    for tool in $order; do
      rm -rf "$d/out" "$d/copy" && mkdir "$d/out"
      case $tool in
        quillet) record "$s" split-quillet quillet_time "$bench" split "$in" "$size" "$d/out/input-1g" "$buffer" ;;
        split) record "$s" split-split timed /dev/null split -b "$size" -d -a 3 --numeric-suffixes=1 "$in" "$d/out/input-1g." ;;
        kernel) record "$s" split-kernel quillet_time "$kernel" split "$in" "$size" "$d/out/input-1g" ;;
        cat) record "$s" split-cat timed "$d/copy" cat "$in" && cmp "$d/copy" "$in" ;;
      esac
    done
    rm -rf "$d/out" "$d/copy" && mkdir "$d/out"
    "$bench" split "$in" "$size" "$d/out/input-1g" "$buffer" >/dev/null
    cat "$d/out"/input-1g.* | cmp - "$in"
    order="quillet cat"
    [ $((round % 2)) -eq 0 ] && order="cat quillet"
    for tool in $order; do
      rm -f "$d/joined"
      case $tool in
        quillet) record "$s" join-quillet quillet_time "$bench" join "$d/out/input-1g.001" "$d/joined" "$buffer" ;;
        cat) record "$s" join-cat timed "$d/joined" cat "$d/out"/input-1g.* ;;
      esac
      cmp "$d/joined" "$in"
    done
    rm -f "$d/joined"
  done
  compare "$s" split-quillet split-cat "split ÷ cat (whole copy)"
  compare "$s" split-quillet split-kernel "split ÷ plainest in-kernel split"
  compare "$s" split-quillet split-split "split ÷ system split"
  compare "$s" join-quillet join-cat "join ÷ cat"
  rm -rf "$d/out" "$d/copy" "$d/joined"
}

# --- a join across two file systems ---------------------------------------
across_file_systems() {  # parts_folder target_folder
  local s=cross p=$1 t=$2
  local in="$p/input-1g"
  make_input "$in" 1024
  rm -rf "$p/out" && mkdir "$p/out"
  "$bench" split "$in" "$part" "$p/out/input-1g" "$buffer" >/dev/null
  echo "== join across file systems: parts on $(where "$p"), target on $(where "$t"), $rounds rounds"
  for round in $(seq 1 "$rounds"); do
    local order="quillet loop cat"
    [ $((round % 2)) -eq 0 ] && order="cat loop quillet"
    for tool in $order; do
      rm -f "$t/joined"
      case $tool in
        quillet) record "$s" quillet quillet_time "$bench" join "$p/out/input-1g.001" "$t/joined" "$buffer" ;;
        loop) record "$s" loop quillet_time "$loop" "$buffer" "$t/joined" "$p/out"/input-1g.* ;;
        cat) record "$s" cat timed "$t/joined" cat "$p/out"/input-1g.* ;;
      esac
      cmp "$t/joined" "$in"
    done
  done
  compare "$s" quillet loop "join ÷ read/write loop ($buffer B)"
  compare "$s" quillet cat "join ÷ cat (falls back to read/write)"
  rm -rf "$p/out" "$t/joined"
}

# --- XFS: extents shared instead of bytes copied ---------------------------
on_xfs() {
  if ! command -v mkfs.xfs >/dev/null; then
    echo "(installing xfsprogs for the XFS rounds)"
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
      xfsprogs >/dev/null 2>&1 || { echo "== XFS: skipped, xfsprogs would not install"; return; }
  fi
  local img="$work/xfs.img" d="$work/xfs" s=xfs
  truncate -s 4G "$img"
  mkfs.xfs -q -f -m reflink=1 "$img"
  mkdir -p "$d"
  mount -o loop "$img" "$d" || { echo "== XFS: skipped, the loop image would not mount"; return; }
  mounts+=("$d")
  local in="$d/input-1g"
  make_input "$in" 1024
  sync
  echo "== XFS loop image: $(where "$d"), $rounds rounds, parts of $big_part bytes (whole 4 KiB blocks)"
  : >"$work/xfs.space"
  for round in $(seq 1 "$rounds"); do
    local order="quillet split cat"
    [ $((round % 2)) -eq 0 ] && order="cat split quillet"
    for tool in $order; do
      rm -rf "$d/out" "$d/copy" && mkdir "$d/out"
      local before
      before=$(free_bytes "$d")
      case $tool in
        quillet) record "$s" split-quillet quillet_time "$bench" split "$in" "$big_part" "$d/out/input-1g" "$buffer" ;;
        split) record "$s" split-split timed /dev/null split -b "$big_part" -d -a 3 --numeric-suffixes=1 "$in" "$d/out/input-1g." ;;
        cat) record "$s" split-cat timed "$d/copy" cat "$in" ;;
      esac
      echo "split $tool $(( (before - $(free_bytes "$d")) / 1048576 ))" >>"$work/xfs.space"
    done
    rm -rf "$d/out" "$d/copy" && mkdir "$d/out"
    "$bench" split "$in" "$big_part" "$d/out/input-1g" "$buffer" >/dev/null
    cat "$d/out"/input-1g.* | cmp - "$in"
    order="quillet cat"
    [ $((round % 2)) -eq 0 ] && order="cat quillet"
    for tool in $order; do
      rm -f "$d/joined"
      local before
      before=$(free_bytes "$d")
      case $tool in
        quillet) record "$s" join-quillet quillet_time "$bench" join "$d/out/input-1g.001" "$d/joined" "$buffer" ;;
        cat) record "$s" join-cat timed "$d/joined" cat "$d/out"/input-1g.* ;;
      esac
      echo "join $tool $(( (before - $(free_bytes "$d")) / 1048576 ))" >>"$work/xfs.space"
      cmp "$d/joined" "$in"
    done
  done
  # CPU times of a few milliseconds are below the clock's tick.
  compare "$s" split-quillet split-cat "split ÷ cat (whole copy)" 1
  compare "$s" split-quillet split-split "split ÷ system split" 1
  compare "$s" join-quillet join-cat "join ÷ cat" 1
  echo "  new space taken (MiB, median of the rounds):"
  for what in "split quillet" "split split" "split cat" "join quillet" "join cat"; do
    printf "    %-14s %s\n" "$what" "$(grep "^$what " "$work/xfs.space" | awk '{ print $3 }' | median)"
  done
  echo "  extents of Quillet's part 2 and joined file (filefrag -v; \"shared\" marks extents held in common):"
  filefrag -v "$d/out/input-1g.002" | sed -n '2,6p' | sed 's/^/    /'
  filefrag -v "$d/joined" | sed -n '2,6p' | sed 's/^/    /'
  # Parts of a floppy's size start off whole blocks: bytes are copied.
  rm -rf "$d/out" && mkdir "$d/out"
  local before
  before=$(free_bytes "$d")
  local t
  t=$(quillet_time "$bench" split "$in" "$part" "$d/out/input-1g" "$buffer")
  echo "  split into $part-byte parts: ${t%% *} s, $(( (before - $(free_bytes "$d")) / 1048576 )) MiB new space"
  rm -rf "$d/out" "$d/copy" "$d/joined"
}

# --- a join that deletes its parts ------------------------------------------
# The parts are made anew before every join; only the joins are timed.
deleting_join() {  # folder
  local s=deleting d=$1
  local in="$d/input-1g"
  make_input "$in" 1024
  echo "== join with and without deleting the parts: $(where "$d"), $rounds rounds, parts of $part bytes"
  for round in $(seq 1 "$rounds"); do
    local order="keep delete"
    [ $((round % 2)) -eq 0 ] && order="delete keep"
    for how in $order; do
      rm -rf "$d/out" "$d/joined" && mkdir "$d/out"
      "$bench" split "$in" "$part" "$d/out/input-1g" "$buffer" >/dev/null
      record "$s" "join-$how" quillet_time "$bench" join "$d/out/input-1g.001" "$d/joined" "$buffer" "$how"
      cmp "$d/joined" "$in"
      if [ "$how" = delete ] && ls "$d/out" | grep -q .; then echo "parts were left after a deleting join" >&2; exit 1; fi
    done
  done
  compare "$s" join-delete join-keep "join deleting ÷ join keeping"
  rm -rf "$d/out" "$d/joined"
}

# --- done means on the medium ----------------------------------------------
# Quillet's split and join end only once their files are on the medium; the
# system's tools are followed by sync -f on the parts' file system for the
# same promise. The joins delete nothing; their time runs to the end of the
# run. Also the most memory the page cache held dirty during each (sampled
# from /proc/meminfo), and Quillet's peak memory.
max_dirty() {  # file: samples Dirty until it is removed, then prints the largest in MiB
  local flag=$1 top=0 now
  while [ -e "$flag" ]; do
    now=$(awk '/^Dirty:/ { print $2 }' /proc/meminfo)
    [ "$now" -gt "$top" ] && top=$now
    sleep 0.05
  done
  echo $(( top / 1024 ))
}
# Like record, with the largest dirty memory as a third column.
record_dirty() {  # section tool command...
  local section=$1 tool=$2; shift 2
  sync
  local flag="$work/sampling" line
  : >"$flag"
  max_dirty "$flag" >"$work/dirty.out" &
  local sampler=$!
  line=$("$@")
  rm -f "$flag"
  wait "$sampler"
  echo "$line $(cat "$work/dirty.out")" >>"$work/times/$section-$tool"
}
synced() {  # section folder input_mib part_size
  local s=$1 d=$2 mib=$3 size=$4
  local in="$work/input-${mib}m"
  make_input "$in" "$mib"
  rm -rf "$d/out" && mkdir -p "$d/out"
  echo "== on the medium: $s, $(where "$d"), ${mib} MiB input, parts of $size bytes, $rounds rounds"
  for round in $(seq 1 "$rounds"); do
    local order="quillet split"
    [ $((round % 2)) -eq 0 ] && order="split quillet"
    for tool in $order; do
      rm -rf "$d/out" && mkdir "$d/out" && sync -f "$d"
      case $tool in
        quillet) record_dirty "$s" split-quillet quillet_time "$bench" split "$in" "$size" "$d/out/input" "$buffer" ;;
        split) record_dirty "$s" split-split timed /dev/null sh -c \
                 'split -b "$1" -d -a 3 --numeric-suffixes=1 "$2" "$3" && sync -f "$4"' \
                 sh "$size" "$in" "$d/out/input." "$d/out" ;;
      esac
    done
    cat "$d/out"/input.* | cmp - "$in"
    order="quillet cat"
    [ $((round % 2)) -eq 0 ] && order="cat quillet"
    for tool in $order; do
      rm -f "$d/joined" && sync -f "$d"
      case $tool in
        quillet) record_dirty "$s" join-quillet quillet_time "$bench" join "$d/out/input.001" "$d/joined" "$buffer" keep ;;
        cat) record_dirty "$s" join-cat timed /dev/null sh -c 'cat "$1"/input.* >"$2" && sync -f "$2"' \
               sh "$d/out" "$d/joined" ;;
      esac
      cmp "$d/joined" "$in"
    done
  done
  compare "$s" split-quillet split-split "split ÷ split + sync -f" 1
  compare "$s" join-quillet join-cat "join ÷ cat + sync -f" 1
  for what in split-quillet split-split join-quillet join-cat; do
    printf "  %-14s most dirty memory (MiB): median %s, range %s\n" "$what" \
      "$(awk '{ print $3 }' "$work/times/$s-$what" | median)" "$(awk '{ print $3 }' "$work/times/$s-$what" | range)"
  done
  local line
  rm -rf "$d/out" && mkdir "$d/out"
  line=$("$bench" split "$in" "$size" "$d/out/input" "$buffer")
  echo "  Quillet's peak memory: split $(echo "$line" | sed -n 's/.*peak_kib=\([0-9]*\).*/\1/p') KiB," \
       "join $("$bench" join "$d/out/input.001" "$d/joined" "$buffer" keep | sed -n 's/.*peak_kib=\([0-9]*\).*/\1/p') KiB"
  rm -rf "$d/out" "$d/joined"
}
# A stick: an XFS loop image (without shared extents, as sticks have none)
# whose writes the block layer holds to about 20 MB/s (a write throttle on
# the loop device); the loop writes its image directly, so that the disk's
# page cache holds nothing of it.
on_stick() {
  local img="$work/stick.img" d="$work/stick" dev
  truncate -s 2G "$img"
  mkfs.xfs -q -f -m reflink=0 "$img"
  mkdir -p "$d"
  dev=$(losetup --direct-io=on -f --show "$img") || { echo "== stick: skipped, no loop device"; return; }
  mount "$dev" "$d" || { losetup -d "$dev"; echo "== stick: skipped, the image would not mount"; return; }
  mounts+=("$d")
  loops+=("$dev")
  local majmin throttle=/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device
  majmin=$(lsblk -dno MAJ:MIN "$dev" | tr -d ' ')
  # cgroup v1's throttle in the root group holds the write-back too; cgroup
  # v2 has no limits in its root group.
  if [ -w "$throttle" ] && echo "$majmin 20971520" >"$throttle"; then
    throttled+=("$throttle $majmin 0")
  else
    echo "== stick: skipped, nothing throttles writes here"; return
  fi
  synced stick "$d" 300 "$big_part"
  synced stick-floppy "$d" 100 "$part"
}

# --- peak memory ------------------------------------------------------------
peak_memory() {
  local d=$work
  make_input "$d/input-100m" 100
  make_input "$d/input-1g" 1024
  echo "== peak memory (ru_maxrss of the driver, window included)"
  for size in 100m 1g; do
    rm -rf "$d/out" "$d/joined" && mkdir "$d/out"
    local line
    line=$("$bench" split "$d/input-$size" "$part" "$d/out/input-$size" "$buffer")
    echo "  split of $size: $(echo "$line" | sed -n 's/.*peak_kib=\([0-9]*\).*/\1/p') KiB" \
         "(before it: $(echo "$line" | sed -n 's/.*peak_before_kib=\([0-9]*\).*/\1/p') KiB)"
    line=$("$bench" join "$d/out/input-$size.001" "$d/joined" "$buffer")
    echo "  join of $size:  $(echo "$line" | sed -n 's/.*peak_kib=\([0-9]*\).*/\1/p') KiB" \
         "(before it: $(echo "$line" | sed -n 's/.*peak_before_kib=\([0-9]*\).*/\1/p') KiB)"
  done
  rm -rf "$d/out" "$d/joined" "$d/input-100m"
}

mkdir -p "$work/disk" "$work/tmpfs"
mount -t tmpfs -o size=4g tmpfs "$work/tmpfs"
mounts+=("$work/tmpfs")

sections=" ${QUILLET_BENCH_SECTIONS:-disk disk-100m tmpfs tmpfs-100m across xfs deleting synced stick memory} "
wanted() { [[ $sections == *" $1 "* ]]; }
wanted disk && on_one_file_system disk "$work/disk" "$part"
wanted disk-100m && on_one_file_system disk-100m "$work/disk" "$big_part"
wanted tmpfs && on_one_file_system tmpfs "$work/tmpfs" "$part"
wanted tmpfs-100m && on_one_file_system tmpfs-100m "$work/tmpfs" "$big_part"
wanted deleting && deleting_join "$work/disk"
[ -f "$work/disk/input-1g" ] && mv "$work/disk/input-1g" "$work/input-1g"
wanted across && across_file_systems "$work/tmpfs" "$work/disk"
rm -f "$work/tmpfs/input-1g"
wanted xfs && on_xfs
wanted synced && synced disk-synced "$work/disk" 1024 "$big_part"
wanted synced && synced disk-synced-floppy "$work/disk" 1024 "$part"
wanted stick && on_stick
wanted memory && peak_memory
true
