#!/usr/bin/env bash
# addroot under Wine:
#   addroot_test.sh <wine-run.sh> <addroot.exe> <work folder>
# A throwaway CA, made here, goes into the machine's ROOT store; other processes must
# then find it there, also after the Wine server has written its registry and
# restarted. The current user's ROOT store and the machine's Disallowed store are
# each changed on their own. All of it happens in a copy of the build tree's
# Wine prefix, which goes at the end.
set -uo pipefail
wine_run=$1 addroot=$2 work=$(realpath -m "$3")
session=$(dirname "$0")/wine-session.sh
rm -rf "$work"
mkdir -p "$work"
# This test waits for its Wine server to end, which a session held for other
# tests never does: it runs in a lane's prefix without a held session (ctest
# runs it so), or else in a copy of the build tree's prefix.
prefix=${KIVRUN_WINEPREFIX:-}
if [ -z "${KIVRUN_LANE:-}" ] || [ -z "$prefix" ]; then
  base=$prefix
  if [ -z "$base" ]; then
    dir=$(cd "$(dirname "$addroot")" && pwd)
    while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
    base=$dir/wineprefix
  fi
  "$(dirname "$0")/wine-prefix.sh" "$base"
  prefix=$work/wineprefix
  cp -a "$base" "$prefix"
  rm -f "$prefix/.kivrun-session"
  export KIVRUN_WINEPREFIX=$prefix
fi
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" \
  -days 2 -subj "/CN=addroot test CA $$" -addext basicConstraints=critical,CA:TRUE 2>/dev/null
openssl x509 -in "$work/ca.pem" -outform DER -out "$work/ca.der"
head -c 300 /dev/urandom >"$work/garbage.der"
win() { echo "Z:$(echo "$1" | tr / '\\')"; }
der=$(win "$work/ca.der")
pem=$(win "$work/ca.pem")

# addroot_is <expected exit code> <arguments...>: runs addroot, keeps its message
addroot_is() {
  local want=$1
  shift
  "$wine_run" "$addroot" "$@" >"$work/out" 2>&1
  local got=$?
  [ "$got" -eq "$want" ] || fail "addroot $*: exit code $got, expected $want: $(cat "$work/out")"
}
cleanup() {
  "$session" stop "$prefix" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

addroot_is 1 --check "$der"
addroot_is 0 "$der"
grep -q "added addroot test CA $$" "$work/out" || fail "no confirmation: $(cat "$work/out")"
addroot_is 0 --check "$der"
addroot_is 0 --check "$pem"
addroot_is 0 "$pem"  # adding again replaces, leaving one copy (see the removal below)

# The Wine server keeps the registry in memory and writes it when it ends; the
# certificate must survive that, as it must survive a reboot on Windows.
WINEPREFIX=$prefix timeout 60 /usr/lib/wine/wineserver -w || fail "the Wine server did not stop"
addroot_is 0 --check "$der"

addroot_is 0 --remove "$der"
grep -q "removed 1 " "$work/out" || fail "expected one copy to remove: $(cat "$work/out")"
addroot_is 1 --check "$der"

# Each of the other stores alone: the machine's ROOT store stays without it.
for store in --user --disallowed; do
  addroot_is 0 $store "$pem"
  addroot_is 0 --check $store "$der"
  addroot_is 1 --check "$der"
  addroot_is 0 --remove $store "$der"
  grep -q "removed 1 " "$work/out" || fail "expected one copy to remove from $store: $(cat "$work/out")"
  addroot_is 1 --check $store "$der"
done

addroot_is 3 "$(win "$work/garbage.der")"
addroot_is 3 "$(win "$work/missing.der")"
addroot_is 2
addroot_is 2 --bogus "$der"
addroot_is 2 --user --remove "$der"
addroot_is 2 --user --disallowed "$der"

[ "$failures" -eq 0 ] && echo "addroot: all checks passed"
exit $((failures > 0))
