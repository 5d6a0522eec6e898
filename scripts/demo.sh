#!/usr/bin/env bash
# The main job: a full update under Wine. Builds the Windows programs, publishes
# a newer sample product to the local update service, installs the older product
# and Kivrun.exe in a fresh folder, runs Kivrun.exe (on this display, or on a
# virtual one) and reports what happened, with a screenshot of each stage.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh"

echo "== building the Windows programs"
cmake --preset win64 >/dev/null
cmake --build --preset win64 -j"$(nproc)" --target KivrunLocal quarvo_1_0 quarvo_2_0 render_state debugrun addroot \
  | grep -v '^\[' || true

export WINEPREFIX="$root/build/win64/wineprefix"
"$root/tests/tools/wine-prefix.sh" "$WINEPREFIX"
xvfb_pid=
if [ -z "${DISPLAY:-}" ]; then
  dfile=$(mktemp)
  Xvfb -displayfd 4 -screen 0 1280x1024x24 -nolisten tcp 4>"$dfile" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do [ -s "$dfile" ] && break; sleep 0.1; done
  export DISPLAY=":$(cat "$dfile")"
  rm -f "$dfile"
  echo "== no display: running on the virtual display $DISPLAY"
fi
cleanup() {
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

echo "== running the update"
python3 "$root/tests/e2e/update_e2e.py" --build "$root/build/win64" --demo "$root/build/demo/screenshots"
