#!/usr/bin/env bash
# The release tool, for real: it refuses bad input with one line and writes
# nothing; given good input it builds the next version's installer, signs the
# program and the package with Authenticode (a test CA's code-signing
# certificate, from a PKCS#12 file, with a timestamp from a time-stamping
# server of this test's own on loopback), signs the package with a minisign
# key made here, and writes a manifest that the program's own update checks
# accept, while one changed byte of the package makes them refuse it. The
# Authenticode signatures of the package and of the program inside it verify
# against the test CA and carry the timestamp; one changed byte breaks them.
# The same release from a SoftHSM2 token verifies too, and one with
# RELEASE_UNSIGNED=1 is made and says it is unsigned.
# Its first release, WORK_DIR/out, is then the update that update_loop_test.mjs
# installs: for the local service on PORT, signed with the test build's
# update key (KEY_DIR/update.key, which the loop's older program trusts), and
# carrying LOADER, the stand-in web-view runtime, as WebView2Loader.dll; the
# program it carries is kept as WORK_DIR/signed/ulmaren.exe.
#
#   release_test.sh SOURCE_DIR WORK_DIR CHECK_PROBE WINE_RUN PREFIX KEY_DIR PORT LOADER
set -euo pipefail
source_dir=$1 work_dir=$2 probe=$3 wine_run=$4 prefix=$5 key_dir=$6 port=$7 loader=$8

rm -rf "$work_dir"
mkdir -p "$work_dir/keys"
cp "$key_dir/update.key" "$work_dir/keys/build.key"
cp "$key_dir/update.pub" "$work_dir/keys/build.pub"
(cd "$work_dir/keys" && minisign -G -W -p other.pub -s other.key >/dev/null)
public_key=$(base64 -w0 "$work_dir/keys/build.pub")
current=$(head -n 1 "$source_dir/VERSION")
IFS=. read -r major minor patch <<<"$current"
next=$major.$minor.$((patch + 1))
# The release builds in a folder of this test's own, for the local service.
export ULMAREN_RELEASE_BUILD=$work_dir/build
export RELEASE_LOCAL_SERVICE=1
unset RELEASE_SIGNING_PKCS11_MODULE RELEASE_SIGNING_PKCS11_KEY RELEASE_SIGNING_CERT RELEASE_UNSIGNED

# The signing key and its chain, and a time-stamping server on loopback.
fixtures=$work_dir/fixtures
"$source_dir/tests/release/signing_fixtures.sh" "$fixtures"
export SOFTHSM2_CONF=$fixtures/softhsm2.conf
export RELEASE_SIGNING_PKCS12=$fixtures/signer.p12 RELEASE_SIGNING_PASSWORD_FILE=$fixtures/password
node "$source_dir/tests/release/timestamp_responder.mjs" "$fixtures" >"$work_dir/tsa.port" &
responder=$!
trap 'kill "$responder" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$work_dir/tsa.port" ] && break; sleep 0.1; done
[ -s "$work_dir/tsa.port" ] || { echo "FAIL: the time-stamping server did not start" >&2; exit 1; }
export RELEASE_TIMESTAMP_URL=http://127.0.0.1:$(cat "$work_dir/tsa.port")/
# What the release hands the signing tools, recorded.
"$source_dir/tests/release/record_tools.sh" "$work_dir/shims" "$work_dir/calls.txt" osslsigncode openssl
export PATH=$work_dir/shims:$PATH
settings=(-DULMAREN_SERVER="http://127.0.0.1:$port" -DULMAREN_WS_URL="ws://127.0.0.1:$port/ws"
  -DULMAREN_UPDATE_PUBKEY="$public_key" -DULMAREN_WEBVIEW2_LOADER_DLL="$loader")
release() { "$source_dir/scripts/release" "$@" </dev/null; }

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# changed FILE COPY: COPY is FILE with its middle byte changed.
changed() {
  cp "$1" "$2"
  local offset=$(($(stat -c %s "$1") / 2))
  local value
  value=$(od -An -tu1 -j "$offset" -N1 "$1" | tr -d ' ')
  printf "$(printf '\\%03o' $(((value + 1) % 256)))" | dd of="$2" bs=1 seek="$offset" conv=notrunc status=none
}

touch "$work_dir/a-file"
# refused EXPECTED_WORDS VERSION KEY OUTPUT [SETTINGS...]: one line that says
# EXPECTED_WORDS, no output folder, no build.
refused() {
  local expected=$1 output=$4
  local status=0
  release "${@:2}" >"$work_dir/out.txt" 2>"$work_dir/err.txt" || status=$?
  if [ "$status" -eq 0 ]; then
    fail "'${*:2:3}' was not refused"
  elif [ "$(wc -l <"$work_dir/err.txt")" -ne 1 ] || ! grep -q "$expected" "$work_dir/err.txt"; then
    fail "'${*:2:3}': expected one line with '$expected', got: $(cat "$work_dir/err.txt")"
  elif [ -e "$output" ] && [ -n "$(ls -A "$output" 2>/dev/null)" ] || [ -e "$ULMAREN_RELEASE_BUILD" ]; then
    fail "'${*:2:3}' wrote something"
  else
    echo "ok: refused: $(cat "$work_dir/err.txt")"
  fi
}
keys=$work_dir/keys
out=$work_dir/out
refused "not a version" "1.0" "$keys/build.key" "$out" "${settings[@]}"
refused "not a version" "v$next" "$keys/build.key" "$out" "${settings[@]}"
refused "not a version" "$next-rc.1" "$keys/build.key" "$out" "${settings[@]}"
refused "not a version" "0$next" "$keys/build.key" "$out" "${settings[@]}"
refused "does not fit" "256.0.0" "$keys/build.key" "$out" "${settings[@]}"
refused "not greater than the current" "$current" "$keys/build.key" "$out" "${settings[@]}"
refused "not greater than the current" "$major.$minor.$((patch - 1))" "$keys/build.key" "$out" "${settings[@]}"
refused "cannot read the secret key" "$next" "$keys/missing.key" "$out" "${settings[@]}"
refused "does not match" "$next" "$keys/other.key" "$out" "${settings[@]}"
refused "does not match" "$next" "$keys/build.key" "$out"  # the build would trust the development key
refused "cannot write to the output folder" "$next" "$keys/build.key" "$work_dir/a-file/out" "${settings[@]}"

# A release.
if ! RELEASE_NOTES="Line one
Line two" release "$next" "$keys/build.key" "$out" "${settings[@]}" >"$work_dir/out.txt" 2>"$work_dir/err.txt"; then
  cat "$work_dir/err.txt" >&2
  fail "the release of $next failed"
  exit 1
fi
package=$out/ulmaren-$next-x64.msi
manifest=$out/latest.json
[ -f "$package" ] && [ -f "$manifest" ] || fail "the release wrote no $package and $manifest"
node -e '
  const m = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  const [next, port] = process.argv.slice(2);
  const entry = m.platforms && m.platforms["windows-x86_64"];
  const problems = [];
  if (m.version !== next) problems.push("version " + m.version);
  if (m.notes !== "Line one\nLine two") problems.push("notes " + JSON.stringify(m.notes));
  if (!/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(m.pub_date)) problems.push("pub_date " + m.pub_date);
  if (!entry || entry.url !== `http://127.0.0.1:${port}/updates/ulmaren-${next}-x64.msi`) problems.push("url");
  if (!entry || !/^[A-Za-z0-9+/]+=*$/.test(entry.signature)) problems.push("signature");
  if (problems.length) { console.error("manifest:", problems.join(", ")); process.exit(1); }
' "$manifest" "$next" "$port" || fail "the manifest is not what the program reads"
product_version=$(msiinfo export "$package" Property | tr -d '\r' | sed -n 's/^ProductVersion\t//p')
[ "$product_version" = "$next" ] || fail "the package's product version is '$product_version', not $next"

# The program's checks, under Wine: the package as released, then with one
# byte changed.
check() { "$wine_run" "$prefix" "$probe" "$(printf 'Z:%s' "${manifest//\//\\}")" "$(printf 'Z:%s' "${1//\//\\}")" "$public_key" | tr -d '\r'; }
verdict=$(check "$package" || true)
[ "$verdict" = "accepted $next" ] && echo "ok: the program accepts the release" ||
  fail "the program refused the release: $verdict"
changed "$package" "$work_dir/changed.msi"
verdict=$(check "$work_dir/changed.msi" || true)
[ "$verdict" != "accepted $next" ] && [ -n "$verdict" ] && echo "ok: one changed byte is refused: $verdict" ||
  fail "a package with one changed byte was accepted"

# Authenticode: the package and the program in it verify against the test
# CA, with the timestamp; the loader is the one given, as it was; one changed
# byte of either fails.
# signed FILE: FILE's signature verifies against the test CA.
signed() {
  osslsigncode verify -in "$1" -CAfile "$fixtures/ca.pem" -TSA-CAfile "$fixtures/ca.pem" >"$work_dir/verify.txt" 2>&1
}
# check_authenticode PACKAGE WHAT STAMPED
check_authenticode() {
  local package=$1 what=$2 stamped=$3 contents=$work_dir/contents
  rm -rf "$contents"
  mkdir "$contents"
  msiextract -C "$contents" "$package" >/dev/null
  local program=$contents/Programs/Ulmaren/ulmaren.exe
  for file in "$package" "$program"; do
    local name
    name=$(basename "$file")
    if ! signed "$file"; then
      fail "$what: $name does not verify: $(tail -n 5 "$work_dir/verify.txt")"
      continue
    fi
    grep -q "Subject: /CN=Ulmaren Test signer" "$work_dir/verify.txt" || fail "$what: $name is not signed by the test signer"
    grep -q "^Message digest algorithm *: SHA256" "$work_dir/verify.txt" || fail "$what: $name's digest is not SHA-256"
    grep -q "Subject: /CN=Ulmaren Test CA" "$work_dir/verify.txt" || fail "$what: $name's chain lacks the CA"
    if [ "$stamped" = stamped ]; then
      grep -q "^Timestamp Server Signature verification: ok" "$work_dir/verify.txt" ||
        fail "$what: $name carries no timestamp"
    fi
    echo "ok: $what: $name verifies against the test CA${stamped:+ ($stamped)}"
    changed "$file" "$work_dir/changed-$name"
    ! signed "$work_dir/changed-$name" && echo "ok: $what: $name with one changed byte does not verify" ||
      fail "$what: $name with one changed byte verifies"
  done
  cmp -s "$contents/Programs/Ulmaren/WebView2Loader.dll" "$loader" && echo "ok: $what: the loader is as it was given" ||
    fail "$what: the loader in the package is not the one given"
  # Signing is the only difference from the build's program.
  osslsigncode remove-signature -in "$program" -out "$work_dir/unsigned.exe" >/dev/null 2>&1
  cmp -s "$work_dir/unsigned.exe" "$ULMAREN_RELEASE_BUILD/bin/ulmaren.exe" &&
    echo "ok: $what: without its signature the program is the build's" ||
    fail "$what: without its signature the program is not the build's"
  rm -f "$work_dir/unsigned.exe"
  # And the package signs what the build's recipe makes of the signed
  # program: the same content, as Authenticode digests it.
  rm -f "$work_dir/repackaged.msi" "$work_dir/"*.data
  SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct) cmake -DPROGRAM="$program" \
    -DOUTPUT="$work_dir/repackaged.msi" -P "$ULMAREN_RELEASE_BUILD/installer/ulmaren_msi-package.cmake" >/dev/null
  osslsigncode extract-data -h sha256 -in "$package" -out "$work_dir/released.data" >/dev/null 2>&1
  osslsigncode extract-data -h sha256 -in "$work_dir/repackaged.msi" -out "$work_dir/repackaged.data" >/dev/null 2>&1
  cmp -s "$work_dir/released.data" "$work_dir/repackaged.data" &&
    echo "ok: $what: the package holds what the build's recipe makes of the signed program" ||
    fail "$what: the package's content is not the build's recipe's"
}
check_authenticode "$package" "PKCS#12" stamped
mkdir -p "$work_dir/signed"
cp "$work_dir/contents/Programs/Ulmaren/ulmaren.exe" "$work_dir/signed/ulmaren.exe"

# The same from a token, with no timestamp.
if env -u RELEASE_SIGNING_PKCS12 -u RELEASE_TIMESTAMP_URL RELEASE_SIGNING_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so \
  "RELEASE_SIGNING_PKCS11_KEY=pkcs11:token=ulmaren-test;object=signing;type=private" \
  RELEASE_SIGNING_CERT="$fixtures/signer-chain.pem" RELEASE_SIGNING_PASSWORD_FILE="$fixtures/pin" \
  "$source_dir/scripts/release" "$next" "$keys/build.key" "$work_dir/out-token" "${settings[@]}" </dev/null \
  >"$work_dir/out.txt" 2>"$work_dir/err.txt"; then
  check_authenticode "$work_dir/out-token/ulmaren-$next-x64.msi" "PKCS#11" ""
else
  fail "the release from the token failed: $(cat "$work_dir/err.txt")"
fi
for secret in "$(cat "$fixtures/password")" "$(cat "$fixtures/pin")"; do
  ! grep -qF -- "$secret" "$work_dir/calls.txt" || fail "a secret reached a signing tool's command line or environment"
done
grep -q -- "-readpass $fixtures/pin " "$work_dir/calls.txt" && grep -q -- "-readpass $fixtures/password " "$work_dir/calls.txt" ||
  fail "the signing tools were not seen"

# Unsigned when asked: said in the last line, the manifest still written.
if env -u RELEASE_SIGNING_PKCS12 -u RELEASE_SIGNING_PASSWORD_FILE -u RELEASE_TIMESTAMP_URL RELEASE_UNSIGNED=1 \
  "$source_dir/scripts/release" "$next" "$keys/build.key" "$work_dir/out-unsigned" "${settings[@]}" </dev/null \
  >"$work_dir/out.txt" 2>"$work_dir/err.txt"; then
  tail -n 1 "$work_dir/out.txt" | grep -q "unsigned" || fail "an unsigned release does not say so last: $(cat "$work_dir/out.txt")"
  [ -f "$work_dir/out-unsigned/latest.json" ] || fail "an unsigned release wrote no manifest"
  ! signed "$work_dir/out-unsigned/ulmaren-$next-x64.msi" && echo "ok: an unsigned release is made and says so" ||
    fail "an unsigned release carries a signature"
else
  fail "the unsigned release failed: $(cat "$work_dir/err.txt")"
fi

# Once released, the same version again is refused, and the release stays.
before=$(sha256sum "$package" "$manifest")
status=0
release "$next" "$keys/build.key" "$out" "${settings[@]}" 2>"$work_dir/err.txt" >/dev/null || status=$?
if [ "$status" -ne 0 ] && grep -q "not greater than $next" "$work_dir/err.txt" && [ "$before" = "$(sha256sum "$package" "$manifest")" ]; then
  echo "ok: refused again: $(cat "$work_dir/err.txt")"
else
  fail "a second release of $next was not refused cleanly: $(cat "$work_dir/err.txt")"
fi

[ "$failures" -eq 0 ]
