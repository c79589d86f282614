#!/usr/bin/env bash
# A restart after an update, end to end (run through with_session.sh --keyring
# --display): the program built to trust a test key finds a signed update on
# the local service, the user answers Yes to the offer and Yes to the restart,
# and afterwards exactly one window is open, that of the restarted program,
# which is running with the arguments the first was given; the old one ended
# with status 0.
#
#   update_restart_test.sh PROGRAM SECRET_KEY SOURCE_DIR BUILD_DIR
set -euo pipefail
program=$1
secret_key=$2
source_dir=$3
build_dir=$4
work=$(mktemp -d)
pid=
service=
restarted=
# The program behind a window of class Ulmaren: the parent of the browser
# showing it, if that is this test's program.
program_of() {
  local browser parent
  browser=$(xdotool getwindowpid "$1" 2>/dev/null) || return 1
  parent=$(ps -o ppid= -p "$browser" | tr -d ' ')
  [ -n "$parent" ] && [ "$(readlink "/proc/$parent/exe")" = "$(readlink -f "$program")" ] && echo "$parent"
}
finish() {
  # A restarted program is no child of this shell; on failure it is found
  # through its window.
  if [ -z "$restarted" ]; then
    for w in $(xdotool search --class '^Ulmaren$' 2>/dev/null); do
      restarted=$(program_of "$w") && break
    done
  fi
  for p in "$restarted" "$pid" "$service"; do
    [ -n "$p" ] && kill "$p" 2>/dev/null || true
  done
  for p in "$restarted" "$pid" "$service"; do
    # The restarted program is no child of this shell; wait for it by its pid.
    while [ -n "$p" ] && kill -0 "$p" 2>/dev/null; do sleep 0.1; done
  done
  rm -rf "$work" || true
}
trap finish EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- questions asked:" >&2
  cat "$work/questions" >&2 || true
  echo "--- the program's standard error:" >&2
  cat "$work/stderr" >&2 || true
  exit 1
}

# Within `seconds`, run `condition` until it succeeds.
eventually() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

port=$(node -e 'console.log(new URL(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).server).port)' \
  "$build_dir/build-settings.json")

# An archive without an installer, which leads to the restart question.
mkdir "$work/package"
echo "release notes" >"$work/package/notes.txt"
(cd "$work/package" && zip -q ../update.zip notes.txt)
minisign -S -s "$secret_key" -m "$work/update.zip" -x "$work/update.zip.minisig" >/dev/null
cat >"$work/latest.json" <<EOF
{
  "version": "99.0.0",
  "notes": "restart test",
  "url": "http://127.0.0.1:$port/updates/update.zip",
  "signature": "$(base64 -w0 "$work/update.zip.minisig")"
}
EOF

node "$source_dir/service/main.js" --accounts "$source_dir/service/demo-accounts.json" --build-dir "$build_dir" \
  --update-manifest "$work/latest.json" --update-package "$work/update.zip" --quiet &
service=$!
offered() { curl -sf "http://127.0.0.1:$port/updates/latest.json" >/dev/null; }
eventually 30 offered || fail "the local service does not offer the update on port $port"

# zenity stand-in: records each question and answers Yes to the first two
# (the offer and the restart), No to any later one, so that the restarted
# program, offered the same update again, declines it and stays.
mkdir "$work/bin"
cat >"$work/bin/zenity" <<'EOF'
#!/bin/sh
for arg in "$@"; do
  case "$arg" in --title=*) echo "${arg#--title=}" >>"$QUESTIONS" ;; esac
done
[ "$(wc -l <"$QUESTIONS")" -le 2 ]
EOF
chmod +x "$work/bin/zenity"
export QUESTIONS="$work/questions"
: >"$QUESTIONS"

# Arguments are ignored, but an update hands them on to the restarted program.
PATH="$work/bin:$PATH" "$program" --first "second argument" 2>"$work/stderr" &
pid=$!

asked_three() { [ "$(wc -l <"$QUESTIONS")" -ge 3 ]; }
eventually 120 asked_three || fail "the restarted program did not ask about the update"
[ "$(sed -n 2p "$QUESTIONS")" = "Ready to Restart" ] || fail "the second question was not the restart"

# The new program starts only after the old one's window closed; the old one
# ends right after starting it.
old_ended() {
  local state
  state=$(ps -o stat= -p "$pid" 2>/dev/null) || return 0
  [[ $state == Z* ]]
}
eventually 10 old_ended || fail "the old program still runs after the restart"
old_status=0
wait "$pid" || old_status=$?
pid=
[ "$old_status" -eq 0 ] || fail "the old program ended with status $old_status"

count_windows() { xdotool search --onlyvisible --class '^Ulmaren$' 2>/dev/null | wc -l; }
# The count must hold still for three seconds before it is judged.
stable_count() {
  local first
  first=$(count_windows)
  for _ in $(seq 15); do
    sleep 0.2
    [ "$(count_windows)" -eq "$first" ] || return 1
  done
  windows=$first
  [ "$windows" -ge 1 ]
}
eventually 60 stable_count || fail "no window of the restarted program appeared"
[ "$windows" -eq 1 ] || fail "$windows windows open after the restart"

# The window belongs to the restarted program: the browser showing it is a
# child of this test's program, started anew.
window=$(xdotool search --onlyvisible --class '^Ulmaren$' | head -n1)
restarted=$(program_of "$window") || fail "the window is not shown by a browser of the program"
kill -0 "$restarted" 2>/dev/null || fail "the restarted program is not running"
handed_on=$(tail -z -n +2 "/proc/$restarted/cmdline" | tr '\0' '|')
[ "$handed_on" = "--first|second argument|" ] || fail "the restarted program got the arguments '$handed_on'"
echo "update restart test passed: one window, of the restarted program (pid $restarted)"
