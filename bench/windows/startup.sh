#!/usr/bin/env bash
# Windows start-up benchmark: ulmaren.exe under Wine, from process start to
# its exit with the missing-runtime error (Wine has no WebView2 runtime), so
# the shell's own start-up before the web view, against a minimal mingw-w64
# program started the same way in the same run, and (for where the time goes)
# that program again importing the system DLLs that ulmaren.exe delay-loads
# (cmake/WindowsDependencies.cmake), as it would pay without that. All run in
# turn in one Wine prefix of the benchmark's own, with its server kept up, on
# one private X display.
#   bench/windows/startup.sh [runs]     (after scripts/build-windows; build dir
#                                        $ULMAREN_WINDOWS_BUILD_DIR, default build-windows)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$root/${ULMAREN_WINDOWS_BUILD_DIR:-build-windows}" && pwd)
runs=${1:-15}
exe=$build/bin/ulmaren.exe
[ -f "$exe" ] || { echo "startup bench: no $exe; run scripts/build-windows first" >&2; exit 1; }

if [ -z "${ULMAREN_BENCH_DISPLAY:-}" ]; then
  ULMAREN_BENCH_DISPLAY=1 exec xvfb-run -a -s "-nolisten tcp -screen 0 1280x800x24" "$0" "$@"
fi

work=$(mktemp -d /tmp/ulmaren-winbench-XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

x86_64-w64-mingw32-g++-posix -O2 -static -mwindows "$root/bench/windows/hello.cpp" -o "$work/hello.exe"
x86_64-w64-mingw32-g++-posix -O2 -static -mwindows "$root/bench/windows/hello_system_dlls.cpp" \
  -o "$work/hello-dlls.exe" -lwinhttp -lcrypt32 -lshell32 -lole32 -luuid
cp "$exe" "$build/bin/WebView2Loader.dll" "$work/"

wineboot --init >/dev/null 2>&1
wineserver --wait
wineserver -p  # stays up until killed: every start below finds it running

now_ns() { date +%s%N; }

# Runs one program and prints its wall time in microseconds; checks that it
# ended the way it must, so a broken build never looks fast.
time_start() {
  local program=$1 start end status=0
  start=$(now_ns)
  wine "$work/$program" >"$work/out" 2>"$work/err" || status=$?
  end=$(now_ns)
  if [ "$program" != ulmaren.exe ]; then
    # The C runtime's text mode ends the line with CR LF.
    [ "$status" -eq 0 ] && tr -d '\r' <"$work/out" | grep -qx hello || { echo "$program failed (status $status):" >&2; cat "$work/out" "$work/err" >&2; exit 1; }
  else
    if [ "$status" -eq 0 ] || [ "$(grep -c '^error while running Ulmaren: ' "$work/err")" -ne 1 ]; then
      echo "ulmaren.exe did not end with its start-up error (status $status):" >&2
      cat "$work/err" >&2
      exit 1
    fi
  fi
  echo $(((end - start) / 1000))
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : int((a[NR / 2] + a[NR / 2 + 1]) / 2)}'; }

# One untimed start of each fills Wine's caches for both alike.
programs=(hello.exe hello-dlls.exe ulmaren.exe)
for program in "${programs[@]}"; do
  time_start "$program" >/dev/null
  : >"$work/$program.times"
done
for _ in $(seq "$runs"); do
  for program in "${programs[@]}"; do
    time_start "$program" >>"$work/$program.times"
  done
done

hello=$(median <"$work/hello.exe.times")
dlls=$(median <"$work/hello-dlls.exe.times")
ulmaren=$(median <"$work/ulmaren.exe.times")
awk -v runs="$runs" -v h="$hello" -v d="$dlls" -v u="$ulmaren" 'BEGIN {
  print "Windows start-up under Wine, " runs " starts each, median wall time:"
  printf "  %-48s %8.1f ms\n", "minimal mingw-w64 program (baseline)", h / 1000
  printf "  %-48s %8.1f ms\n", "the same, importing the DLLs ulmaren.exe delays", d / 1000
  printf "  %-48s %8.1f ms\n", "ulmaren.exe to its missing-runtime error", u / 1000
  printf "  ratio ulmaren / baseline: %.2f (target <= 1.5)\n", u / h
  printf "  ratio ulmaren / baseline with the system DLLs: %.2f\n", u / d
}'
echo "  load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
