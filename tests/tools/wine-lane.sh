#!/usr/bin/env bash
# Runs a command that needs the update service's fixed ports (1011/1012) in a
# lane of its own, so that several such commands can run at once:
#
#   wine-lane.sh <win64 build tree> <lane name> <command...>
#
# As root (when a network namespace can be made), the lane is:
#   - a private network namespace with its own loopback: the ports are free
#     there whatever runs beside it;
#   - a fresh overlay of the build tree's Wine prefix (a copy where no overlay
#     can be mounted) with its own wineserver, started in the namespace. Wine's server, not the program, creates every
#     socket of its programs, so a server shared with another lane would
#     connect them to that lane's service;
#   - its own X display (Xvfb) when the caller has one: two lanes' windows
#     would otherwise cover each other, and pixels and clicks go astray.
# The lane's wineserver persists until the command ends, so the session
# (desktop, services) starts once per lane, not once per program.
#
# Without root the ports are the machine's: lanes take turns through a lock,
# and the command runs in the build tree's prefix on the caller's display.
#
# The command sees KIVRUN_LANE=<lane name>; a driver started inside a lane
# does not ask for another.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
name=$2
shift 2

if [ -z "${KIVRUN_LANE_NAMESPACE:-}" ]; then
  if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
    exec env KIVRUN_LANE_NAMESPACE=1 unshare --net --mount "$0" "$build" "$name" "$@"
  fi
  exec 8>"${TMPDIR:-/tmp}/kivrun-service-ports.lock"
  flock 8
  export KIVRUN_LANE=$name
  exec "$@"
fi
unset KIVRUN_LANE_NAMESPACE
ip link set lo up

base=${KIVRUN_WINEPREFIX:-$build/wineprefix}
"$here/wine-prefix.sh" "$base"
lane=$build/lanes/$name
rm -rf "$lane"
mkdir -p "$lane/wineprefix" "$lane/changes" "$lane/overlay-work"
# The lane's prefix is the base prefix under an overlay that takes the lane's
# changes, mounted in the lane's own mount namespace: no copy to wait for, and
# the base stays as it was. Where no overlay can be mounted, a copy; Wine
# saves its registry files by rename, so a server running on the base prefix
# cannot hand the copy a half-written one.
if ! mount -t overlay overlay -o "lowerdir=$base,upperdir=$lane/changes,workdir=$lane/overlay-work" \
  "$lane/wineprefix" 2>/dev/null; then
  rmdir "$lane/wineprefix"
  cp -a "$base" "$lane/wineprefix"
fi
rm -f "$lane/wineprefix/.kivrun-session"
export WINEPREFIX=$lane/wineprefix KIVRUN_WINEPREFIX=$lane/wineprefix KIVRUN_LANE=$name

if [ -n "${DISPLAY:-}" ]; then
  unset DISPLAY
  . "$here/../../scripts/display.sh"
fi
# KIVRUN_LANE_SESSION=0: no held session, for a command that ends the
# server itself; its programs start and end sessions as they go.
held=${KIVRUN_LANE_SESSION:-1}
[ "$held" = 0 ] || "$here/wine-session.sh" start "$WINEPREFIX" "$build/tests/tools/session_anchor.exe"
set +e
"$@"
rc=$?
set -e
"$here/wine-session.sh" stop "$WINEPREFIX"
exit $rc
