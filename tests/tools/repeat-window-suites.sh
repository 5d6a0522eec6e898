#!/usr/bin/env bash
# Runs the Windows suites that put a window on the X display several times in a
# row, each time on a fresh Xvfb display with a fresh wineserver, the way the
# first test run on a clean machine meets them. A suite that fails once here is
# flaky: look for the race, do not retry.
#
#   repeat-window-suites.sh [-n runs] [-R ctest regex] [build tree]
#
# The build tree defaults to build/win64 (built beforehand). Each run's ctest
# output goes to <build>/window-runs/run-<n>.log; one line per run reports its
# result and time. Exits non-zero when any run failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=10
regex='^(scene_window_wine|desktop_window_test|update_e2e|startup_e2e_test|jobs_message_loop_test)$'
while getopts n:R: opt; do
  case $opt in
    n) runs=$OPTARG ;;
    R) regex=$OPTARG ;;
    *) echo "usage: $0 [-n runs] [-R ctest regex] [build tree]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
build=$(cd "${1:-$root/build/win64}" && pwd)
[ -f "$build/CTestTestfile.cmake" ] || { echo "no ctest tree in $build" >&2; exit 2; }

export WINEPREFIX=$build/wineprefix
"$root/tests/tools/wine-prefix.sh" "$WINEPREFIX"
logs=$build/window-runs
mkdir -p "$logs"

failed=0
for run in $(seq "$runs"); do
  # No wineserver left from before: the first program of the run starts one.
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w
  start=$(date +%s)
  (
    cd "$root"
    unset DISPLAY
    . scripts/display.sh # a new Xvfb; it and Wine end with this subshell
    echo "display $DISPLAY"
    ctest --test-dir "$build" -R "$regex" --output-on-failure --timeout 1500
  ) >"$logs/run-$run.log" 2>&1
  rc=$?
  summary=$(grep -E 'tests passed|tests failed' "$logs/run-$run.log" | tail -n1)
  printf 'run %2d: %s, %s s, %s (%s)\n' "$run" "$([ $rc = 0 ] && echo PASS || echo FAIL)" \
    $(($(date +%s) - start)) "${summary:-no summary}" "$(sed -n 's/^display //p' "$logs/run-$run.log")"
  [ $rc = 0 ] || failed=$((failed + 1))
done
echo "$((runs - failed)) of $runs runs passed; logs in $logs"
[ $failed = 0 ]
