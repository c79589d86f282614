#!/usr/bin/env bash
# The release tool's refusals of bad signing input and of builds for the
# wrong service, each before the build: one line that names the fault,
# nothing written to the output folder and no build made; and the password
# and the PIN never in what it prints, nor on the command line or in the
# environment of the tools it starts.
#
#   release_refusals_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
mkdir -p "$work/keys"
fixtures=$work/fixtures
"$here/signing_fixtures.sh" "$fixtures"
export SOFTHSM2_CONF=$fixtures/softhsm2.conf
(cd "$work/keys" && minisign -G -W -p build.pub -s build.key >/dev/null)
public_key=$(base64 -w0 "$work/keys/build.pub")
next=$(awk -F. '{ print $1 "." $2 "." $3 + 1; exit }' "$source_dir/VERSION")
export ULMAREN_RELEASE_BUILD=$work/build
calls=$work/calls.txt
"$here/record_tools.sh" "$work/shims" "$calls" osslsigncode openssl
export PATH=$work/shims:$PATH

# A time-stamping server that takes the request and never answers.
silent_port=$work/silent.port
node "$here/timestamp_responder.mjs" "$fixtures" --silent >"$silent_port" &
silent=$!
trap 'kill "$silent" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$silent_port" ] && break; sleep 0.1; done
[ -s "$silent_port" ] || { echo "FAIL: the silent time-stamping server did not start" >&2; exit 1; }

real=(-DULMAREN_SERVER=https://voice.example.org -DULMAREN_WS_URL=wss://voice.example.org/ws
  -DULMAREN_UPDATE_PUBKEY="$public_key")
p12=(RELEASE_SIGNING_PKCS12="$fixtures/signer.p12" RELEASE_SIGNING_PASSWORD_FILE="$fixtures/password")
token=(RELEASE_SIGNING_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so
  "RELEASE_SIGNING_PKCS11_KEY=pkcs11:token=ulmaren-test;object=signing;type=private"
  RELEASE_SIGNING_CERT="$fixtures/signer-chain.pem" RELEASE_SIGNING_PASSWORD_FILE="$fixtures/pin")
secrets=("$(cat "$fixtures/password")" "$(cat "$fixtures/pin")")

# Each case with its own settings only, whatever the caller's are.
unset_signing=()
for name in RELEASE_SIGNING_PKCS12 RELEASE_SIGNING_PKCS11_MODULE RELEASE_SIGNING_PKCS11_KEY RELEASE_SIGNING_CERT \
  RELEASE_SIGNING_PASSWORD_FILE RELEASE_TIMESTAMP_URL RELEASE_UNSIGNED RELEASE_LOCAL_SERVICE; do
  unset_signing+=(-u "$name")
done

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# refused EXPECTED [NAME=VALUE...] -- [BUILD SETTINGS...]: with that
# environment (and nothing else of the signing settings), one line saying
# EXPECTED, nothing written.
refused() {
  local expected=$1
  shift
  local -a environment=()
  while [ "$1" != -- ]; do environment+=("$1"); shift; done
  shift
  local out=$work/out status=0
  rm -rf "$out"
  env "${unset_signing[@]}" "${environment[@]}" \
    "$source_dir/scripts/release" "$next" "$work/keys/build.key" "$out" "$@" </dev/null \
    >"$work/stdout.txt" 2>"$work/stderr.txt" || status=$?
  local said
  said=$(cat "$work/stderr.txt")
  if [ "$status" -eq 0 ]; then
    fail "not refused, expected '$expected'"
  elif [ "$(wc -l <"$work/stderr.txt")" -ne 1 ] || [ -s "$work/stdout.txt" ] || ! grep -q -- "$expected" "$work/stderr.txt"; then
    fail "expected one line with '$expected', got: $said $(cat "$work/stdout.txt")"
  elif [ -e "$out" ] || [ -e "$ULMAREN_RELEASE_BUILD" ]; then
    fail "'$expected': something was written"
  else
    echo "ok: refused: $said"
  fi
  for secret in "${secrets[@]}"; do
    ! grep -qF -- "$secret" "$work/stdout.txt" "$work/stderr.txt" || fail "'$expected': a secret was printed"
  done
}

refused "no signing settings" -- "${real[@]}"
refused "not both" "${p12[@]}" "${token[@]}" -- "${real[@]}"
refused "needs all of" RELEASE_SIGNING_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so \
  RELEASE_SIGNING_PASSWORD_FILE="$fixtures/pin" -- "${real[@]}"
refused "together with signing settings" RELEASE_UNSIGNED=1 "${p12[@]}" -- "${real[@]}"
refused "RELEASE_SIGNING_PASSWORD_FILE is not set" RELEASE_SIGNING_PKCS12="$fixtures/signer.p12" -- "${real[@]}"
refused "cannot read the password file" "${p12[@]}" RELEASE_SIGNING_PASSWORD_FILE="$fixtures/missing" -- "${real[@]}"
refused "cannot read the PKCS#12 file" "${p12[@]}" RELEASE_SIGNING_PKCS12="$fixtures/missing.p12" -- "${real[@]}"
refused "wrong password for the PKCS#12 file" "${p12[@]}" RELEASE_SIGNING_PASSWORD_FILE="$fixtures/wrong-password" \
  -- "${real[@]}"
refused "is not for code signing" "${p12[@]}" RELEASE_SIGNING_PKCS12="$fixtures/server.p12" -- "${real[@]}"
refused "expired on" "${p12[@]}" RELEASE_SIGNING_PKCS12="$fixtures/expired.p12" -- "${real[@]}"
refused "is not for code signing" "${token[@]}" RELEASE_SIGNING_CERT="$fixtures/server-chain.pem" -- "${real[@]}"
refused "does not verify against the certificate chain given" "${token[@]}" RELEASE_SIGNING_CERT="$fixtures/signer.pem" \
  -- "${real[@]}"
refused "the key does not match the certificate" "${token[@]}" RELEASE_SIGNING_CERT="$fixtures/stranger-chain.pem" \
  -- "${real[@]}"
refused "wrong PIN for the token" "${token[@]}" RELEASE_SIGNING_PASSWORD_FILE="$fixtures/wrong-password" -- "${real[@]}"
refused "does not load" "${token[@]}" RELEASE_SIGNING_PKCS11_MODULE="$fixtures/ca.pem" -- "${real[@]}"
refused "no key pkcs11:token=ulmaren-test;object=elsewhere" "${token[@]}" \
  "RELEASE_SIGNING_PKCS11_KEY=pkcs11:token=ulmaren-test;object=elsewhere;type=private" -- "${real[@]}"
refused "not an http or https URL" "${p12[@]}" RELEASE_TIMESTAMP_URL=ftp://127.0.0.1/ -- "${real[@]}"
refused "gave no timestamp" "${p12[@]}" RELEASE_TIMESTAMP_URL=http://127.0.0.1:1/ -- "${real[@]}"
started=$(date +%s)
refused "did not answer within 30 s" "${p12[@]}" RELEASE_TIMESTAMP_URL="http://127.0.0.1:$(cat "$silent_port")/" \
  -- "${real[@]}"
waited=$(($(date +%s) - started))
[ "$waited" -le 45 ] || fail "the wait for a silent time-stamping server took $waited s"

# The service a release is for.
refused "service origin (ULMAREN_SERVER) is on this machine" "${p12[@]}" -- -DULMAREN_UPDATE_PUBKEY="$public_key"
refused "service origin (ULMAREN_SERVER) does not use https" "${p12[@]}" -- "${real[@]}" \
  -DULMAREN_SERVER=http://voice.example.org
refused "WebSocket address (ULMAREN_WS_URL) does not use wss" "${p12[@]}" -- "${real[@]}" \
  -DULMAREN_WS_URL=ws://voice.example.org/ws
refused "WebSocket address (ULMAREN_WS_URL) is on this machine" "${p12[@]}" -- "${real[@]}" \
  -DULMAREN_WS_URL=wss://localhost/ws
refused "the update endpoint is not set" "${p12[@]}" -- "${real[@]}" -DULMAREN_UPDATE_ENDPOINT=
refused "update endpoint (ULMAREN_UPDATE_ENDPOINT) is on this machine" "${p12[@]}" -- "${real[@]}" \
  -DULMAREN_UPDATE_ENDPOINT=https://127.0.0.1/updates/latest.json
refused "is not on this machine, as a release for the local service needs" RELEASE_LOCAL_SERVICE=1 "${p12[@]}" \
  -- "${real[@]}"

# What reached the signing tools: the password file's name, never its text.
grep -q "^argv: osslsigncode sign .*-readpass $fixtures/password " "$calls" ||
  fail "osslsigncode was never given the password file"
grep -q "^argv: osslsigncode sign .*-readpass $fixtures/pin " "$calls" || fail "osslsigncode was never given the PIN file"
for secret in "${secrets[@]}"; do
  ! grep -qF -- "$secret" "$calls" || fail "a secret reached a tool's command line or environment"
done

[ "$failures" -eq 0 ]
