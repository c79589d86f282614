#!/usr/bin/env bash
# `cmake --install` into a DESTDIR, as a package build does: the executable,
# a desktop entry that desktop-file-validate accepts and that starts the
# installed executable with the generated icon, and the icon at every size a
# launcher looks for in the hicolor theme.
set -euo pipefail
build=$1
app_id=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >"$work/log" 2>&1 || { cat "$work/log" >&2; fail "cmake --install failed"; }
root="$work/root/usr"

[ -x "$root/bin/ulmaren" ] || fail "no executable at /usr/bin/ulmaren"
cmp -s "$root/bin/ulmaren" "$build/bin/ulmaren" || fail "/usr/bin/ulmaren is not the built executable"

entry="$root/share/applications/$app_id.desktop"
[ -f "$entry" ] || fail "no desktop entry at /usr/share/applications/$app_id.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate refuses the entry"
for line in "Name=Ulmaren" "Exec=/usr/bin/ulmaren" "Icon=$app_id" "Type=Application" "Terminal=false"; do
  grep -qx "$line" "$entry" || fail "the entry lacks the line $line"
done
if grep -q "$work" "$entry"; then fail "the entry names the staging folder"; fi

for size in 16 24 32 48 64 128 256; do
  icon="$root/share/icons/hicolor/${size}x${size}/apps/$app_id.png"
  [ -f "$icon" ] || fail "no ${size}x${size} icon"
  got=$(identify -format '%m %w %h' "$icon")
  [ "$got" = "PNG $size $size" ] || fail "${size}x${size} icon is '$got'"
  colours=$(convert "$icon" -format '%k %[fx:round(255*r)],%[fx:round(255*g)],%[fx:round(255*b)],%[fx:round(255*a)]' info:)
  [ "$colours" = "1 77,171,247,255" ] || fail "${size}x${size} icon is not all opaque #4dabf7: $colours"
done
echo "install test passed: executable, desktop entry and 7 icon sizes under a DESTDIR"
