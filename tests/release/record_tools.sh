#!/usr/bin/env bash
# Puts recording stand-ins for TOOLS in SHIMS: each appends its command line
# and its environment to LOG, then runs the real tool. With SHIMS first on
# PATH, LOG shows what the release tool hands the signing tools.
#
#   record_tools.sh SHIMS LOG TOOL...
set -euo pipefail
shims=$1 log=$2
shift 2
mkdir -p "$shims"
for tool in "$@"; do
  real=$(command -v "$tool")
  cat >"$shims/$tool" <<SHIM
#!/bin/sh
{ echo "argv: $tool \$*"; env | sed 's/^/env: /'; } >>"$log"
exec "$real" "\$@"
SHIM
  chmod +x "$shims/$tool"
done
