#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Loads and saves settings files near the 16 MiB limit of the settings store
# (many values, many keys, both) and prints the median times.
#   bench/settings_bench.sh [ROUNDS] [WORK_FOLDER]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
work=${2:-$(mktemp -d "${TMPDIR:-/var/tmp}/quillet-settings-bench.XXXXXX")}
build="$root/build/benchmark"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target settings_bench | grep -E "error|FAILED" || true
[ -x "$build/bench/settings_bench" ] || { echo "the settings benchmark did not build" >&2; exit 1; }
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
echo "work folder: $work ($(df -h --output=source,fstype "$work" | tail -n 1))"
"$build/bench/settings_bench" "$work" "$rounds"
