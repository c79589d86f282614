#!/usr/bin/env bash
# Runs the WinHTTP client test under Wine against the loopback HTTPS test
# server of the update tests, with a certificate made for it here and a
# second one that signed nothing.
#
#   winhttp_client_test.sh NODE SERVER_SCRIPT TEST.exe [EMULATOR ARGS...]
set -euo pipefail
node=$1
server_script=$2
test_exe=$3
shift 3
runner=("$@")
[ "${#runner[@]}" -gt 0 ] || runner=(wine)

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Wine sees the Unix file system as drive Z:.
windows_path() { local p; p=$(realpath "$1"); echo "Z:${p//\//\\}"; }

# The name in the common name only: Wine's certificate checks match a host
# name against DNS alternative names or the common name, not IP addresses.
for name in server other; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$work/$name-key.pem" -out "$work/$name-cert.pem" -days 2 \
    -subj /CN=127.0.0.1 2>/dev/null
done
big=$(head -c 5000 /dev/zero | tr '\0' b)
cat >"$work/routes.json" <<JSON
{
  "/updates/latest.json": {"status": 200, "body": "{\"version\":\"1.0.4\",\"url\":\"https://127.0.0.1/p.zip\",\"signature\":\"x\"}", "headers": {"Content-Type": "application/json"}},
  "/gone": {"status": 410, "body": "gone"},
  "/moved": {"status": 302, "location": "/updates/latest.json"},
  "/downgrade": {"status": 302, "location": "http://127.0.0.1:1/a"},
  "/file": {"status": 302, "location": "file:///etc/passwd"},
  "/loop": {"status": 302, "location": "/loop"},
  "/big": {"status": 200, "body": "$big"}
}
JSON
: >"$work/requests.log"

coproc SERVER { exec "$node" "$server_script" --cert "$work/server-cert.pem" --key "$work/server-key.pem" \
  --routes "$work/routes.json" --log "$work/requests.log"; }
server_pid=$SERVER_PID
read -r -t 60 first <&"${SERVER[0]}" || { echo "the test server did not start" >&2; exit 1; }
port=${first#PORT }

ULMAREN_TEST_BASE="https://127.0.0.1:$port" \
ULMAREN_TEST_CA=$(windows_path "$work/server-cert.pem") \
ULMAREN_TEST_OTHER_CA=$(windows_path "$work/other-cert.pem") \
ULMAREN_TEST_LOG=$(windows_path "$work/requests.log") \
  "${runner[@]}" "$test_exe"
