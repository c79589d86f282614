#!/usr/bin/env bash
# Push-to-talk benchmark: XTEST press to the page's toggle callback (median
# and 95th percentile), and the shell's idle CPU with a key registered
# against none, 60 s each. Runs on its own X display, D-Bus session and
# keyring, like the tests.
#   bench/push_to_talk/run.sh     (build dir: $ULMAREN_BUILD_DIR, default build, relative to the repository)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$root" && cd "${ULMAREN_BUILD_DIR:-build}" && pwd)
exec "$root/tests/platform/with_session.sh" --keyring --display -- \
  node "$root/bench/push_to_talk/measure.mjs" "$build"
