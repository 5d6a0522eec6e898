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
# The demo runs the localhost build; the tree's release build goes unsigned.
# A failed build stops here: programs left from an earlier build would show
# something other than this source.
mkdir -p build
if ! cmake --preset win64 -DKIVRUN_UNSIGNED_RELEASES=ON >build/configure-demo.log 2>&1; then
  cat build/configure-demo.log
  echo "!! configuring the win64 build failed" >&2
  exit 1
fi
if ! cmake --build --preset win64 -j"$(nproc)" --target KivrunLocal quarvo_1_0 quarvo_2_0 render_state debugrun addroot \
  2>&1 | { grep -v '^\[' || true; }; then
  echo "!! building the Windows programs failed" >&2
  exit 1
fi

export WINEPREFIX="$root/build/win64/wineprefix"
"$root/tests/tools/wine-prefix.sh" "$WINEPREFIX"
. "$root/scripts/display.sh"
echo "== display $DISPLAY"

echo "== running the update"
python3 "$root/tests/e2e/update_e2e.py" --build "$root/build/win64" --demo "$root/build/demo/screenshots"
