#!/usr/bin/env bash
# Release benchmark: the time a signed release adds over an unsigned one (a
# PKCS#12 file, the same with a timestamp from a time-stamping server on
# loopback, a SoftHSM2 token), each release made from the same warm build
# folder, so that what differs is the signing; the time of
# scripts/check-reproducible; and the start of the program under Wine
# (bench/windows/startup.sh) before and after its signature.
#
#   bench/release/run.sh [rounds]        (default 3; after scripts/setup)
#
# Uses test signing material made here (tests/release/signing_fixtures.sh),
# never a real key.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${1:-3}

work=$(mktemp -d /tmp/ulmaren-release-bench-XXXXXX)
responder=
cleanup() {
  [ -z "$responder" ] || kill "$responder" 2>/dev/null || true
  rm -rf "$work" "$root/build-bench-unsigned" "$root/build-bench-signed"
}
trap cleanup EXIT

fixtures=$work/fixtures
"$root/tests/release/signing_fixtures.sh" "$fixtures"
export SOFTHSM2_CONF=$fixtures/softhsm2.conf
node "$root/tests/release/timestamp_responder.mjs" "$fixtures" >"$work/tsa.port" &
responder=$!
for _ in $(seq 100); do [ -s "$work/tsa.port" ] && break; sleep 0.1; done
(cd "$work" && minisign -G -W -p update.pub -s update.key >/dev/null)
settings=(-DULMAREN_SERVER=https://voice.example.org -DULMAREN_WS_URL=wss://voice.example.org/ws
  -DULMAREN_UPDATE_PUBKEY="$(base64 -w0 "$work/update.pub")")
next=$(awk -F. '{ print $1 "." $2 "." $3 + 1; exit }' "$root/VERSION")
export ULMAREN_RELEASE_BUILD=$work/build

kinds=(unsigned pkcs12 pkcs12+timestamp pkcs11)
# release KIND OUTPUT: prints the release's wall time in milliseconds.
release() {
  local -a environment
  case $1 in
    unsigned) environment=(RELEASE_UNSIGNED=1) ;;
    pkcs12) environment=(RELEASE_SIGNING_PKCS12="$fixtures/signer.p12" RELEASE_SIGNING_PASSWORD_FILE="$fixtures/password") ;;
    pkcs12+timestamp)
      environment=(RELEASE_SIGNING_PKCS12="$fixtures/signer.p12" RELEASE_SIGNING_PASSWORD_FILE="$fixtures/password"
        RELEASE_TIMESTAMP_URL="http://127.0.0.1:$(cat "$work/tsa.port")/") ;;
    pkcs11)
      environment=(RELEASE_SIGNING_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so
        "RELEASE_SIGNING_PKCS11_KEY=pkcs11:token=ulmaren-test;object=signing;type=private"
        RELEASE_SIGNING_CERT="$fixtures/signer-chain.pem" RELEASE_SIGNING_PASSWORD_FILE="$fixtures/pin") ;;
  esac
  local start end
  start=$(date +%s%N)
  env "${environment[@]}" "$root/scripts/release" "$next" "$work/update.key" "$2" "${settings[@]}" </dev/null \
    >"$work/release.log" 2>&1 || { echo "release bench: the $1 release failed:" >&2; cat "$work/release.log" >&2; exit 1; }
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : int((a[NR / 2] + a[NR / 2 + 1]) / 2)}'; }

first=$(release unsigned "$work/out-first")
for round in $(seq "$rounds"); do
  for kind in "${kinds[@]}"; do
    release "$kind" "$work/out-$kind-$round" >>"$work/$kind.times"
  done
done
unsigned=$(median <"$work/unsigned.times")
echo "Release of $next, $rounds rounds, median wall time (the first, building from nothing: $first ms):"
for kind in "${kinds[@]}"; do
  ms=$(median <"$work/$kind.times")
  if [ "$kind" = unsigned ]; then
    printf '  %-28s %7d ms (baseline)\n' "$kind" "$ms"
  else
    printf '  %-28s %7d ms, +%d ms over unsigned (ratio %.2f)\n' "$kind" "$ms" $((ms - unsigned)) \
      "$(echo "$ms / $unsigned" | bc -l)"
  fi
done
echo "  load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"

start=$(date +%s%N)
"$root/scripts/check-reproducible" >"$work/reproducible.log" 2>&1 ||
  { echo "release bench: the reproducibility check failed:" >&2; cat "$work/reproducible.log" >&2; exit 1; }
printf 'scripts/check-reproducible: %d ms (two builds side by side), load average %s\n' \
  $((($(date +%s%N) - start) / 1000000)) "$(cut -d' ' -f1-3 /proc/loadavg)"

# The start under Wine, of the release's program as built and as signed.
mkdir -p "$root/build-bench-unsigned/bin" "$root/build-bench-signed/bin" "$work/contents"
msiextract -C "$work/contents" "$work/out-pkcs12-1/ulmaren-$next-x64.msi" >/dev/null
cp "$work/build/bin/ulmaren.exe" "$work/contents/Programs/Ulmaren/WebView2Loader.dll" "$root/build-bench-unsigned/bin/"
cp "$work/contents/Programs/Ulmaren/ulmaren.exe" "$work/contents/Programs/Ulmaren/WebView2Loader.dll" \
  "$root/build-bench-signed/bin/"
for variant in unsigned signed; do
  echo "Start of the $variant program:"
  ULMAREN_WINDOWS_BUILD_DIR=build-bench-$variant "$root/bench/windows/startup.sh" | sed 's/^/  /'
done
