#!/usr/bin/env bash
# debugrun under Wine, driving debugrun_probe.exe:
#   debugrun_test.sh <wine-run.sh> <debugrun.exe> <debugrun_probe.exe>
# Checks the lines and their stamps, the verbatim command line, Chinese text (Wine
# passes it in the ANSI code page, so Wine runs with code page 936 here), the
# debuggee's own C++ exceptions, the exit code, the time-out and the usage errors.
set -uo pipefail
wine_run=$1 debugrun=$2 probe=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_eq() { [ "$2" == "$3" ] || fail "$1: expected [$3], got [$2]"; }

# run <name> <debugrun arguments...>: stdout, stderr and exit code into $work/<name>.*
run() {
  local name=$1
  shift
  # Wine takes its code page from the locale's name; the locale itself need not be
  # installed, but then the shell scripts on the way warn about it.
  LC_ALL=zh_CN.UTF-8 "$wine_run" "$debugrun" "$@" >"$work/$name.out" 2>"$work/$name.err"
  echo $? >"$work/$name.rc"
  sed -i '/warning: setlocale: LC_ALL: cannot change locale/d' "$work/$name.err"
}
texts() { sed -E 's/^\[ *[0-9]+ ms\] //' "$work/$1.out"; }
stamp_of() { grep -F "] $2" "$work/$1.out" | head -1 | sed -E 's/^\[ *([0-9]+) ms\].*/\1/'; }

expected_lines() {  # the probe's strings after its command line; $1: with the exception line
  printf '%s\n' '[Quarvo] GetLastestVersion Url:https://localhost:1011/v1/oem/clientVersion?oemId=106' \
    '升级中，请稍后...42%' 'ansi line' 'two\r\nlines' ''
  [ "$1" = yes ] && echo 'exception:caught'
  printf '%s\n' 'self-move:ok' 'done'
}

# 1. The probe in a folder whose name has a space, started by its full Windows path,
#    with arguments that need quoting: the debuggee sees the command line exactly as
#    debugrun was given it.
mkdir -p "$work/dir with space"
cp "$probe" "$work/dir with space/debugrun_probe.exe"
winpath="Z:$(echo "$work/dir with space/debugrun_probe.exe" | tr / '\\')"
run main --timeout 60000 "$winpath" 7 400 "a b" 'q"uote'
expect_eq "exit code" "$(cat "$work/main.rc")" 7
expect_eq "command line" "$(texts main | head -1)" "cmdline:\"$winpath\" 7 400 \"a b\" q\\\"uote"
expect_eq "lines" "$(texts main | tail -n +2)" "$(expected_lines yes)"
grep -qvE '^\[[ 0-9]{6} ms\] ' "$work/main.out" && fail "a line without its stamp: $(cat "$work/main.out")"
sort -n -c <(sed -E 's/^\[ *([0-9]+) ms\].*/\1/' "$work/main.out") 2>/dev/null || fail "stamps go backwards"
gap=$(($(stamp_of main done) - $(stamp_of main self-move:ok)))
[ "$gap" -ge 350 ] || fail "the probe's 400 ms sleep shows as $gap ms"
[ -s "$work/main.err" ] && fail "unexpected stderr: $(cat "$work/main.err")"

# 2. '--' ends the options; the debug-event path (no Wine work-around) gives the
#    same lines, and reports a crash on stderr with the debuggee's exit code.
run plain --plain-debugger -- debugrun_probe.exe 0 0 nothrow
expect_eq "plain: exit code" "$(cat "$work/plain.rc")" 0
expect_eq "plain: lines" "$(texts plain | tail -n +2)" "$(expected_lines no)"
run crash --plain-debugger debugrun_probe.exe 0 0 crash
expect_eq "crash: exit code" "$(cat "$work/crash.rc")" 5  # 0xC0000005, as a Unix status
grep -q 'unhandled exception 0xC0000005' "$work/crash.err" || fail "crash not reported: $(cat "$work/crash.err")"

# 3. The time-out kills the debuggee and exits with 124, without waiting for it.
started=$(date +%s)
run slow --timeout 1500 debugrun_probe.exe 0 60000
expect_eq "time-out: exit code" "$(cat "$work/slow.rc")" 124
grep -q 'time-out after 1500 ms, debuggee killed' "$work/slow.err" || fail "time-out not reported"
grep -q 'self-move:ok' "$work/slow.out" || fail "lines before the time-out lost"
[ $(($(date +%s) - started)) -lt 30 ] || fail "the time-out took too long"

# 4. Usage errors and a program that cannot start.
for args in "" "--timeout" "--timeout 12x debugrun_probe.exe" "--bogus debugrun_probe.exe"; do
  # shellcheck disable=SC2086
  run usage $args
  expect_eq "usage [$args]" "$(cat "$work/usage.rc")" 2
done
run missing no-such-program.exe
expect_eq "missing program: exit code" "$(cat "$work/missing.rc")" 1
grep -q 'cannot start no-such-program.exe' "$work/missing.err" || fail "missing program not reported"

[ "$failures" -eq 0 ] && echo "debugrun: all checks passed"
exit $((failures > 0))
