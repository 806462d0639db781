#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Reads a list of sums of 100,000 lines, and one near the 16 MiB the join
# reads at most, as the join does before its first byte moves, against
# sha256sum -c --ignore-missing on the same list (none of the files there),
# and prints medians, ranges and the ratio per round.
#   bench/list_bench.sh [ROUNDS] [WORK_FOLDER]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-7}
work=${2:-$(mktemp -d "${TMPDIR:-/var/tmp}/quillet-list-bench.XXXXXX")}
build="$root/build/benchmark"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target list_bench | grep -E "error|FAILED" || true
[ -x "$build/bench/list_bench" ] || { echo "the list benchmark did not build" >&2; exit 1; }
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
echo "work folder: $work ($(df -h --output=source,fstype "$work" | tail -n 1)), $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/list_bench" "$work" "$rounds" 100000
# Lines of this kind run to some 95 bytes: 175,000 stay under 16 MiB.
"$build/bench/list_bench" "$work" "$rounds" 175000
