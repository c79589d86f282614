#!/usr/bin/env bash
# Signing in with a default keyring present: the time from the click on the
# sign-in button to the main screen, in the real program on an X display,
# D-Bus session and unlocked keyring of its own, against the local service on
# each build's port. Each sign-in saves the session in the keyring; a logout
# between them clears it. Give a second build folder (an earlier revision's)
# to compare: its figures come first, and the ratio of the medians follows.
#   bench/sign-in/run.sh [BUILD_DIR...] [--runs N]   (default: build, 15 runs)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=15
builds=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift ;;
    *) builds+=("$(cd "$1" && pwd)") ;;
  esac
  shift
done
[ ${#builds[@]} -gt 0 ] || builds=("$root/build")
results=()
for build in "${builds[@]}"; do
  out=$("$root/tests/platform/with_session.sh" --keyring --display -- \
    node "$root/bench/sign-in/measure.mjs" "$build" "$runs")
  echo "$out"
  results+=("$(sed -n 's/^median \([0-9.]*\) ms$/\1/p' <<<"$out")")
done
if [ ${#results[@]} -eq 2 ]; then
  awk -v a="${results[0]}" -v b="${results[1]}" 'BEGIN { printf "second against first: %.2f\n", b / a }'
fi
echo "load: $(cat /proc/loadavg)"
