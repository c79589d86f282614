#!/usr/bin/env bash
# Start-up benchmark: the shell against Chromium opening the same page files
# from disk, each from process start to the login screen's load event.
# Runs on its own X display, D-Bus session and keyring, like the tests.
#   bench/startup/run.sh [runs]     (build dir: $ULMAREN_BUILD_DIR, default build, relative to the repository)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$root" && cd "${ULMAREN_BUILD_DIR:-build}" && pwd)
exec "$root/tests/platform/with_session.sh" --keyring --display -- \
  node "$root/bench/startup/measure.mjs" "$build" "${1:-7}"
