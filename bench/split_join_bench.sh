#!/usr/bin/env bash
# Splits a 1 GiB file through Quillet's real split handler and with the
# system's split, then joins its parts through Quillet's real join handler
# and with cat, on the same file system, several rounds in turn; prints the
# median time of each and their ratio, and Quillet's peak memory for a
# 100 MiB and a 1 GiB input.
#   bench/split_join_bench.sh [ROUNDS] [WORK_FOLDER]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
work=${2:-$(mktemp -d "${TMPDIR:-/var/tmp}/quillet-bench.XXXXXX")}
part=1457664
buffer=102400

"$root/scripts/build.sh" "$root/build/benchmark" -DCMAKE_BUILD_TYPE=Release | grep -E "error|FAILED" || true
[ -x "$root/build/benchmark/bench/quillet_bench" ] || { echo "the benchmark driver did not build" >&2; exit 1; }
bench="$root/build/benchmark/bench/quillet_bench"
loop="$root/build/benchmark/bench/copy_loop"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
# Never the user's own settings; no complaints about a missing runtime folder.
export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
echo "work folder: $work ($(df -h --output=source,fstype "$work" | tail -n 1))"

make_input() {  # name size_in_mib
  [ -f "$work/$1" ] || head -c "$(( $2 * 1024 * 1024 ))" /dev/urandom >"$work/$1"
}
now() { date +%s.%N; }
median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

make_input input-1g 1024
make_input input-100m 100

: >"$work/quillet.times"
: >"$work/split.times"
for round in $(seq 1 "$rounds"); do
  # Each goes first in every other round.
  order="quillet split"
  [ $((round % 2)) -eq 0 ] && order="split quillet"
  for tool in $order; do
    rm -rf "$work/out" && mkdir "$work/out" && sync
    if [ "$tool" = quillet ]; then
      "$bench" split "$work/input-1g" "$part" "$work/out/input-1g" "$buffer" |
        sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' >>"$work/quillet.times"
    else
      start=$(now)
      split -b "$part" -d -a 3 --numeric-suffixes=1 "$work/input-1g" "$work/out/input-1g."
      awk -v a="$(now)" -v b="$start" 'BEGIN { printf "%.4f\n", a - b }' >>"$work/split.times"
    fi
  done
  echo "round $round: quillet $(tail -n 1 "$work/quillet.times") s, split $(tail -n 1 "$work/split.times") s"
done
cat "$work/out"/input-1g.* | cmp - "$work/input-1g"

q=$(median <"$work/quillet.times")
s=$(median <"$work/split.times")
echo "split of 1 GiB into $part-byte parts, buffer $buffer bytes, $rounds rounds"
echo "  median quillet: $q s"
echo "  median split:   $s s"
echo "  ratio:          $(awk -v a="$q" -v b="$s" 'BEGIN { printf "%.3f\n", a / b }')"

# Join the parts of the last split back. cat copies inside the kernel
# (copy_file_range) without a buffer; copy_loop is the plain read/write copy
# through a buffer of the same size that Quillet's design prescribes.
: >"$work/quillet-join.times"
: >"$work/cat.times"
: >"$work/loop.times"
for round in $(seq 1 "$rounds"); do
  order="quillet cat loop"
  [ $((round % 2)) -eq 0 ] && order="loop cat quillet"
  for tool in $order; do
    rm -f "$work/joined" && sync
    case "$tool" in
      quillet)
        "$bench" join "$work/out/input-1g.001" "$work/joined" "$buffer" |
          sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' >>"$work/quillet-join.times" ;;
      loop)
        "$loop" "$buffer" "$work/joined" "$work/out"/input-1g.* |
          sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' >>"$work/loop.times" ;;
      cat)
        start=$(now)
        cat "$work/out"/input-1g.* >"$work/joined"
        awk -v a="$(now)" -v b="$start" 'BEGIN { printf "%.4f\n", a - b }' >>"$work/cat.times" ;;
    esac
    cmp "$work/joined" "$work/input-1g"
  done
  echo "round $round: quillet $(tail -n 1 "$work/quillet-join.times") s, cat $(tail -n 1 "$work/cat.times") s," \
       "read/write loop $(tail -n 1 "$work/loop.times") s"
done
q=$(median <"$work/quillet-join.times")
c=$(median <"$work/cat.times")
l=$(median <"$work/loop.times")
echo "join of the 1 GiB split's parts, buffer $buffer bytes, $rounds rounds"
echo "  median quillet:         $q s"
echo "  median cat:             $c s   ratio $(awk -v a="$q" -v b="$c" 'BEGIN { printf "%.3f\n", a / b }')"
echo "  median read/write loop: $l s   ratio $(awk -v a="$q" -v b="$l" 'BEGIN { printf "%.3f\n", a / b }')"

for size in 100m 1g; do
  rm -rf "$work/out" "$work/joined" && mkdir "$work/out"
  line=$("$bench" split "$work/input-$size" "$part" "$work/out/input-$size" "$buffer")
  echo "  peak memory, split of $size: $(echo "$line" | sed -n 's/.*peak_kib=\([0-9]*\).*/\1/p') KiB" \
       "(before it: $(echo "$line" | sed -n 's/.*peak_before_kib=\([0-9]*\).*/\1/p') KiB)"
  line=$("$bench" join "$work/out/input-$size.001" "$work/joined" "$buffer")
  echo "  peak memory, join of $size: $(echo "$line" | sed -n 's/.*peak_kib=\([0-9]*\).*/\1/p') KiB" \
       "(before it: $(echo "$line" | sed -n 's/.*peak_before_kib=\([0-9]*\).*/\1/p') KiB)"
done
