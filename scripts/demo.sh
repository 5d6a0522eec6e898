#!/usr/bin/env bash
# The main job: installs the sample product and Kivrun.exe in a fresh folder and
# runs Kivrun.exe under Wine, then shows what the product was started with.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh"

echo "== building the Windows programs"
cmake --preset win64 >/dev/null
cmake --build --preset win64 --target KivrunLocal quarvo_1_0 -j"$(nproc)" | grep -v '^\[' || true

export WINEPREFIX="$root/build/win64/wineprefix"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$root/tests/tools/wine-prefix.sh" "$WINEPREFIX"

demo="$root/build/demo"
rm -rf "$demo"
mkdir -p "$demo/Quarvo"
cp build/win64/e2e/Kivrun.exe build/win64/fixtures/quarvo_1_0/Quarvo.exe "$demo/Quarvo/"
echo "== product folder: $demo/Quarvo"
echo "== running: Kivrun.exe /onbg -mode:fast"
/usr/lib/wine/wine64 "$demo/Quarvo/Kivrun.exe" /onbg -mode:fast
for _ in $(seq 100); do [ -s "$demo/Quarvo/Quarvo.starts.txt" ] && break; sleep 0.1; done
/usr/lib/wine/wineserver -w || true
echo "== files beside the product:"
ls -l "$demo/Quarvo"
echo "== the product was started with:"
cat "$demo/Quarvo/Quarvo.starts.txt"
