#!/usr/bin/env bash
# The update question as a Windows message box, answered by a key press: the
# probe runs under Wine on an X server of this test's own, xdotool finds the
# box by its title and presses a key, and the probe prints the answer.
#
#   message_box_test.sh PROBE.exe [EMULATOR ARGS...]
set -euo pipefail
probe=$1
shift
runner=("$@")
[ "${#runner[@]}" -gt 0 ] || runner=(wine)

work=$(mktemp -d)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# -displayfd: Xvfb picks a free display and writes its number once it is ready.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 1 300); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$work/display")"
# For a runner that keeps Wine off the developer's display unless told which.
export ULMAREN_WINE_DISPLAY=$DISPLAY

failures=0
# ask TITLE KEY EXPECTED: KEY empty means no key, the probe stops the box itself.
ask() {
  local title=$1 key=$2 expected=$3
  local out=$work/answer-$RANDOM
  if [ -z "$key" ]; then
    "${runner[@]}" "$probe" "$title" --stop-after 3000 >"$out" 2>"$work/stderr" &
  else
    "${runner[@]}" "$probe" "$title" >"$out" 2>"$work/stderr" &
  fi
  local pid=$!
  if [ -n "$key" ]; then
    local window=
    # A cold Wine on a loaded machine may need a while to show the box.
    for _ in $(seq 1 1200); do
      window=$(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null | head -n 1 || true)
      [ -n "$window" ] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if [ -z "$window" ]; then
      echo "FAIL: no window titled '$title' appeared" >&2
      cat "$work/stderr" >&2
      kill "$pid" 2>/dev/null || true
      failures=$((failures + 1))
      return
    fi
    xdotool windowfocus --sync "$window" 2>/dev/null || true
    xdotool key --clearmodifiers "$key"
  fi
  if ! timeout 120 tail --pid="$pid" -f /dev/null; then
    echo "FAIL: '$title' did not return" >&2
    kill "$pid" 2>/dev/null || true
    failures=$((failures + 1))
    return
  fi
  local answer
  answer=$(tr -d '\r' <"$out")
  if [ "$answer" = "$expected" ]; then
    echo "ok: $title -> $answer"
  else
    echo "FAIL: $title: expected '$expected', got '$answer'" >&2
    cat "$work/stderr" >&2
    failures=$((failures + 1))
  fi
}

ask "Ulmaren question Y" y yes
ask "Ulmaren question N" n no
ask "Ulmaren question Enter" Return yes
ask "Ulmaren question stopped" "" unavailable

[ "$failures" -eq 0 ]
