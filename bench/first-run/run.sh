#!/usr/bin/env bash
# A new member's first `scripts/run`: for each revision, a fresh clone in a
# temporary folder, its `scripts/run` started on an X display, D-Bus session
# and keyring of its own, timed from the start to the login screen on screen.
# The clone's service gets a port of its own (default 7571), so it never
# meets another service on this machine; the relay keeps scripts/run's fixed
# ports 3478 and 5349, which must be free. Debian packages already installed
# are not installed again: on a new machine apt's downloads come on top.
#   bench/first-run/run.sh [REV...]   (default: the fork point from main, then HEAD)
#   ULMAREN_BENCH_PORT=N              the clones' service port
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
port=${ULMAREN_BENCH_PORT:-7571}
revs=("$@")
if [ ${#revs[@]} -eq 0 ]; then
  revs=("$(git -C "$repo" merge-base HEAD main)" HEAD)
fi

for rev in "${revs[@]}"; do
  commit=$(git -C "$repo" rev-parse --short "$rev")
  clone=$(mktemp -d "${TMPDIR:-/tmp}/ulmaren-first-run.XXXXXX")
  git clone -q "$repo" "$clone"
  git -C "$clone" checkout -q "$commit"
  # The port as a first configure would take it from the command line; a
  # revision's scripts/run may not pass arguments on to the build.
  mkdir "$clone/build"
  printf '%s\n' "ULMAREN_SERVER:STRING=http://127.0.0.1:$port" "ULMAREN_WS_URL:STRING=ws://127.0.0.1:$port/ws" \
    >"$clone/build/CMakeCache.txt"
  echo "first-run: $commit in $clone"
  "$repo/tests/platform/with_session.sh" --keyring --display -- "$here/measure.sh" "$clone" "$commit"
  rm -rf "$clone"
done
echo "load: $(cat /proc/loadavg)"
