#!/usr/bin/env bash
# Holds one Wine session open for a whole run of tests:
#
#   wine-session.sh start <prefix> <session_anchor.exe>
#                                     a persistent wineserver for the prefix
#   wine-session.sh stop <prefix>     ends it and every program of the prefix
#
# When the last program of a session ends, Wine shuts the session down
# (desktop, services) and the next program starts it again: a second or more
# for every test program, and a program started while the shutdown runs
# cannot create its window. A wineserver started persistent never shuts the
# session down, so it starts once and every program joins it. Its pid is kept
# in <prefix>/.kivrun-session, where wine-settle.sh sees that this session is
# not ending. KIVRUN_WINEPREFIX, when set, names the prefix instead, as it does
# for wine-run.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
action=${1:?start or stop}
prefix=$(realpath -m "${KIVRUN_WINEPREFIX:-${2:?prefix}}")
anchor=${3:-}
marker=$prefix/.kivrun-session
server=/usr/lib/wine/wineserver

# The running server of this prefix: the one whose environment names it.
server_pid() {
  local p
  for p in $(pgrep -x wineserver64 || true); do
    if tr '\0' '\n' 2>/dev/null <"/proc/$p/environ" | grep -qxF "WINEPREFIX=$prefix"; then
      echo "$p"
      return
    fi
  done
}

alive() { [ -f "$marker" ] && kill -0 "$(cat "$marker")" 2>/dev/null; }

# poll <tenths of a second> <command...>: true as soon as the command succeeds.
poll() {
  local n=$1
  shift
  until "$@"; do
    n=$((n - 1))
    [ $n -gt 0 ] || return 1
    sleep 0.1
  done
}

case $action in
start)
  [ -f "$anchor" ] || { echo "usage: wine-session.sh start <prefix> <session_anchor.exe>" >&2; exit 2; }
  "$here/wine-prefix.sh" "$prefix"
  alive && exit 0
  rm -f "$marker"
  # A server that runs already (the last programs of an earlier run) ends
  # within its few seconds of persistence; a second one would not start.
  WINEPREFIX=$prefix timeout 60 "$server" -w || true
  # Without --foreground the server returns once it serves, having left
  # behind no descriptor of ours (ctest reads a test's output to its end).
  if ! WINEPREFIX=$prefix "$server" --persistent </dev/null >/dev/null 2>&1; then
    echo "wine-session: the wineserver of $prefix did not start" >&2
    exit 1
  fi
  pid=$(server_pid)
  [ -n "$pid" ] || { echo "wine-session: no wineserver of $prefix runs" >&2; exit 1; }
  # The session's own processes (services, devices, the desktop) start with
  # the first program that needs them and inherit its standard handles: a
  # test's output pipe, which they would hold open for the whole session, and
  # whoever reads it would wait for them. Started here by the anchor, which
  # keeps the desktop from closing, they hold nothing.
  ready=$prefix/.kivrun-session-ready
  rm -f "$ready"
  WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" setsid /usr/lib/wine/wine64 "$anchor" \
    "Z:$(echo "$ready" | tr / '\\')" </dev/null >/dev/null 2>&1 &
  if ! poll 600 test -f "$ready"; then
    WINEPREFIX=$prefix "$server" -k9 2>/dev/null || true
    echo "wine-session: the session of $prefix did not come up" >&2
    exit 1
  fi
  echo "$pid" >"$marker"
  ;;
stop)
  pid=$(cat "$marker" 2>/dev/null || true)
  rm -f "$marker" "$prefix/.kivrun-session-ready"
  # An orderly end: the server ends every program of the session (a program
  # that waits without asking the server anything, as the anchor does, would
  # not notice a server killed outright) and saves the registry.
  WINEPREFIX=$prefix "$server" -k 2>/dev/null || true
  if [ -n "$pid" ] && ! poll 300 eval "! kill -0 $pid 2>/dev/null"; then
    echo "wine-session: the wineserver of $prefix did not end" >&2
    exit 1
  fi
  # Whatever Windows program of the session still runs goes too, by its own
  # pid: those of this prefix only (the caller, with the same WINEPREFIX in
  # its environment, is no Windows program).
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = /usr/lib/wine/wine64 ] || continue
    if tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qxF "WINEPREFIX=$prefix"; then
      kill -9 "${p#/proc/}" 2>/dev/null || true
    fi
  done
  ;;
*)
  echo "usage: wine-session.sh start|stop <prefix>" >&2
  exit 2
  ;;
esac
