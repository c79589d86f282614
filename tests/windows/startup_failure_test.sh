#!/usr/bin/env bash
# ulmaren.exe under Wine, where no WebView2 runtime is installed: with its
# loader DLL beside it and without, the start fails with exactly one line
# "error while running Ulmaren: ..." on standard error and a failure status,
# and before loading any of the system DLLs that only the window and the
# update need.
#
#   startup_failure_test.sh ULMAREN.exe WEBVIEW2LOADER.dll [EMULATOR ARGS...]
set -euo pipefail
exe=$1
loader=$2
shift 2
runner=("$@")
[ "${#runner[@]}" -gt 0 ] || runner=(wine)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# run FOLDER: the program's start, its status in $status, its standard error
# in stderr.txt. No display: the failure must come before any window is made.
run() {
  status=0
  env -u DISPLAY -u WAYLAND_DISPLAY "${runner[@]}" "$1/ulmaren.exe" --some-argument \
    >"$work/stdout" 2>"$work/stderr" </dev/null || status=$?
  tr -d '\r' <"$work/stderr" >"$work/stderr.txt"
}

check() {
  local name=$1 folder=$2
  run "$folder"
  # Once, in a clean clone's run with other tests beside it, a start in
  # this prefix ended with a failure status and nothing written at all,
  # which 30 runs since never repeated (Wine ending the process before it
  # ran, by all signs). Such a start is tried once more; a program that
  # really writes nothing fails again.
  if [ "$status" -ne 0 ] && [ ! -s "$work/stderr.txt" ]; then
    echo "($name: status $status and nothing written; started once more)"
    run "$folder"
  fi
  local lines
  lines=$(wc -l <"$work/stderr.txt")
  if [ "$status" -eq 0 ]; then
    echo "FAIL ($name): exit status 0" >&2
    failures=$((failures + 1))
  elif [ "$lines" -ne 1 ] || ! grep -q '^error while running Ulmaren: .' "$work/stderr.txt"; then
    echo "FAIL ($name, status $status): standard error was:" >&2
    cat "$work/stderr.txt" >&2
    failures=$((failures + 1))
  else
    echo "ok ($name, status $status): $(cat "$work/stderr.txt")"
  fi
}

mkdir -p "$work/with-loader" "$work/without-loader"
cp "$exe" "$work/with-loader/ulmaren.exe"
cp "$loader" "$work/with-loader/WebView2Loader.dll"
cp "$exe" "$work/without-loader/ulmaren.exe"
check "loader beside it, no runtime" "$work/with-loader"
check "no loader" "$work/without-loader"
grep -q 'WebView2 Runtime' "$work/stderr.txt" && { echo "FAIL: the missing loader is reported as a missing runtime" >&2; failures=$((failures + 1)); }

# The runtime is checked first and those DLLs load on their first call, so a
# start that ends at the check never pays for them; user32 alone connects to
# the display. Wine traces each DLL it loads with the process's id, which the
# other processes of the prefix (its services, its desktop) do not share.
# wine-run takes the channels from ULMAREN_WINEDEBUG, plain wine from WINEDEBUG.
trace=+pid,+loaddll
env -u DISPLAY -u WAYLAND_DISPLAY WINEDEBUG=$trace ULMAREN_WINEDEBUG=$trace "${runner[@]}" \
  "$work/with-loader/ulmaren.exe" >/dev/null 2>"$work/trace" </dev/null || true
tr -d '\r' <"$work/trace" >"$work/trace.txt"
process=$(sed -n 's/^\([0-9a-f]*\):[0-9a-f]*:trace:loaddll:.* Loaded L".*ulmaren\.exe".*/\1/p' "$work/trace.txt" | head -n 1)
if [ -z "$process" ]; then
  echo "FAIL: Wine's trace does not show ulmaren.exe being loaded:" >&2
  cat "$work/trace.txt" >&2
  failures=$((failures + 1))
else
  early=$(grep "^$process:[0-9a-f]*:trace:loaddll:" "$work/trace.txt" |
    grep -oiE '\\\\(user32|shell32|shlwapi|ole32|crypt32|winhttp)\.dll' | tr -d '\\' || true)
  if [ -n "$early" ]; then
    echo "FAIL: the start that ends at the runtime check loaded" $early >&2
    failures=$((failures + 1))
  else
    echo "ok (the runtime check comes before user32, shell32, shlwapi, ole32, crypt32 and winhttp)"
  fi
fi
[ "$failures" -eq 0 ]
