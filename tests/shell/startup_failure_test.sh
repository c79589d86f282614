#!/usr/bin/env bash
# Each way the window can fail to open: exactly one line
# "error while running Ulmaren: <reason>" on standard error and a failure
# status. None of these rows can open a window.
set -uo pipefail
ulmaren=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$HOME"
unset WAYLAND_DISPLAY

# Stand-ins for the web view.
printf '#!/bin/sh\necho "chromium noise that must not reach the user" >&2\nexit 1\n' >"$work/exits-at-once"
printf '#!/bin/sh\nexec 3<&- 4>&-\nsleep 1\nexit 0\n' >"$work/closes-pipe"
printf '#!/bin/sh\nexit 0\n' >"$work/not-executable"
chmod +x "$work/exits-at-once" "$work/closes-pipe"

failures=0
row() {  # name, expected reason (extended regex), then the environment
  local name=$1 reason=$2
  shift 2
  local status=0
  env "$@" "$ulmaren" 2>"$work/stderr" >/dev/null </dev/null || status=$?
  local lines
  lines=$(wc -l <"$work/stderr")
  if [ "$status" -eq 0 ]; then
    echo "FAIL $name: exit status 0"; failures=$((failures + 1))
  elif [ "$lines" -ne 1 ] || ! grep -Eq "^error while running Ulmaren: .*($reason)" "$work/stderr"; then
    echo "FAIL $name: expected one line naming '$reason', got:"; cat "$work/stderr"; failures=$((failures + 1))
  else
    echo "ok   $name: $(cat "$work/stderr") (status $status)"
  fi
}

row "no display" "no display" -u DISPLAY -u WAYLAND_DISPLAY
row "an empty display name" "no display" DISPLAY= WAYLAND_DISPLAY=
: >"$work/a-file"
row "profile folder cannot be made" "cannot create the web view's data folder $work/a-file/" DISPLAY=:97 XDG_DATA_HOME="$work/a-file"
row "no web view at the configured path" "not an executable file" DISPLAY=:97 ULMAREN_CHROMIUM="$work/missing/chromium"
row "web view path is not executable" "not an executable file" DISPLAY=:97 ULMAREN_CHROMIUM="$work/not-executable"
row "web view path is a folder" "not an executable file" DISPLAY=:97 ULMAREN_CHROMIUM="$work"
row "web view exits at once" "ended before its window opened \(exit status 1\)" DISPLAY=:97 ULMAREN_CHROMIUM="$work/exits-at-once"
row "web view closes the pipe" "ended before its window opened" DISPLAY=:97 ULMAREN_CHROMIUM="$work/closes-pipe"
row "web view without an X server" "ended before its window opened" DISPLAY=:97

if [ "$failures" -eq 0 ]; then echo "every start-up failure row behaves"; else echo "$failures start-up failure rows misbehave"; fi
[ "$failures" -eq 0 ]
