#!/usr/bin/env bash
# Builds and tests:  scripts/test.sh [step...]
#
# Steps (each runs in its fixed place, whatever order they are named in):
#   host       the native build and its tests (the quick loop: about a minute
#              once built)
#   host-asan  the same under ASan/UBSan
#   win32      the 32-bit Windows build, compiled and linked only
#   win64      the 64-bit Windows build and its tests under Wine, with a
#              virtual display for the window tests
#   fuzz       every stored fuzz input replayed, then a short exploration
# No step named: all of them. The import check of every Kivrun.exe runs with
# the Windows builds that were named. Exits non-zero when anything fails.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

all_steps=(host host-asan win32 win64 fuzz)
declare -A chosen=()
for arg in "$@"; do
  case $arg in
    host | host-asan | win32 | win64 | fuzz) chosen[$arg]=1 ;;
    -h | --help) sed -n '2,/^set /p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "test.sh: unknown step '$arg' (steps: ${all_steps[*]})" >&2; exit 2 ;;
  esac
done
if [ $# -eq 0 ]; then
  for s in "${all_steps[@]}"; do chosen[$s]=1; done
fi
want() { [ -n "${chosen[$1]:-}" ]; }

"$root/scripts/setup.sh" || exit 1

jobs=$(nproc)
status=0
summaries=()

build() {  # build <preset>
  echo "== build $1"
  # The Windows trees' own Kivrun.exe (for the real update host) serves only
  # the import check: a release without the vendor's key, chosen as such.
  local settings=()
  case $1 in win*) settings=(-DKIVRUN_UNSIGNED_RELEASES=ON) ;; esac
  if ! cmake --preset "$1" "${settings[@]}" >"build/configure-$1.log" 2>&1; then
    cat "build/configure-$1.log"; return 1
  fi
  cmake --build --preset "$1" -j"$jobs" 2>&1 | grep -v '^\[' ; return "${PIPESTATUS[0]}"
}

run_tests() {  # run_tests <preset> [ctest options]
  echo "== test $1"
  local log="build/$1/ctest.log"
  ctest --preset "$@" --timeout 900 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  summaries+=("$1: $(grep -E 'tests passed|tests failed' "$log" | tail -n1)")
  return "$rc"
}

mkdir -p build
for preset in host host-asan win64 win32; do
  want "$preset" || continue
  if ! build "$preset"; then
    echo "!! build $preset failed"; status=1
  fi
  rm -f "build/configure-$preset.log"
done

# Load-time imports of every Kivrun.exe: KnownDLLs only, so nothing beside the
# program is loaded before it can restrict the search.
kivruns=()
want win64 && kivruns+=(build/win64/bin/Kivrun.exe build/win64/e2e/Kivrun.exe build/win64/e2e-signed/Kivrun.exe
                        build/win64/e2e-faults/Kivrun.exe)
want win32 && kivruns+=(build/win32/bin/Kivrun.exe)
if [ ${#kivruns[@]} -gt 0 ]; then
  echo "== import tables"
  if tests/tools/check-imports.sh "${kivruns[@]}"; then
    summaries+=("imports: ${#kivruns[@]} builds of Kivrun.exe import KnownDLLs only")
  else
    summaries+=("imports: FAILED (see check-imports above)"); status=1
  fi
fi

if want host; then run_tests host || status=1; fi
if want host-asan; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests host-asan || status=1
fi

# Fuzzing: every stored input of tests/fuzz/corpus replayed once, then each
# of the six targets explores for 20 s, two at a time. Budget: the fuzz
# preset's build (about 2 minutes from nothing on 2 cores) plus about 70 s.
if want fuzz; then
  echo "== fuzz"
  FUZZ_PARALLEL=2 FUZZ_SEED=1 "$root/scripts/fuzz.sh" 20 >build/fuzz.log 2>&1
  fuzz_rc=$?
  sed -n '/^== fuzz summary/,$p' build/fuzz.log | tail -n +2 | sed 's/^/  /'
  if [ $fuzz_rc -eq 0 ]; then
    summaries+=("fuzz: every corpus replayed, 6 targets fuzzed 20 s each, no finding")
  else
    tail -n 30 build/fuzz.log
    status=1
    summaries+=("fuzz: FAILED: $(sed -n '/^== fuzz summary/,$p' build/fuzz.log | grep -v -e '^==' -e ': ok,' | cut -d: -f1 | tr '\n' ' ')(build/fuzz.log, build/fuzz/findings/)")
  fi
fi

# The Windows suite: a display of its own, a fresh-or-ready Wine prefix of the
# build tree, and no leftover Wine processes afterwards. Two tests at a time:
# those that serve updates on the updater's fixed ports each get a lane of
# their own (tests/tools/wine-lane.sh), which takes root; without it they
# would take turns anyway, and the suite runs one test at a time.
# Budgets, in seconds on an unloaded 2-core machine:
#   the everyday tests (all but the seven below), together  about 70 wall,
#     set by update_e2e's cases over its two lanes
#   fault injection and the real world, each on its own:
#     journal_e2e_stops   60   every installation step stopped, rolled back, recovered
#     journal_e2e_kills   60   a 3000-file installation killed at random moments
#     proxy_e2e           60   Windows' proxy settings, with a local proxy
#     trust_e2e           45   the CA moved between the certificate stores
#     resume_e2e          35   downloads cut off and resumed
#     signed_release_e2e  30   signed, refused and replayed releases
#     net_proxy_test      10   the proxy rules against a scripted proxy
# The ctest time-outs are well above these: they catch a hang, not a slow day.
if want win64; then
  export WINEPREFIX="$root/build/win64/wineprefix"
  "$root/tests/tools/wine-prefix.sh" "$WINEPREFIX"
  . "$root/scripts/display.sh"
  win64_jobs=()
  [ "$(id -u)" = 0 ] || win64_jobs=(-j1)
  run_tests win64 "${win64_jobs[@]}" || status=1
fi

echo
echo "== summary"
for s in "${summaries[@]}"; do echo "$s"; done
if want win32; then
  [ -f build/win32/bin/Kivrun.exe ] && echo "win32: built build/win32/bin/Kivrun.exe" || { echo "win32: Kivrun.exe missing"; status=1; }
fi
exit $status
