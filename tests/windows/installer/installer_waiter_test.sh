#!/usr/bin/env bash
# The waiter an update starts msiexec through (update/installer_waiter.hpp):
# the real ulmaren.exe in its waiter mode, Wine's msiexec and small packages
# whose installation fails (1603), is cancelled (1602) or succeeds. After a
# failure or a cancel the program it names (the argument recorder) starts
# again with exactly its arguments; after a success nothing does, since the
# installer starts the new version itself. The waiter ends with msiexec's
# status.
#
#   installer_waiter_test.sh PROGRAM RECORDER PACKAGE_FOLDER WINE_RUN PREFIX
set -euo pipefail
program=$1 recorder=$2 packages=$3 wine_run=$4 prefix=$5

rm -rf "$prefix" "$prefix.lock"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wine_() { "$wine_run" "$prefix" "$@"; }
win_path() { printf 'Z:%s' "${1//\//\\}"; }

failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what" >&2; failures=$((failures + 1)); fi
}
# wait_for FILE: true once FILE exists, within a minute.
wait_for() {
  for _ in $(seq 1 600); do
    [ -f "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

wine_ cmd /c exit 0
record=$work/record.json
export ULMAREN_ARGV_RECORD
ULMAREN_ARGV_RECORD=$(win_path "$record")
args='["--start-note","two words"]'

for case in "Fail 1603 restarted" "Cancel 1602 restarted" "Succeed 0 left"; do
  read -r entry expected outcome <<<"$case"
  rm -f "$record"
  status=0
  wine_ "$program" --wait-for-installer "$(win_path "$recorder")" 2 --start-note "two words" \
    'C:\windows\system32\msiexec.exe' /i "$(win_path "$packages/outcome-$entry.msi")" /passive || status=$?
  # A Unix exit status keeps the low byte only.
  check "$entry: the waiter ends with msiexec's status $expected (got $status)" test "$status" = "$((expected % 256))"
  if [ "$outcome" = restarted ]; then
    if wait_for "$record"; then
      check "$entry: the program starts again with exactly its arguments" \
        test "$(tr -d ' \n' <"$record")" = "$(tr -d ' \n' <<<"$args")"
    else
      check "$entry: the program starts again" false
    fi
  else
    WINEPREFIX=$prefix wineserver --wait
    check "$entry: the program is not started again" test ! -e "$record"
  fi
done

[ "$failures" -eq 0 ] || exit 1
# The next run makes its prefix anew; a failed run's stays to be looked into.
WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
rm -rf "$prefix" "$prefix.lock"
