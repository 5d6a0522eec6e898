# Sourced by test.sh and demo.sh: makes sure DISPLAY names an X display,
# starting a private Xvfb when there is none, and ends Wine and that Xvfb
# when the calling script exits.
xvfb_pid=
if [ -z "${DISPLAY:-}" ]; then
  dfile=$(mktemp)
  Xvfb -displayfd 4 -screen 0 1280x1024x24 -nolisten tcp 4>"$dfile" >/dev/null 2>&1 &
  xvfb_pid=$!
  # Xvfb writes its display number once it accepts clients; on a loaded
  # machine that can take a while.
  for _ in $(seq 300); do [ -s "$dfile" ] && break; kill -0 "$xvfb_pid" 2>/dev/null || break; sleep 0.1; done
  if [ ! -s "$dfile" ]; then
    rm -f "$dfile"
    kill "$xvfb_pid" 2>/dev/null
    echo "!! Xvfb did not start: no X display for the Windows tests" >&2
    exit 1
  fi
  export DISPLAY=":$(cat "$dfile")"
  rm -f "$dfile"
fi
display_cleanup() {
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap display_cleanup EXIT
