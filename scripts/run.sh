#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Sets everything up, builds the program alone and starts it; arguments go
# to Quillet (a file to open, --help).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# Only the program: the tests, benchmarks and artwork are test.sh's and the package's.
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$root/build" --parallel "$(nproc)" --target quillet
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  case " $* " in
    *" --help "*|*" -h "*|*" --version "*) ;;  # these need no display
    *)
      echo "Quillet is a desktop program and there is no display here (DISPLAY and WAYLAND_DISPLAY are empty)." >&2
      echo "Start it from a graphical session, or under a virtual one: xvfb-run -a $root/build/quillet" >&2
      exit 1;;
  esac
fi
exec "$root/build/quillet" "$@"
