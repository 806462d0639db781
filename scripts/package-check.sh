#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# package-check.sh [DEB]: installs the package, as a user would with apt, into
# a fresh minimal Debian 12 made by debootstrap in build/package-root (none of
# the build's packages there), checks that quillet stays up, then starts it
# under a virtual display as its menu entry says and opens the split page's
# file dialog by its access key. Pictures of both go to build/package-check/.
# Needs root; takes a few minutes. Not part of test.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deb=${1:-$(ls "$root"/build/package/quillet_*.deb 2>/dev/null | head -1)}
[ -f "$deb" ] || { echo "No package: build one with scripts/package.sh, or name it." >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "Needs root (debootstrap and chroot)." >&2; exit 1; }
target=$root/build/package-root
out=$root/build/package-check
log=$(mktemp)

quiet() {  # runs a command, showing its output only when it fails
  if ! "$@" >"$log" 2>&1; then cat "$log" >&2; echo "Failed: $*" >&2; exit 1; fi
}
cleanup() {
  mountpoint -q "$target/proc" && umount "$target/proc"
  rm -f "$log"
}
trap cleanup EXIT

command -v debootstrap >/dev/null ||
  quiet env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=600 install -y debootstrap
mountpoint -q "$target/proc" && umount "$target/proc"
rm -rf "$target" "$out"
mkdir -p "$out"
echo "== a fresh Debian 12 in $target"
quiet debootstrap --variant=minbase bookworm "$target"
cp /etc/resolv.conf "$target/etc/resolv.conf"
mount -t proc proc "$target/proc"
in_root() { chroot "$target" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
for p in libqt6core6 cmake g++ fonts-liberation qt6-translations-l10n; do
  if in_root dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    echo "$p is already there: not a clean system" >&2; exit 1
  fi
done

echo "== apt install ./$(basename "$deb")"
cp "$deb" "$target/tmp/"
quiet in_root apt-get -q update
quiet in_root env DEBIAN_FRONTEND=noninteractive apt install -y "/tmp/$(basename "$deb")"
in_root dpkg -l quillet | tail -1

echo "== quillet starts and stays up (offscreen, 5 s)"
status=0
in_root env QT_QPA_PLATFORM=offscreen timeout 5 quillet 2>/dev/null || status=$?
[ "$status" -eq 124 ] || { echo "quillet ended by itself with status $status" >&2; exit 1; }
echo "ran until stopped"

echo "== from the menu entry, on a virtual display"
quiet in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  xvfb xauth xdotool x11-utils x11-apps netpbm
cat >"$target/tmp/look.sh" <<'LOOK'
#!/bin/sh
set -e
entry=/usr/share/applications/cz.tulvane.Quillet.desktop
# As a menu launches it: no file, so the field code goes.
$(sed -n 's/^Exec=//p' $entry | sed 's/ %[fFuU]//') 2>/dev/null &
pid=$!
for i in $(seq 50); do
  wid=$(xdotool search --name "^Quillet 2.0 - " 2>/dev/null | head -1) && [ -n "$wid" ] && break
  sleep 0.2
done
[ -n "$wid" ] || { echo "no window"; exit 1; }
sleep 1
echo "window: $(xprop -id "$wid" _NET_WM_NAME | cut -d= -f2)"
echo "WM_CLASS:$(xprop -id "$wid" WM_CLASS | cut -d= -f2), StartupWMClass=$(sed -n 's/^StartupWMClass=//p' $entry)"
echo "icon sizes: $(xprop -id "$wid" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | tr '\n' ' ')"
xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >/tmp/window.png
xdotool windowfocus --sync "$wid" key alt+n
sleep 2
dialog=$(xdotool search --name "^Vyber soubor k rozdělení$" | head -1)
[ -n "$dialog" ] || { echo "no file dialog"; exit 1; }
echo "file dialog: $(xprop -id "$dialog" _NET_WM_NAME | cut -d= -f2)"
xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >/tmp/dialog.png
kill "$pid"
LOOK
chmod +x "$target/tmp/look.sh"
in_root xvfb-run -a -s "-screen 0 900x640x24" /tmp/look.sh
cp "$target/tmp/window.png" "$target/tmp/dialog.png" "$out/"
echo "pictures: $out/window.png $out/dialog.png"
