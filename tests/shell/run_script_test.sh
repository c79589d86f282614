#!/usr/bin/env bash
# The README's `scripts/run` as a new member meets it: a fresh copy of the
# source tree's tracked files as they are now (uncommitted changes included),
# without a build folder or npm packages, run in a private session with a
# display and keyring (run_script_session.sh says what is checked there).
#   run_script_test.sh SOURCE_DIR SERVER WS_URL
# The copy lives outside the source tree, so that nothing in it can fall back
# on the caller's files: node looks for packages in every parent folder, and
# git finds the repository of a parent. Its `npm ci` works offline from the
# caller's npm cache, which the session's throw-away home would not have.
set -euo pipefail
source_dir=$1
shift
here=$(cd "$(dirname "$0")" && pwd)

root=$(mktemp -d "${TMPDIR:-/tmp}/ulmaren-run-script.XXXXXX")
trap 'rm -rf "$root"' EXIT
copy=$root/tree
work=$root/work
mkdir "$copy" "$work"
# A tracked file deleted in the work tree is left out, as its commit would.
git -C "$source_dir" ls-files -z |
  tar -C "$source_dir" --null --no-recursion --ignore-failed-read -T - -cf - |
  tar -C "$copy" -xf -

npm_config_cache=$(cd "$source_dir" && npm config get cache)
export npm_config_cache npm_config_offline=true

"$source_dir/tests/platform/with_session.sh" --keyring --display -- \
  "$here/run_script_session.sh" "$copy" "$work" "$@"
