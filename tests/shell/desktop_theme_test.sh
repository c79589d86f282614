#!/usr/bin/env bash
# The browser the program starts gets the dark GTK theme, unless the member
# reads with an accessibility theme chosen in the desktop's settings (run
# through with_session.sh --keyring --display, whose session bus starts dconf
# for GNOME's settings). The browser is the real one behind a wrapper that
# writes down the environment it was started with.
#   desktop_theme_test.sh PROGRAM CHROMIUM
set -euo pipefail
ulmaren=$1
chromium=$2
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
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

printf '#!/bin/sh\nenv >"%s/browser.env.new" && mv "%s/browser.env.new" "%s/browser.env"\nexec "%s" "$@"\n' \
  "$work" "$work" "$work" "$chromium" >"$work/chromium"
chmod +x "$work/chromium"

# Prints the GTK_THEME the browser was started with, or nothing.
browser_theme() {
  rm -f "$work/browser.env"
  ULMAREN_CHROMIUM="$work/chromium" "$ulmaren" 2>"$work/stderr" &
  pid=$!
  for _ in $(seq 300); do
    [ -f "$work/browser.env" ] && break
    kill -0 "$pid" 2>/dev/null || fail "ulmaren ended before starting the browser: $(cat "$work/stderr")"
    sleep 0.1
  done
  [ -f "$work/browser.env" ] || fail "no browser started within 30 s"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  sed -n 's/^GTK_THEME=//p' "$work/browser.env"
}

check() {
  local what=$1 expected=$2 got
  got=$(browser_theme)
  [ "$got" = "$expected" ] || fail "$what: the browser got GTK_THEME='$got', expected '$expected'"
  echo "$what: GTK_THEME='$got'"
}

check "the desktop's default" "Adwaita:dark"
gsettings set org.gnome.desktop.a11y.interface high-contrast true
check "GNOME's high-contrast switch on" ""
gsettings reset org.gnome.desktop.a11y.interface high-contrast
gsettings set org.gnome.desktop.interface gtk-theme HighContrast
check "GNOME's HighContrast theme" ""
gsettings reset org.gnome.desktop.interface gtk-theme
GTK_THEME=Breeze check "a theme given to the program" "Breeze"
echo "desktop theme test passed"
