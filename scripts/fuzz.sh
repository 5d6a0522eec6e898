#!/usr/bin/env bash
# Builds the fuzz preset and fuzzes: scripts/fuzz.sh [seconds per target] [target...]
#
# Targets (tests/fuzz/<target>_fuzz.cpp): zip http json params compare_version
# version_block; all of them when none is named. Default: 600 s each.
#
# Each target first replays every input of tests/fuzz/corpus/<target>/ once
# (the seeds and the regression inputs of faults already fixed), then
# explores for the given time, starting from a copy of that corpus in
# build/fuzz/runs/<target>/corpus (the copy grows; the source tree does not).
# A crash, leak, UBSan report, an input that runs longer than 10 s or a
# process above 2 GiB counts as a finding: its input is saved as
# build/fuzz/findings/<target>/<kind>-<hash> and the script exits 1.
# To keep a finding as a regression case once it is fixed, copy it into
# tests/fuzz/corpus/<target>/ under a name that says what it shows.
#
# FUZZ_PARALLEL=n runs n targets at once (default 1). FUZZ_SEED=n makes the
# exploration the same sequence on every run (test.sh sets it, so that a
# finding there is a fact about the code, not about the run's luck).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

all_targets=(zip http json params compare_version version_block)
seconds=${1:-600}
shift $(($# > 0 ? 1 : 0))
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")
parallel=${FUZZ_PARALLEL:-1}
for t in "${targets[@]}"; do
  [ -d "tests/fuzz/corpus/$t" ] || { echo "fuzz: unknown target $t (${all_targets[*]})"; exit 2; }
done

mkdir -p build
if ! cmake --preset fuzz >build/configure-fuzz.log 2>&1; then
  cat build/configure-fuzz.log; exit 1
fi
rm -f build/configure-fuzz.log
cmake --build --preset fuzz -j2 2>&1 | grep -v '^\[' ; [ "${PIPESTATUS[0]}" -eq 0 ] || exit 1

bin=build/fuzz/fuzz
# Leaks are findings; UBSan reports stop the run (the preset also compiles
# with -fno-sanitize-recover).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
limits=(-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048)
seed=()
[ -n "${FUZZ_SEED:-}" ] && seed=(-seed="$FUZZ_SEED")

# fuzz_one <target>: replay, then explore. Writes build/fuzz/runs/<target>/result.
fuzz_one() {
  local t=$1 run="build/fuzz/runs/$1" findings="build/fuzz/findings/$1"
  rm -rf "$run"
  mkdir -p "$run/corpus" "$findings"
  local replay=$(find "tests/fuzz/corpus/$t" -type f | sort)
  # Every stored input once, in the one process: a regression stops it.
  if ! "$bin/${t}_fuzz" "${limits[@]}" -artifact_prefix="$findings/" $replay >"$run/replay.log" 2>&1; then
    echo "$t: FAILED replaying tests/fuzz/corpus/$t (see $run/replay.log, input in $findings/)" >"$run/result"
    return 1
  fi
  cp tests/fuzz/corpus/"$t"/* "$run/corpus/"
  "$bin/${t}_fuzz" "${limits[@]}" "${seed[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$findings/" "$run/corpus" >"$run/fuzz.log" 2>&1
  local rc=$?
  local runs=$(grep -m1 'stat::number_of_executed_units' "$run/fuzz.log" | awk '{print $2}')
  local rate=$(grep -m1 'stat::average_exec_per_sec' "$run/fuzz.log" | awk '{print $2}')
  local cov=$(grep -E '^#[0-9]+' "$run/fuzz.log" | tail -n1 | grep -o 'cov: [0-9]*')
  if [ $rc -ne 0 ]; then
    local saved=$(grep -o "Test unit written to [^ ]*" "$run/fuzz.log" | tail -n1 | sed 's/Test unit written to //')
    echo "$t: FINDING after ${runs:-?} runs: ${saved:-see $run/fuzz.log} ($(grep -m1 -E 'ERROR|check failed' "$run/fuzz.log"))" >"$run/result"
    return 1
  fi
  echo "$t: ok, ${runs:-?} runs in ${seconds} s (${rate:-?} exec/s, ${cov:-cov ?}, corpus $(ls "$run/corpus" | wc -l) inputs)" >"$run/result"
}

for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n; done
  echo "== fuzz $t (${seconds} s)"
  fuzz_one "$t" &
done
wait

status=0
echo "== fuzz summary"
for t in "${targets[@]}"; do
  cat "build/fuzz/runs/$t/result" 2>/dev/null || echo "$t: no result"
  grep -q ': ok,' "build/fuzz/runs/$t/result" 2>/dev/null || status=1
done
exit $status
