#!/usr/bin/env bash
# Creates and initialises a Wine prefix once; concurrent callers wait for it.
set -euo pipefail
prefix=${1:?prefix}
[ -f "$prefix/.kivrun-ready" ] && exit 0
mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
if [ ! -f "$prefix/.kivrun-ready" ]; then
  WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
  WINEPREFIX="$prefix" /usr/lib/wine/wineserver -w
  touch "$prefix/.kivrun-ready"
fi
