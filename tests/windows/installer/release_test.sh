#!/usr/bin/env bash
# The release tool, for real: it refuses bad input with one line and writes
# nothing; given good input it builds the next version's installer, signs it
# with a key made here, and writes a manifest that the program's own update
# checks accept, while one changed byte of the package makes them refuse it.
# Its release, WORK_DIR/out, is then the update that update_loop_test.mjs
# installs: for the local service on PORT, signed with the test build's
# update key (KEY_DIR/update.key, which the loop's older program trusts), and
# carrying LOADER, the stand-in web-view runtime, as WebView2Loader.dll.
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
settings=(-DULMAREN_SERVER="http://127.0.0.1:$port" -DULMAREN_WS_URL="ws://127.0.0.1:$port/ws"
  -DULMAREN_UPDATE_PUBKEY="$public_key" -DULMAREN_WEBVIEW2_LOADER_DLL="$loader")
release() { "$source_dir/scripts/release" "$@" </dev/null; }

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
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
cp "$package" "$work_dir/changed.msi"
size=$(stat -c %s "$package")
offset=$((size / 2))
byte=$(od -An -tu1 -j "$offset" -N1 "$package" | tr -d ' ')
printf "$(printf '\\%03o' $(((byte + 1) % 256)))" | dd of="$work_dir/changed.msi" bs=1 seek="$offset" conv=notrunc status=none
verdict=$(check "$work_dir/changed.msi" || true)
[ "$verdict" != "accepted $next" ] && [ -n "$verdict" ] && echo "ok: one changed byte is refused: $verdict" ||
  fail "a package with one changed byte was accepted"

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
