#!/usr/bin/env bash
# Builds every preset and runs every test suite: the host build (plain and under
# ASan/UBSan) and the 64-bit Windows build under Wine, with a virtual display
# for the window tests. The 32-bit Windows build is compiled and linked only.
# Exits non-zero when anything fails.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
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

run_tests() {  # run_tests <preset>
  echo "== test $1"
  local log="build/$1/ctest.log"
  ctest --preset "$1" --timeout 900 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  summaries+=("$1: $(grep -E 'tests passed|tests failed' "$log" | tail -n1)")
  return "$rc"
}

mkdir -p build
for preset in host host-asan win64 win32; do
  if ! build "$preset"; then
    echo "!! build $preset failed"; status=1
  fi
  rm -f "build/configure-$preset.log"
done

# Load-time imports of every Kivrun.exe: KnownDLLs only, so nothing beside the
# program is loaded before it can restrict the search.
echo "== import tables"
kivruns=(build/win64/bin/Kivrun.exe build/win64/e2e/Kivrun.exe build/win64/e2e-signed/Kivrun.exe
         build/win64/e2e-faults/Kivrun.exe
         build/win32/bin/Kivrun.exe)
if tests/tools/check-imports.sh "${kivruns[@]}"; then
  summaries+=("imports: ${#kivruns[@]} builds of Kivrun.exe import KnownDLLs only")
else
  summaries+=("imports: FAILED (see check-imports above)"); status=1
fi

run_tests host || status=1
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests host-asan || status=1

# Fuzzing: every stored input of tests/fuzz/corpus replayed once, then each
# of the six targets explores for 20 s, two at a time. Budget: the fuzz
# preset's build (about 2 minutes from nothing on 2 cores) plus about 70 s.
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

# The Windows suite: a display of its own, a fresh-or-ready Wine prefix of the
# build tree, and no leftover Wine processes afterwards.
export WINEPREFIX="$root/build/win64/wineprefix"
"$root/tests/tools/wine-prefix.sh" "$WINEPREFIX"
. "$root/scripts/display.sh"
run_tests win64 || status=1

echo
echo "== summary"
for s in "${summaries[@]}"; do echo "$s"; done
[ -f build/win32/bin/Kivrun.exe ] && echo "win32: built build/win32/bin/Kivrun.exe" || { echo "win32: Kivrun.exe missing"; status=1; }
exit $status
