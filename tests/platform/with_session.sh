#!/usr/bin/env bash
# Runs a command the way a desktop session would host it, but private to the
# test: a throw-away home, its own D-Bus session and, on request, an unlocked
# gnome-keyring and an X display. Needs no D-Bus, display or keyring from the
# caller (CI has none).
#
#   with_session.sh [--keyring | --no-secret-service] [--display] -- command [args...]
#
#   --keyring            the session offers the Secret Service: gnome-keyring,
#                        its login keyring unlocked with a test password
#   --no-secret-service  the session bus can start nothing, so no Secret
#                        Service ever answers
#   --display            an Xvfb display of 1600x1000 (DISPLAY is set)
set -euo pipefail

mode=plain
display=0
while [ $# -gt 0 ]; do
  case "$1" in
    --keyring) mode=keyring ;;
    --no-secret-service) mode=bare ;;
    --display) display=1 ;;
    --) shift; break ;;
    *) echo "with_session.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ $# -gt 0 ] || { echo "with_session.sh: no command" >&2; exit 2; }

here=$(cd "$(dirname "$0")" && pwd)
session_home=$(mktemp -d "${TMPDIR:-/tmp}/ulmaren-session.XXXXXX")
cleanup() {
  # The keyring daemon and anything the bus started live only for this run.
  if [ -f "$session_home/keyring.pid" ]; then kill "$(cat "$session_home/keyring.pid")" 2>/dev/null || true; fi
  rm -rf "$session_home" 2>/dev/null || { sleep 1; rm -rf "$session_home" || true; }
}
trap cleanup EXIT

export HOME="$session_home/home"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$session_home/run"
export ULMAREN_TEST_SESSION_DIR="$session_home"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY

inner=(bash -c '
  set -e
  if [ "$0" = keyring ]; then
    # The password only unlocks the test keyring in this throw-away home.
    printf %s ulmaren-test-keyring | gnome-keyring-daemon --foreground --unlock --components=secrets \
      >/dev/null 2>&1 &
    echo $! > "$ULMAREN_TEST_SESSION_DIR/keyring.pid"
    for _ in $(seq 100); do
      dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
      sleep 0.1
    done
  fi
  exec "$@"' "$mode" "$@")

bus=(dbus-run-session)
[ "$mode" = bare ] && bus+=(--config-file="$here/no-services-bus.conf")
bus+=(--)

if [ "$display" = 1 ]; then
  exec_cmd=(xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" "${bus[@]}" "${inner[@]}")
else
  exec_cmd=("${bus[@]}" "${inner[@]}")
fi
# Not exec: the trap must run to end the keyring daemon and remove the home.
"${exec_cmd[@]}" 2> >(grep -v -e 'Failed to set fd limit' -e '^dbus-daemon\[' >&2)
