#!/usr/bin/env bash
# The Windows web-view host under Wine against the stand-in runtime
# (tests/windows/stand_in_runtime):
#   1. process start to the first WebResourceRequested of the start page
#      (when the stand-in raises it, less the stand-in's own time until then:
#      its record and scenario), against process start to the missing-runtime
#      error of the same executable (the start with nothing to do),
#      alternating, median of each (target ratio <= 1.3); for where the time
#      goes, a minimal program that makes one hidden window, timed the same
#      way: what Wine charges any program for its first window;
#   2. the Windows response path for /rnnoise.wasm (the host's handler: the
#      file served, its stream made, its headers joined, the response made),
#      as the stand-in times it without its own time, against the Linux
#      serving of the same file (build/bin/bench-serving,
#      BM_Serve/rnnoise_wasm: the serving both platforms share, without the
#      Linux host's base64 and DevTools message) (target ratio <= 1.5).
# Wine's desktop process is kept up throughout, as a Windows session's is.
#
#   bench/windows/web_view.sh [starts]   (default 41; after scripts/build-windows
#                                        and scripts/build; build dirs
#                                        $ULMAREN_WINDOWS_BUILD_DIR, default
#                                        build-windows, and $ULMAREN_BUILD_DIR,
#                                        default build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$root/${ULMAREN_WINDOWS_BUILD_DIR:-build-windows}" && pwd)
linux_build=$root/${ULMAREN_BUILD_DIR:-build}
runs=${1:-41}
exe=$build/bin/ulmaren.exe
stand_in=$build/bin/ulmaren_stand_in_webview2.dll
for needed in "$exe" "$stand_in" "$build/bin/WebView2Loader.dll" "$linux_build/bin/bench-serving"; do
  [ -f "$needed" ] || { echo "web-view bench: no $needed; run scripts/build-windows and scripts/build first" >&2; exit 1; }
done

if [ -z "${ULMAREN_BENCH_DISPLAY:-}" ]; then
  ULMAREN_BENCH_DISPLAY=1 exec xvfb-run -a -s "-nolisten tcp -screen 0 1280x1024x24" "$0" "$@"
fi

work=$(mktemp -d /tmp/ulmaren-webview-bench-XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/missing" "$work/stand-in"
cp "$exe" "$build/bin/WebView2Loader.dll" "$work/missing/"
cp "$exe" "$work/stand-in/"
cp "$stand_in" "$work/stand-in/WebView2Loader.dll"
for program in desktop_holder first_window; do
  x86_64-w64-mingw32-g++-posix -O2 -static -mwindows "$root/bench/windows/$program.cpp" -o "$work/$program.exe" -lole32
done
winpath() { echo "Z:${1//\//\\}"; }

# The start page loads, then the window closes.
echo '{"steps": [{"do": "close"}]}' >"$work/start.json"
# 41 requests of the largest file once the page is there and the window has
# settled: while it is being shown, Wine's X server and desktop process work
# beside the handler on the same cores.
node -e '
  const steps = Array.from({ length: 41 }, () => ({ do: "request", uri: process.argv[1] + "/rnnoise.wasm" }));
  steps[0].delay_ms = 500;
  console.log(JSON.stringify({ steps: [...steps, { do: "close" }] }));' "https://ulmaren.localhost" >"$work/serve.json"

wineboot --init >/dev/null 2>&1
wineserver --wait
wineserver -p
mkfifo "$work/hold"
wine "$work/desktop_holder.exe" <"$work/hold" >/dev/null 2>&1 &
exec 3>"$work/hold"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

missing_runtime() {
  local start status=0
  start=$(now_ms)
  wine "$work/missing/ulmaren.exe" >/dev/null 2>"$work/err" || status=$?
  if [ "$status" -eq 0 ] || ! grep -q '^error while running Ulmaren: ' "$work/err"; then
    echo "ulmaren.exe did not end with its missing-runtime error (status $status)" >&2
    exit 1
  fi
  echo $(($(now_ms) - start))
}

first_window() {
  local start status=0
  start=$(now_ms)
  wine "$work/first_window.exe" >"$work/out" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || ! tr -d '\r' <"$work/out" | grep -qx hello; then
    echo "first_window.exe failed (status $status)" >&2
    exit 1
  fi
  echo $(($(now_ms) - start))
}

# Until the record's first WebResourceRequested line: the wall clock at which
# the stand-in raised it, less the stand-in's own time until then.
first_request() {
  local start record=$work/record.jsonl status=0
  rm -f "$record"
  start=$(now_ms)
  ULMAREN_STAND_IN_SCENARIO=$(winpath "$work/start.json") ULMAREN_STAND_IN_RECORD=$(winpath "$record") \
    wine "$work/stand-in/ulmaren.exe" >/dev/null 2>"$work/err" || status=$?
  local line at own
  line=$(grep -m1 '"raise":"WebResourceRequested"' "$record" || true)
  at=$(sed -n 's/.*"wall":\([0-9]*\).*/\1/p' <<<"$line")
  own=$(sed -n 's/.*"own_us":\([0-9]*\).*/\1/p' <<<"$line")
  if [ "$status" -ne 0 ] || [ -z "$at" ] || [ -z "$own" ]; then
    echo "ulmaren.exe did not load its start page from the stand-in (status $status):" >&2
    cat "$work/err" >&2
    exit 1
  fi
  echo $((at - start - own / 1000))
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

missing_runtime >/dev/null
first_window >/dev/null
first_request >/dev/null
: >"$work/missing.times"
: >"$work/window.times"
: >"$work/first.times"
for _ in $(seq "$runs"); do
  missing_runtime >>"$work/missing.times"
  first_window >>"$work/window.times"
  first_request >>"$work/first.times"
done
load_starts=$(cut -d' ' -f1-3 /proc/loadavg)

ULMAREN_STAND_IN_SCENARIO=$(winpath "$work/serve.json") ULMAREN_STAND_IN_RECORD=$(winpath "$work/serve.jsonl") \
  wine "$work/stand-in/ulmaren.exe" >/dev/null 2>&1
grep '"raise":"WebResourceRequested"' "$work/serve.jsonl" | grep 'rnnoise.wasm' |
  sed 's/.*"handler_us":\([0-9]*\).*/\1/' >"$work/windows-serve.times"
[ "$(wc -l <"$work/windows-serve.times")" -eq 41 ] || { echo "the stand-in did not time 41 requests" >&2; exit 1; }
# bench-serving prints its own summary on standard output; the figures are
# read from the library's JSON file instead.
"$linux_build/bin/bench-serving" --benchmark_filter='BM_Serve/rnnoise_wasm' --benchmark_repetitions=41 \
  --benchmark_report_aggregates_only=true --benchmark_out="$work/serving.json" --benchmark_out_format=json >/dev/null 2>&1
linux_ns=$(node -e 'const b=JSON.parse(require("fs").readFileSync(process.argv[1],"utf8")).benchmarks.find(x=>x.aggregate_name==="median");console.log(b.real_time*({ns:1,us:1e3,ms:1e6})[b.time_unit])' "$work/serving.json")
load_serving=$(cut -d' ' -f1-3 /proc/loadavg)

missing=$(median <"$work/missing.times")
window=$(median <"$work/window.times")
first=$(median <"$work/first.times")
windows_us=$(median <"$work/windows-serve.times")
awk -v runs="$runs" -v m="$missing" -v win="$window" -v f="$first" -v w="$windows_us" -v l="$linux_ns" \
  -v load1="$load_starts" -v load2="$load_serving" 'BEGIN {
  print "Windows web-view host under Wine, stand-in runtime, " runs " starts each, alternating, median:"
  printf "  %-56s %8.1f ms\n", "process start to the missing-runtime error", m
  printf "  %-56s %8.1f ms\n", "process start to the start page'"'"'s WebResourceRequested", f
  printf "  ratio: %.2f (target <= 1.3)   load: %s\n", f / m, load1
  printf "  %-56s %8.1f ms\n", "a minimal program making one hidden window (Wine)", win
  printf "  %-56s %8.1f ms\n", "  of which beyond the missing-runtime start", win - m
  printf "  %-56s %8.1f ms\n", "the host'"'"'s own share (start page less the window)", f - win
  printf "  %-56s %8.1f us\n", "/rnnoise.wasm, Windows response path (41 requests)", w
  printf "  %-56s %8.1f us\n", "/rnnoise.wasm, Linux serving (bench-serving)", l / 1000
  printf "  ratio: %.2f (target <= 1.5)   load: %s\n", w / (l / 1000), load2
}'
echo "  $(nproc) cores"
