#!/usr/bin/env bash
# Inside a private session with a display and keyring (run_script_test.sh):
# the copy TREE's scripts/run, given the build settings SERVER and WS_URL as
# the README shows, the way a member meets it.
# - From nothing built it reaches the login screen, with the relay listening
#   on 127.0.0.1:3478 (UDP and TCP) and 5349 (TCP) and the service on
#   SERVER's port, each a program of the copy; a demo member signs in there
#   with TURN credentials of that relay; no test-only npm package is installed
#   and the build folder it configured has no test programs.
# - Closing the window ends it with status 0, with nothing of it running any
#   more and those ports free.
# - With one of the relay's ports or the service's taken by another program,
#   it ends with status 1 and a message naming the port, with nothing of it
#   running; a build folder configured with the test programs keeps them, and
#   still only the client is built.
#   run_script_session.sh TREE WORK SERVER WS_URL   (WORK: an empty folder of the test's)
set -euo pipefail
tree=$(cd "$1" && pwd -P)
work=$2
server=$3
ws_url=$4
service_port=${server##*:}
here=$(cd "$(dirname "$0")" && pwd)
pid=
holder=

# Every program scripts/run starts works in the copy: one line (id and
# command line) per process whose working folder is there.
in_copy() {
  local proc dir
  for proc in /proc/[0-9]*; do
    dir=$(readlink "$proc/cwd" 2>/dev/null) || continue
    case $dir in
      "$tree" | "$tree"/*) echo "${proc#/proc/} $(tr '\0' ' ' <"$proc/cmdline" 2>/dev/null)" ;;
    esac
  done
}

finish() {
  local p
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; fi
  for p in $(in_copy | cut -d' ' -f1); do kill "$p" 2>/dev/null || true; done
}
trap finish EXIT

# shellcheck source=window_checks.sh
source "$here/window_checks.sh"

# PROTO (udp or tcp) PORT on 127.0.0.1 is listened on by a program of the copy.
served_by_copy() {
  local p
  for p in $(ss -Hln"${1:0:1}"p "src 127.0.0.1 and sport = :$2" | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u); do
    case $(readlink "/proc/$p/cwd" 2>/dev/null) in
      "$tree" | "$tree"/*) return 0 ;;
    esac
  done
  return 1
}

start_run() {
  (cd "$tree" && exec scripts/run "-DULMAREN_SERVER=$server" "-DULMAREN_WS_URL=$ws_url") \
    >"$work/stdout" 2>"$work/stderr" &
  pid=$!
}

# Waits up to `seconds` for scripts/run to end, and sets `status` to its exit status.
ends_within() {
  local deadline=$((SECONDS + $1))
  while kill -0 "$pid" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
  wait "$pid" && status=0 || status=$?
  pid=
}

nothing_left() {
  local left
  left=$(in_copy)
  [ -z "$left" ] || fail "$1, these still run from the copy:"$'\n'"$left"
}

# Another program on PROTO PORT of 127.0.0.1.
holder_js='
const [proto, port] = process.argv.slice(1);
const ready = () => console.log("ready");
if (proto === "udp") require("node:dgram").createSocket("udp4").bind(Number(port), "127.0.0.1", ready);
else require("node:net").createServer().listen(Number(port), "127.0.0.1", ready);'
hold() {
  node -e "$holder_js" "$1" "$2" >"$work/holder" 2>&1 &
  holder=$!
  local deadline=$((SECONDS + 30))
  until grep -qx ready "$work/holder"; do
    if ! kill -0 "$holder" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
      cat "$work/holder" >&2
      fail "the test could not take $1 port $2 on 127.0.0.1"
    fi
    sleep 0.1
  done
}
release() {
  kill "$holder"
  wait "$holder" || true
  holder=
}

# A first run sets up, configures and builds the client before it starts: give
# a slow machine time, but end with a reason rather than at CTest's limit.
start_run
shot=$work/login.png
login_on_screen() { find_window && geometry && login_shown; }
if ! eventually 600 login_on_screen; then
  tail -n 30 "$work/stdout" >&2 || true
  fail "scripts/run showed no login screen within 600 s"
fi
for listener in udp:3478 tcp:3478 tcp:5349 "tcp:$service_port"; do
  served_by_copy "${listener%%:*}" "${listener#*:}" ||
    fail "with the login screen shown, nothing of the copy listens on 127.0.0.1:${listener#*:} (${listener%%:*})"
done
# A demo member signs in there and gets TURN credentials that the copy's relay
# accepts: signed with the secret in its configuration.
node -e '
const [server, relayConf] = process.argv.slice(1);
const secret = require("node:fs").readFileSync(relayConf, "utf8").match(/^static-auth-secret=(.*)$/m)[1];
fetch(`${server}/auth`, {
  method: "POST",
  headers: { "content-type": "application/json" },
  body: JSON.stringify({ login: "alice", password: "alice-dev" }),
  signal: AbortSignal.timeout(30000),
}).then((r) => r.json()).then((reply) => {
  const name = String(reply.turnCreds?.username);
  const signed = require("node:crypto").createHmac("sha1", secret).update(name).digest("base64");
  if (reply.success === true && reply.turnHost === "127.0.0.1" && reply.turnCreds.credential === signed) return;
  console.error("the reply:", JSON.stringify(reply));
  process.exitCode = 1;
});' "$server" "$tree/.local/relay/turnserver.conf" ||
  fail "alice could not sign in to the copy's service with TURN credentials of its relay"
# What it set up and configured is what the client needs, and no more.
for package in $(node -p 'Object.keys(require(process.argv[1]).devDependencies).join(" ")' "$tree/package.json"); do
  [ ! -e "$tree/node_modules/$package" ] || fail "scripts/run installed the test-only npm package $package"
done
grep -qx 'ULMAREN_BUILD_TESTS:BOOL=OFF' "$tree/build/CMakeCache.txt" ||
  fail "scripts/run configured its first build folder with the test programs"

xdotool key --window "$window" ctrl+w
ends_within 60 || fail "scripts/run still runs 60 s after its window was closed"
[ "$status" -eq 0 ] || fail "scripts/run ended with status $status after its window was closed"
nothing_left "after the window was closed and scripts/run ended"
taken=$(ss -Hlntup "( sport = :3478 or sport = :5349 or sport = :$service_port )")
[ -z "$taken" ] || fail "after scripts/run ended, the relay's or the service's ports are still taken:"$'\n'"$taken"

# A build folder that scripts/test configured with the test programs keeps
# them through the runs below, which still build nothing but the client.
cmake -S "$tree" -B "$tree/build" -DULMAREN_BUILD_TESTS=ON -DULMAREN_BUILD_BENCH=ON >"$work/configure" 2>&1 ||
  { cat "$work/configure" >&2; fail "the copy's build folder could not be configured with the test programs"; }

# Each port scripts/run needs, taken by another program, and what its message
# must name then.
while read -r -u 3 proto port named; do
  hold "$proto" "$port"
  start_run
  ends_within 60 || fail "with $proto port $port taken by another program, scripts/run still runs after 60 s"
  [ "$status" -eq 1 ] ||
    fail "with $proto port $port taken by another program, scripts/run ended with status $status, not 1"
  for word in $named; do
    grep -qF "$word" "$work/stderr" ||
      fail "with $proto port $port taken by another program, scripts/run's message does not name $word"
  done
  nothing_left "with $proto port $port taken by another program, after scripts/run ended"
  release
done 3<<EOF
udp 3478 127.0.0.1:3478 5349
tcp 3478 127.0.0.1:3478 5349
tcp 5349 127.0.0.1:3478 5349
tcp $service_port $service_port
EOF
grep -qx 'ULMAREN_BUILD_TESTS:BOOL=ON' "$tree/build/CMakeCache.txt" ||
  fail "scripts/run turned the test programs off in a build folder configured with them"
built=$(cd "$tree/build/bin" && ls | grep -vx -e ulmaren -e 'ulmaren-.*' || true)
[ -z "$built" ] || fail "scripts/run built more than the client:"$'\n'"$built"
echo "scripts/run: login screen, closed with status 0, ended with status 1 on each taken port"
