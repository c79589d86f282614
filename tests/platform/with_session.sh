#!/usr/bin/env bash
# Runs a command the way a desktop session would host it, but private to the
# test: a throw-away home, its own D-Bus session and, on request, an unlocked
# gnome-keyring and an X display. Needs no D-Bus, display or keyring from the
# caller (CI has none).
#
#   with_session.sh [--keyring | --new-keyring | --no-secret-service] [--display [--no-key-repeat]] -- command [args...]
#
#   --keyring            the session offers the Secret Service: gnome-keyring,
#                        its login keyring unlocked with a test password
#   --new-keyring        gnome-keyring as a new user's session has it: no
#                        keyring and no default collection yet, so the first
#                        write to the default collection asks, in gcr's system
#                        prompt, for the password of a keyring to create
#   --no-secret-service  the session bus can start nothing, so no Secret
#                        Service ever answers
#   --display            an Xvfb display of 1600x1000 (DISPLAY is set)
#   --no-key-repeat      the display never repeats a key held down: a test that
#                        types a password must not get a second Tab because the
#                        machine was busy between the key's press and release
#
# The command's exit status is the script's.
set -euo pipefail

mode=plain
display=0
key_repeat=1
while [ $# -gt 0 ]; do
  case "$1" in
    --keyring) mode=keyring ;;
    --new-keyring) mode=new-keyring ;;
    --no-secret-service) mode=bare ;;
    --display) display=1 ;;
    --no-key-repeat) key_repeat=0 ;;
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
  for daemon in keyring xvfb; do
    if [ -f "$session_home/$daemon.pid" ]; then kill "$(cat "$session_home/$daemon.pid")" 2>/dev/null || true; fi
  done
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
  if [ "$0" = keyring ] || [ "$0" = new-keyring ]; then
    if [ "$0" = keyring ]; then
      # The password only unlocks the test keyring in this throw-away home.
      printf %s ulmaren-test-keyring | gnome-keyring-daemon --foreground --unlock --components=secrets \
        >/dev/null 2>&1 &
    else
      gnome-keyring-daemon --foreground --components=secrets </dev/null >/dev/null 2>&1 &
    fi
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
  # Xvfb picks a free display itself and reports it, so tests running side by
  # side never race for one.
  xvfb=(Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp)
  [ "$key_repeat" = 1 ] || xvfb+=(-r)
  "${xvfb[@]}" 3>"$session_home/display" 2>/dev/null &
  echo $! > "$session_home/xvfb.pid"
  for _ in $(seq 100); do
    [ -s "$session_home/display" ] && break
    sleep 0.1
  done
  [ -s "$session_home/display" ] || { echo "with_session.sh: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(tr -d '[:space:]' <"$session_home/display")"
fi
# Not exec: the trap must run to end the daemons and remove the home.
"${bus[@]}" "${inner[@]}" 2> >(grep -v -e 'Failed to set fd limit' -e '^dbus-daemon\[' >&2)
