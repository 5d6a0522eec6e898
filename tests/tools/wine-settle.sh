#!/usr/bin/env bash
# Waits until the Wine session that a test program would join has ended, when
# one is ending:  wine-settle.sh <program in a build tree> [seconds]
#
# When the last program of a session ends, Wine shuts the session's desktop
# (explorer.exe) down. A program started during that shutdown joins the
# ending session, and its CreateWindowEx can fail: the desktop it was given
# is going away. A test whose program must show a window runs this first, so
# that the program starts a fresh session. A session that still has programs
# is not ending: after [seconds] (default 30) this gives up waiting, quietly.
# Nor is one held by wine-session.sh: this returns at once.
set -euo pipefail
exe=$1
seconds=${2:-30}
dir=$(cd "$(dirname "$exe")" && pwd)
while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
[ -f "$dir/CMakeCache.txt" ] || { echo "wine-settle: no build tree above $exe" >&2; exit 2; }
export WINEPREFIX="${KIVRUN_WINEPREFIX:-$dir/wineprefix}"
pid=$(cat "$WINEPREFIX/.kivrun-session" 2>/dev/null || true)
[ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && exit 0
# -w returns once the prefix's wineserver has exited (at once when none runs).
timeout "$seconds" /usr/lib/wine/wineserver -w || true
