#!/usr/bin/env bash
# A member's first start in a desktop session whose keyring daemon has no
# keyring yet (run through with_session.sh --new-keyring --display): the login
# screen is on screen within seconds, and nothing else is on screen while it
# loads or after it shows, so neither the web view's own key store nor the
# page's credential store asks the member to create a keyring before signing
# in. Closing the window then ends the process with status 0. The screen of a
# failure is left in $2/new_keyring_failure.png.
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

# The web view's windows carry the program's X class; a keyring prompt is
# gcr's, and anything else on this display is no window of ours either.
nothing_else_on_screen() {
  local others
  others=$(visible_windows | grep -v '"Ulmaren"$' || true)
  [ -z "$others" ] && return 0
  import -window root "$shots/new_keyring_failure.png" 2>/dev/null || true
  fail "a window other than Ulmaren's is on screen ($((SECONDS - started)) s after start): $others"
}

started=$SECONDS
"$ulmaren" 2>"$work/stderr" &
pid=$!

# Seconds on an idle machine; generous for a loaded one, since a start held
# by a prompt never gets there at all.
limit=60
shot="$work/login.png"
login_on_screen() {
  nothing_else_on_screen
  find_window || return 1
  geometry
  login_shown
}
eventually "$limit" login_on_screen || fail "no login screen within $limit s (mean grey ${mean:-}, accent pixels ${accent:-})"
echo "login screen on screen $((SECONDS - started)) s after start"

# The page reads its saved session from the credential store as it starts;
# give a prompt that read might cause time to show.
watch_until=$((SECONDS + 5))
while [ "$SECONDS" -lt "$watch_until" ]; do
  nothing_else_on_screen
  kill -0 "$pid" 2>/dev/null || fail "ulmaren ended on the login screen"
  sleep 0.2
done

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
echo "new keyring test passed: the login screen and nothing else"
