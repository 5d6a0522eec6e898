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
#
# The end-to-end tests serve updates on the fixed ports the test build of the
# updater asks (127.0.0.1:1011 and 1012). Where it may (as root), each run gets
# a network namespace of its own, so that test runs of other checkouts on the
# same machine cannot hold those ports.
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

isolate=()
if unshare --net true 2>/dev/null; then
  isolate=(unshare --net)
else
  echo "note: no network namespace (not root?); the runs share 127.0.0.1 with the machine" >&2
fi

failed=0
for run in $(seq "$runs"); do
  # No wineserver left from before: the first program of the run starts one.
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w
  start=$(date +%s)
  # shellcheck disable=SC2016
  "${isolate[@]}" bash -c '
    set -u
    [ -z "$4" ] || ip link set lo up || exit 1
    cd "$1"
    unset DISPLAY
    . scripts/display.sh # a new Xvfb; it and Wine end with this shell
    echo "display $DISPLAY"
    ctest --test-dir "$2" -R "$3" -j2 --output-on-failure --timeout 1500
  ' run "$root" "$build" "$regex" "${isolate[*]}" >"$logs/run-$run.log" 2>&1
  rc=$?
  summary=$(grep -E 'tests passed|tests failed' "$logs/run-$run.log" | tail -n1)
  printf 'run %2d: %s, %s s, %s (%s)\n' "$run" "$([ $rc = 0 ] && echo PASS || echo FAIL)" \
    $(($(date +%s) - start)) "${summary:-no summary}" "$(sed -n 's/^display //p' "$logs/run-$run.log")"
  [ $rc = 0 ] || failed=$((failed + 1))
done
echo "$((runs - failed)) of $runs runs passed; logs in $logs"
[ $failed = 0 ]
