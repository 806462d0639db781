#!/usr/bin/env bash
# Sets everything up, builds Quillet and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build"
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "Quillet is a desktop program and there is no display here (DISPLAY and WAYLAND_DISPLAY are empty)." >&2
  echo "Start it from a graphical session, or under a virtual one: xvfb-run -a $root/build/quillet" >&2
  exit 1
fi
exec "$root/build/quillet"
