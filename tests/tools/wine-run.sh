#!/usr/bin/env bash
# Runs a Windows test program under 64-bit Wine, in the Wine prefix of the build
# tree that holds the program (never the user's ~/.wine). Creates and
# initialises that prefix on first use.
set -euo pipefail
exe=$1
shift
dir=$(cd "$(dirname "$exe")" && pwd)
while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
[ -f "$dir/CMakeCache.txt" ] || { echo "wine-run: no build tree above $exe" >&2; exit 2; }
export WINEPREFIX="${KIVRUN_WINEPREFIX:-$dir/wineprefix}"
export WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installer prompts in a test prefix.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
wine=/usr/lib/wine/wine64
"$(dirname "$0")/wine-prefix.sh" "$WINEPREFIX"
exec "$wine" "$exe" "$@"
