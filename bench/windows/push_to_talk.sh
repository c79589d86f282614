#!/usr/bin/env bash
# The push-to-talk key on Windows, under Wine against the stand-in runtime
# (tests/windows/stand_in_runtime): from the key's press, injected with
# SendInput by another program whose window has the focus
# (tests/windows/key_injector.cpp), to the host handing the toggle to the page
# (its PostWebMessageAsJson call, as the stand-in times it), median and 95th
# percentile; against the floor, the same presses reaching a program whose
# low-level hook does nothing but note them (bench/windows/hook_floor.cpp):
# what Wine itself takes to deliver a key to a hook. Then the host's CPU time
# while idle for a while with the page signed in: with no key registered,
# with KeyA registered, and with none again (the two without a key show the
# noise).
#
#   bench/windows/push_to_talk.sh [presses [idle seconds]]
#                           (default 101 and 60; after scripts/build-windows;
#                           build dir $ULMAREN_WINDOWS_BUILD_DIR, default
#                           build-windows)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$root/${ULMAREN_WINDOWS_BUILD_DIR:-build-windows}" && pwd)
presses=${1:-101}
idle_s=${2:-60}
exe=$build/bin/ulmaren.exe
stand_in=$build/bin/ulmaren_stand_in_webview2.dll
injector=$build/bin/ulmaren_key_injector.exe
for needed in "$exe" "$stand_in" "$injector"; do
  [ -f "$needed" ] || { echo "push-to-talk bench: no $needed; run scripts/build-windows first" >&2; exit 1; }
done

if [ -z "${ULMAREN_BENCH_DISPLAY:-}" ]; then
  ULMAREN_BENCH_DISPLAY=1 exec xvfb-run -a -s "-nolisten tcp -screen 0 1280x1024x24" "$0" "$@"
fi

work=$(mktemp -d /tmp/ulmaren-ptt-bench-XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/program"
cp "$exe" "$work/program/"
cp "$stand_in" "$work/program/WebView2Loader.dll"
for program in desktop_holder hook_floor; do
  x86_64-w64-mingw32-g++-posix -O2 -static "$root/bench/windows/$program.cpp" -o "$work/$program.exe"
done
winpath() { echo "Z:${1//\//\\}"; }

# KeyA, pressed every 100 ms: a press and its release, then a pause.
keys=(--focused-window 0x41 0)
for _ in $(seq "$presses"); do keys+=(press sleep=100); done

wineboot --init >/dev/null 2>&1
wineserver --wait
mkfifo "$work/hold"
wine "$work/desktop_holder.exe" <"$work/hold" >/dev/null 2>&1 &
exec 3>"$work/hold"

# The floor: the hook program waits for the presses, the injector types them.
wine "$work/hook_floor.exe" "$presses" >"$work/floor.out" 2>/dev/null &
floor=$!
for _ in $(seq 300); do grep -q ready "$work/floor.out" 2>/dev/null && break; sleep 0.1; done
wine "$injector" "${keys[@]}" >"$work/floor-injector.out"
wait "$floor"
load_floor=$(cut -d' ' -f1-3 /proc/loadavg)

# The host: the page registers KeyA and enables the key, the injector types,
# the window closes once every toggle has been handed over.
node -e '
  const [injector, presses, keys] = [process.argv[1], Number(process.argv[2]), JSON.parse(process.argv[3])];
  const page = "https://ulmaren.localhost/index.html";
  const message = (m) => ({ do: "message", source: page, text: JSON.stringify(m) });
  const wait = (count) => ({ do: "wait", call: "ICoreWebView2::PostWebMessageAsJson", count });
  console.log(JSON.stringify({ injector, steps: [
    message({ ptt: "register", code: "KeyA" }), message({ ptt: "enable", enabled: true }), wait(1),
    { do: "inject", keys }, wait(1 + presses), { do: "close" }] }));' \
  "$(winpath "$injector")" "$presses" "$(printf '%s\n' "${keys[@]}" | node -e 'console.log(JSON.stringify(require("fs").readFileSync(0,"utf8").trim().split("\n")))')" \
  >"$work/scenario.json"
ULMAREN_STAND_IN_SCENARIO=$(winpath "$work/scenario.json") ULMAREN_STAND_IN_RECORD=$(winpath "$work/record.jsonl") \
  wine "$work/program/ulmaren.exe" >/dev/null 2>"$work/host.err" || { cat "$work/host.err" >&2; exit 1; }
load_host=$(cut -d' ' -f1-3 /proc/loadavg)

# The host's own process (wine execs into it) in user and system time, from
# the record's "idle start" probe to its "idle over" one.
idle_cpu_ms() {
  local scenario=$work/idle-$1.json record=$work/idle-$1.jsonl pid before after
  node -e '
    const [registered, idleMs] = [process.argv[1] === "key", Number(process.argv[2])];
    const page = "https://ulmaren.localhost/index.html";
    const message = (m) => ({ do: "message", source: page, text: JSON.stringify(m) });
    const register = registered ? [message({ ptt: "register", code: "KeyA" }), message({ ptt: "enable", enabled: true }),
      { do: "wait", call: "ICoreWebView2::PostWebMessageAsJson", count: 1 }] : [];
    console.log(JSON.stringify({ steps: [...register, { do: "probe", name: "idle start", delay_ms: 500 },
      { do: "probe", name: "idle over", delay_ms: idleMs }, { do: "close" }] }));' "$2" "$((idle_s * 1000))" >"$scenario"
  ULMAREN_STAND_IN_SCENARIO=$(winpath "$scenario") ULMAREN_STAND_IN_RECORD=$(winpath "$record") \
    wine "$work/program/ulmaren.exe" >/dev/null 2>"$work/idle.err" &
  pid=$!
  cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
  awaited() {
    until grep -q "\"probe\":\"$1\"" "$record" 2>/dev/null; do
      kill -0 "$pid" 2>/dev/null || { echo "push-to-talk bench: the host ended before \"$1\"" >&2; exit 1; }
      sleep 0.05
    done
  }
  awaited "idle start"
  before=$(cpu)
  awaited "idle over"
  after=$(cpu)
  wait "$pid" || { cat "$work/idle.err" >&2; exit 1; }
  echo $(((after - before) * 1000 / $(getconf CLK_TCK)))
}
idle_none=$(idle_cpu_ms 1 none)
idle_key=$(idle_cpu_ms 2 key)
idle_none_again=$(idle_cpu_ms 3 none)
load_idle=$(cut -d' ' -f1-3 /proc/loadavg)

node -e '
  const fs = require("fs");
  const [floorOut, floorInjector, record, presses, loadFloor, loadHost] = process.argv.slice(1);
  const lines = (file) => fs.readFileSync(file, "utf8").split("\n").filter((l) => l.startsWith("{")).map((l) => JSON.parse(l));
  const downs = (file) => lines(file).filter((l) => "down_us" in l).map((l) => l.down_us);
  const floorSeen = lines(floorOut).find((l) => l.hook_us).hook_us;
  const floorDowns = downs(floorInjector);
  const run = lines(record);
  const injected = run.find((l) => l.injected);
  const toggles = run.filter((l) => l.call === "ICoreWebView2::PostWebMessageAsJson" && l.json === "{\"ptt\":\"toggle\"}");
  const want = Number(presses);
  if (floorSeen.length !== want || floorDowns.length !== want || !injected || injected.down_us.length !== want
    || toggles.length !== want) {
    console.error("push-to-talk bench: presses lost", { floor: floorSeen.length, typed: floorDowns.length,
      toggles: toggles.length });
    process.exit(1);
  }
  const stats = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const at = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
    return { median: sorted[(sorted.length - 1) >> 1], p95: at(0.95) };
  };
  const host = stats(toggles.map((t, i) => (t.wall_us - injected.down_us[i]) / 1000));
  const floor = stats(floorSeen.map((t, i) => (t - floorDowns[i]) / 1000));
  console.log(`Push-to-talk key under Wine, ${want} presses of KeyA, another program focused:`);
  const row = (what, s) => console.log(`  ${what.padEnd(58)} median ${s.median.toFixed(2).padStart(7)} ms   p95 ${s.p95.toFixed(2).padStart(7)} ms`);
  row("SendInput to the host handing the toggle to the page", host);
  row("SendInput to a bare low-level hook (Wine'"'"'s floor)", floor);
  console.log(`  the host'"'"'s share beyond the floor, medians: ${(host.median - floor.median).toFixed(2)} ms`);
  console.log(`  load: floor ${loadFloor}, host ${loadHost}`);
' "$work/floor.out" "$work/floor-injector.out" "$work/record.jsonl" "$presses" "$load_floor" "$load_host"
echo "The host's CPU time idle for ${idle_s} s (ulmaren.exe's process, user and system):"
printf '  %-58s %6d ms\n' "no key registered" "$idle_none" "KeyA registered and enabled" "$idle_key" \
  "no key registered, again (the noise)" "$idle_none_again"
echo "  load: $load_idle"
echo "  $(nproc) cores"
