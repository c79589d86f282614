#!/usr/bin/env bash
# What the window shows from its first mapping until the login screen is on
# it (run through with_session.sh --keyring --display): it is mapped at its
# own size, 860 x 640, never at another size first, and its area is never
# light, so no white frame comes before the dark page. $2 is the watcher
# (first_frames) that samples the screen all along and tells the login screen
# by its accent colour.
set -euo pipefail
ulmaren=$1
watcher=$2
work=$(mktemp -d)
pid=
watch_pid=
finish() {
  for p in $pid $watch_pid; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work" || true
}
trap finish EXIT
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=window_checks.sh
source "$here/window_checks.sh"

# Half grey: the login screen's mean is under 0.3, a white page near 1.
"$watcher" Ulmaren 860 640 0.5 >"$work/frames" &
watch_pid=$!
watching() { grep -q '^ready$' "$work/frames"; }
pid=$watch_pid eventually 10 watching || fail "the watcher did not start"

"$ulmaren" 2>"$work/stderr" &
pid=$!
# The watcher ends by itself once the login screen is on screen.
watched() { ! kill -0 "$watch_pid" 2>/dev/null; }
eventually 120 watched || kill -TERM "$watch_pid"
verdict=0
wait "$watch_pid" || verdict=$?
watch_pid=
cat "$work/frames"
[ "$verdict" -eq 0 ] || fail "the window's first frames were not as they should be (watcher status $verdict)"
echo "first frames test passed: mapped at 860x640, never light before the login screen"
