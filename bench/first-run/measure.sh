#!/usr/bin/env bash
# Inside a private session with a display (run.sh): starts CLONE's scripts/run,
# prints the seconds until its window shows the login screen, then closes the
# window, which ends scripts/run with its service and relay.
#   measure.sh CLONE LABEL
set -euo pipefail
clone=$1
label=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pid=
finish() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT
# shellcheck source=../../tests/shell/window_checks.sh
source "$here/../../tests/shell/window_checks.sh"

started=$(date +%s.%N)
(cd "$clone" && exec scripts/run) >"$work/run.log" 2>"$work/stderr" &
pid=$!
shot="$work/login.png"
login_on_screen() { find_window && geometry && login_shown; }
# A first build on a slow machine takes long; a failed one ends scripts/run.
if ! eventually 3600 login_on_screen; then
  tail -n 30 "$work/run.log" >&2
  fail "no login screen"
fi
ended=$(date +%s.%N)
echo "first-run $label: scripts/run to the login screen $(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.1f", b - a }') s"
xdotool key --window "$window" ctrl+w
for _ in $(seq 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
