#!/usr/bin/env bash
# The Windows Installer package under Wine's msiexec, one step after another
# in one Wine prefix, as a member's machine goes through them:
#   0. on a Windows without the WebView2 runtime, as Wine is, the package
#      refuses to install with a message that names the runtime and where
#      it comes from, as it does where a removed runtime left a registration
#      of an empty or 0.0.0.0 version; the test then writes the runtime's
#      per-machine registration into the prefix (the update loop writes the
#      per-user one);
#   1. the package of this build installs per user with /passive: the
#      program's files, the Start menu shortcut and one entry in the
#      installed programs list;
#   2. a credential is stored, as the program stores the page's secrets;
#   3. the next version's package (its program is the argument recorder),
#      handed to msiexec by the program's own update code, replaces it in
#      place and starts the new program with exactly the arguments the old
#      one had: one entry, the new program, the credential still there;
#   4. the older package refuses to go over the newer with the installer's
#      own message, and the newer stays, working;
#   5. uninstalling, with the runtime gone meanwhile, removes files,
#      shortcut and entry, and keeps the member's profile folder and
#      credentials;
#   6. the package, given every kind of argument as the update escapes them
#      on msiexec's command line, starts the program with exactly those
#      arguments. Wine's msiexec drops every double quote of a property value
#      in its own command-line splitter (Windows' hands them on), so this
#      step gives the properties to the Windows Installer engine directly, as
#      Windows' msiexec does; step 3 goes through Wine's msiexec with
#      arguments that need no quotes.
#
#   installer_test.sh MSI VERSION NEXT_MSI NEXT_VERSION UPGRADE_CODE PROGRAM
#     RECORDER PROBE_FOLDER NODE WINE_RUN PREFIX APP_IDENTIFIER
set -euo pipefail
msi=$1 version=$2 next_msi=$3 next_version=$4 upgrade_code=$5 program=$6 recorder=$7
probes=$8 node=$9 wine_run=${10} prefix=${11} app_identifier=${12}

# Every run starts from a machine where nothing is installed.
rm -rf "$prefix" "$prefix.lock"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

wine_() { "$wine_run" "$prefix" "$@"; }
# Wine's reg.exe, which sets the test's machine up. Wine now and then fails a
# program at its start without a word (the test then ended silently after a
# passed check): one more try, said on standard error. What the package does
# is never retried.
reg_() {
  local status=0
  wine_ reg "$@" >/dev/null || status=$?
  if [ "$status" != 0 ]; then
    echo "note: Wine's reg $1 ended with status $status; once more" >&2
    wine_ reg "$@" >/dev/null
  fi
}
# A Windows path for a file here; Wine maps the Unix root to Z:.
win_path() { printf 'Z:%s' "${1//\//\\}"; }
now_ms() { date +%s%3N; }

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

# Made on first use; the time that takes is not the installer's.
wine_ cmd /c exit 0
user_folder=$prefix/drive_c/users/${USER:-$(id -un)}
install_dir=$user_folder/AppData/Local/Programs/Ulmaren
shortcut="$user_folder/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Ulmaren.lnk"
profile_folder=$user_folder/AppData/Local/ru.ulmaren.client

# The installed versions as the installer knows them (a JSON array). Wine now
# and then fails a program at its very start, with a failure status and not a
# word, on a busy machine. The query only reads, so it is asked once
# more, and the first failure is said; a second leaves nothing to read, which
# the check after it reports.
products() {
  local out status=0
  out=$(wine_ "$probes/ulmaren_installed_products_probe.exe" "{$upgrade_code}") || status=$?
  if [ "$status" != 0 ]; then
    echo "note: reading the installed products ended with status $status; reading once more" >&2
    out=$(wine_ "$probes/ulmaren_installed_products_probe.exe" "{$upgrade_code}") || true
  fi
  printf '%s\n' "$out" | tr -d '\r'
}
# Wine's own list of installed programs.
listed_entries() { wine_ uninstaller --list | tr -d '\r' | grep -c '|||Ulmaren$' || true; }
# entry_is JSON VERSION: exactly one installed version, VERSION, with its
# name, publisher, icon and uninstall command.
entry_is() {
  "$node" -e '
    const [products, version] = [JSON.parse(process.argv[1]), process.argv[2]];
    const ok = products.length === 1 && products[0].version === version && products[0].name === "Ulmaren" &&
      products[0].publisher === "Ulmaren" && /\.ico$/i.test(products[0].icon) &&
      products[0].uninstall.toLowerCase() === ("msiexec.exe /x" + products[0].product_code).toLowerCase();
    if (!ok) { console.error("installed:", JSON.stringify(products)); process.exit(1); }
  ' "$1" "$2"
}

# same_json A B: the two files hold the same JSON value.
same_json() {
  "$node" -e '
    const fs = require("fs");
    const [want, got] = process.argv.slice(1).map((f) => JSON.parse(fs.readFileSync(f, "utf8")));
    if (JSON.stringify(want) !== JSON.stringify(got)) {
      console.error("expected", JSON.stringify(want), "\nreceived", JSON.stringify(got));
      process.exit(1);
    }' "$1" "$2"
}
# wait_for FILE: true once FILE exists, within two minutes.
wait_for() {
  for _ in $(seq 1 1200); do
    [ -f "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# 0. Without the WebView2 runtime. Quiet, so that the refusal goes to the log
# instead of a box nobody can answer here.
status=0
wine_ msiexec /i "$(win_path "$msi")" /qn /l*v "$(win_path "$work/no-runtime.log")" || status=$?
check "without the WebView2 runtime the package refuses to install (status $status)" test "$status" -ne 0
check "because the launch conditions stopped it" grep -q "LaunchConditions. Return value 0" "$work/no-runtime.log"
# Wine's log leaves the message out: it is read from the package.
check "whose message names the Microsoft Edge WebView2 Runtime and where to get it" grep -q \
  "WEBVIEW2_USER_VERSION.*needs the Microsoft Edge WebView2 Runtime.*https://developer.microsoft.com/microsoft-edge/webview2/" \
  <(msiinfo export "$msi" LaunchCondition)
check "and nothing is installed" test ! -e "$install_dir"
# The runtime's registrations, per machine and per user. One left behind by
# a removed runtime has an empty or 0.0.0.0 version, and counts as none; a
# real one for this user alone is enough. Quiet, as above.
runtime_key='Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
machine_runtime="HKLM\SOFTWARE\WOW6432Node\\$runtime_key"
user_runtime="HKCU\Software\\$runtime_key"
for case in "machine 0.0.0.0 refused" "user 0.0.0.0 refused" "machine - refused" "user 130.0.2849.80 installed"; do
  read -r where pv outcome <<<"$case"
  [ "$pv" = - ] && pv=''
  key=$machine_runtime
  [ "$where" = user ] && key=$user_runtime
  reg_ add "$key" /v pv /t REG_SZ /d "$pv" /f
  status=0
  wine_ msiexec /i "$(win_path "$msi")" /qn /l*v "$(win_path "$work/registered-runtime.log")" || status=$?
  if [ "$outcome" = refused ]; then
    check "with a $where registration of version '$pv' the package refuses to install too (status $status)" \
      grep -q "LaunchConditions. Return value 0" "$work/registered-runtime.log"
    check "and nothing is installed" test ! -e "$install_dir"
    # Wrongly installed, it is removed again, so that each case stands alone.
    if [ -e "$install_dir" ]; then wine_ msiexec /x "$(win_path "$msi")" /qn; fi
  else
    check "with a $where registration of version '$pv' the package installs (status $status)" \
      test "$status" = 0 -a -e "$install_dir/ulmaren.exe"
    wine_ msiexec /x "$(win_path "$msi")" /qn
  fi
  reg_ delete "$key" /f
done
reg_ add "$machine_runtime" /v pv /t REG_SZ /d 130.0.2849.80 /f

# The shortcut's taskbar identity (System.AppUserModel.ID) is the one the
# program sets on itself, the application identifier. Wine's installer does
# not write shortcut properties, so it is read from the package.
check "the Start menu shortcut carries the application identifier as its taskbar identity" grep -q \
  "^TaskbarIdentity.UlmarenShortcut.{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}, 5.$app_identifier"$'\r'"\?$" \
  <(msiinfo export "$msi" MsiShortcutProperty)

# 1. A fresh per-user install.
start=$(now_ms)
wine_ msiexec /i "$(win_path "$msi")" /passive
echo "install of $version with msiexec /passive: $(($(now_ms) - start)) ms (load $(cut -d' ' -f1-3 /proc/loadavg))"
check "the program is installed under %LOCALAPPDATA%\\Programs\\Ulmaren" cmp -s "$program" "$install_dir/ulmaren.exe"
check "the WebView2 loader is installed beside it" test -s "$install_dir/WebView2Loader.dll"
check "the Start menu shortcut exists" test -s "$shortcut"
installed=$(products)
check "one entry for $version, with name, publisher, icon and uninstall command" entry_is "$installed" "$version"
check "the installed programs list shows one Ulmaren" test "$(listed_entries)" = 1

# 2. The page's secret, as the installed program stores it, and the web
# view's profile beside it.
mkdir -p "$profile_folder/webview"
echo '{}' >"$profile_folder/webview/Local State"
check "a credential is stored" wine_ "$probes/ulmaren_credential_probe.exe" write ur_token "kept across versions"

# 3. The update hands the next version to msiexec, with arguments Wine's
# msiexec can carry: backslashes, trailing ones too, non-ASCII letters, and
# text the installer would expand if it took it for its own formatting.
cat >"$work/args.json" <<'JSON'
["--profile", "C:\\Users\\Анна\\AppData\\", "trailing\\", "\\\\server\\share\\", "[INSTALLDIR]",
 "[ProductName]", "%TEMP%", "ünïcödé🎤", "--flag=a=b"]
JSON
record=$work/record.json
export ULMAREN_ARGV_RECORD
ULMAREN_ARGV_RECORD=$(win_path "$record")
start=$(now_ms)
check "the update's installer start succeeds" wine_ "$probes/ulmaren_msi_update_probe.exe" \
  "$(win_path "$next_msi")" "$(win_path "$work/args.json")"
if wait_for "$record"; then
  echo "upgrade to $next_version, msiexec /passive to the program running: $(($(now_ms) - start)) ms (load $(cut -d' ' -f1-3 /proc/loadavg))"
  check "the installed program started with exactly the old arguments" same_json "$work/args.json" "$record"
else
  fail "the upgrade started no program within 120 s"
fi
wineserver_wait() { WINEPREFIX=$prefix wineserver --wait; }
wineserver_wait  # msiexec has ended
check "the new program replaced the old one" cmp -s "$recorder" "$install_dir/ulmaren.exe"
installed=$(products)
check "one entry, for $next_version" entry_is "$installed" "$next_version"
check "the installed programs list still shows one Ulmaren" test "$(listed_entries)" = 1
check "the credential stored before the upgrade is read after it" \
  test "$(wine_ "$probes/ulmaren_credential_probe.exe" read ur_token)" = "kept across versions"

# 4. A downgrade. Quiet, so that the refusal goes to the log instead of a box
# nobody can answer here.
status=0
wine_ msiexec /i "$(win_path "$msi")" /qn /l*v "$(win_path "$work/downgrade.log")" || status=$?
check "the older package refuses to install (status $status)" test "$status" -ne 0
# With the runtime registered, the downgrade's is the launch condition that
# fails.
check "because the newer version was found" grep -q "WIX_DOWNGRADE_DETECTED = {" "$work/downgrade.log"
check "and the launch conditions stopped it" grep -q "LaunchConditions. Return value 0" "$work/downgrade.log"
installed=$(products)
check "the newer version is still the one installed" entry_is "$installed" "$next_version"
check "and its program is still in place" cmp -s "$recorder" "$install_dir/ulmaren.exe"
rm -f "$record"
wine_ "$install_dir/ulmaren.exe" still works >/dev/null 2>&1 || true
check "and it still runs" test -f "$record"

# 5. Uninstall, by a member who has removed the WebView2 runtime meanwhile.
reg_ delete "$machine_runtime" /f
status=0
wine_ msiexec /x "$(win_path "$next_msi")" /passive || status=$?
check "uninstalling succeeds with the WebView2 runtime gone (status $status)" test "$status" = 0
check "uninstalling removes the program's folder" test ! -e "$install_dir"
check "and the Start menu shortcut" test ! -e "$shortcut"
installed=$(products)
check "and the entry" test "$installed" = "[]"
check "the installed programs list shows no Ulmaren" test "$(listed_entries)" = 0
check "the member's web-view profile stays" test -f "$profile_folder/webview/Local State"
check "and the credential" test "$(wine_ "$probes/ulmaren_credential_probe.exe" read ur_token)" = "kept across versions"

# 6. Every kind of argument, through the engine (see the top).
reg_ add "$machine_runtime" /v pv /t REG_SZ /d 130.0.2849.80 /f
cat >"$work/args-all.json" <<'JSON'
["--profile", "C:\\Users\\Анна Ли\\AppData\\", "say \"hi\" twice", "", "trailing\\", "\\\\server\\share\\",
 "back\\\"slash", "a\\\\\"b", "[INSTALLDIR]", "[ProductName] %TEMP%", "ünïcödé 🎤", "--flag=a \"b\" c"]
JSON
rm -f "$record"
check "the package installs through the engine" \
  wine_ "$probes/ulmaren_msi_engine_probe.exe" "$(win_path "$next_msi")" "$(win_path "$work/args-all.json")"
if wait_for "$record"; then
  check "and starts the program with exactly every argument" same_json "$work/args-all.json" "$record"
else
  fail "the engine's install started no program within 120 s"
fi
WINEPREFIX=$prefix wineserver --wait
wine_ msiexec /x "$(win_path "$next_msi")" /qn

[ "$failures" -eq 0 ] || exit 1
# The next run makes its prefix anew; a failed run's stays to be looked into.
WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
rm -rf "$prefix" "$prefix.lock"
