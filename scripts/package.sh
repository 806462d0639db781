#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian package into build/package and prints its path:
# the same as `cpack -G DEB` in any configured and built build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/build/package
"$root/scripts/setup.sh"
# Built as the tests build it (Debian's flags come from CMakeLists.txt), but
# without them.
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
# Only what the package holds; the tests are built by test.sh.
cmake --build "$dir" --parallel "$(nproc)" --target quillet quillet_artwork_files quillet_compressed_docs
rm -f "$dir"/quillet_*.deb
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! (cd "$dir" && cpack -G DEB) >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
ls "$dir"/quillet_*.deb
