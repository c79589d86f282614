#!/usr/bin/env bash
# The real executable under Xvfb (run through with_session.sh --keyring
# --display): its window opens centred, 860 x 640 of page and nothing else, on
# the login screen, is kept at 640 x 480 or more; a second start on the same
# profile brings it to the front and ends with status 0 and no output; closing
# the window ends the process with status 0. Leaves a screenshot of the login
# screen in $2/login.png.
set -euo pipefail
ulmaren=$1
shots=$2
mkdir -p "$shots"
work=$(mktemp -d)
pid=
finish() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work" || true
}
trap finish EXIT

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=window_checks.sh
source "$here/window_checks.sh"

# Arguments are ignored: these would point the web view elsewhere if passed on.
"$ulmaren" --app=https://example.invalid/ "--user-data-dir=$work/elsewhere" unused 2>"$work/stderr" &
pid=$!

# The title comes from index.html, so it also proves the page was served.
eventually 120 find_window || fail "no window titled Ulmaren appeared"
screen=$(xwininfo -root | sed -n 's/^ *Width: *//p; s/^ *Height: *//p' | paste -sd' ')
read -r screen_width screen_height <<<"$screen"

# No window manager draws a frame here, so the window is the page: no bar of
# Chromium's own may take room above it.
extra=0
content_at_size() {
  geometry
  [ "$width" -eq 860 ] && [ "$height" -eq 640 ]
}
eventually 20 content_at_size || fail "content area is not 860x640: window ${width}x${height}"
centred() {
  geometry
  local dx=$((x - (screen_width - width) / 2)) dy=$((y - (screen_height - height) / 2))
  [ "${dx#-}" -le 1 ] && [ "${dy#-}" -le 1 ]
}
eventually 20 centred || fail "window at $x,$y (${width}x${height}) is not centred on ${screen_width}x${screen_height}"
[ ! -d "$work/elsewhere" ] || fail "a command-line argument reached the web view"

shot="$work/login.png"
eventually 120 login_shown || fail "login screen not shown (mean grey $mean, accent pixels $accent, corner $corner)"
cp "$shot" "$shots/login.png"

# In front means first in the X server's stacking order (xwininfo lists the
# topmost child of the root first).
in_front() {
  local top
  top=$(xwininfo -root -children | sed -n 's/^ *\(0x[0-9a-f]*\) .*/\1/p' | grep -x -e "$(printf '0x%x' "$window")" -e "$cover_id" | head -n1)
  [ "$top" = "$(printf '0x%x' "$window")" ]
}
# A second start on the same profile: the running window comes to the front
# (here from under another window covering it), the second start ends at once
# with status 0 and says nothing, and no second window opens.
xmessage -geometry "860x640+$x+$y" -bg white "covering window" &
cover=$!
covered() {
  import -window root -crop "860x640+$x+$y" +repage "$work/covered.png" 2>/dev/null || return 1
  mean=$(convert "$work/covered.png" -colorspace Gray -format '%[fx:mean]' info:)
  awk -v m="$mean" 'BEGIN { exit !(m > 0.8) }'
}
eventually 30 covered || fail "the covering window did not appear (mean grey $mean)"
cover_id=$(printf '0x%x' "$(xdotool search --name '^xmessage$' 2>/dev/null | head -n1)")
! in_front || fail "the covering window is not in front of the window"
second=0
timeout 60 "$ulmaren" >"$work/second.out" 2>"$work/second.err" </dev/null || second=$?
[ "$second" -eq 0 ] || fail "the second start ended with status $second"
[ ! -s "$work/second.out" ] && [ ! -s "$work/second.err" ] || fail "the second start printed: $(cat "$work/second.out" "$work/second.err")"
eventually 30 in_front || fail "the running window did not come to the front: $(xwininfo -root -children | grep -E 'Ulmaren|xmessage')"
windows=$(xdotool search --name '^Ulmaren$' 2>/dev/null | wc -l)
[ "$windows" -eq 1 ] || fail "$windows windows titled Ulmaren after the second start"
kill "$cover" 2>/dev/null || true

# Made smaller than the minimum, the window grows back to it.
xdotool windowsize "$window" 500 400
at_least_minimum() { geometry; [ "$width" -ge 640 ] && [ $((height - extra)) -ge 480 ]; }
sleep 0.5
eventually 15 at_least_minimum || fail "window stays at ${width}x${height}, below the 640x480 minimum"
# Too low but wide enough, it grows back in height only and keeps its width.
xdotool windowsize "$window" 1000 400
grown_in_height_only() { geometry; [ "$width" -eq 1000 ] && [ $((height - extra)) -eq 480 ]; }
eventually 15 grown_in_height_only || fail "a 1000x400 window became ${width}x${height}, not 1000x480"

# Closing the window ends the process, successfully.
xdotool key --window "$window" ctrl+w
deadline=$((SECONDS + 20))
while kill -0 "$pid" 2>/dev/null; do
  [ "$SECONDS" -lt "$deadline" ] || fail "ulmaren still runs 20 s after its window was closed"
  sleep 0.2
done
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || fail "ulmaren ended with status $status after the window was closed"
if grep -q 'error while running' "$work/stderr"; then fail "ulmaren reported an error"; fi
echo "window test passed: ${width}x${height} window, login screen in $shots/login.png"
