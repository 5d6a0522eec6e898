#!/usr/bin/env bash
# The real update window under Wine on an X display, driven like a user
# would: xdotool moves and presses the pointer, ImageMagick's import takes
# screenshots of the screen.
#
#   window_wine_test.sh <scene_window_demo.exe> <screenshot folder>
#
# Checks: the window opens centred on the work area with the form's size; its
# opaque panel on screen is pixel for pixel the headless render of the same
# content (release notes in Chinese, no glyph missing); the action button's
# fill follows hover and press, and a click reports on release; a drag on the
# shadow margin moves the window, a press on a button does not; the close
# button ends the program. Screenshots stay in the folder for a person.
#
# Exits 77 (skipped) without DISPLAY. Every wait polls with a time-out; none
# is a fixed sleep.
set -euo pipefail

demo=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
wine_run=$here/../tools/wine-run.sh
xwindow=$here/../tools/xwindow.py

if [ -z "${DISPLAY:-}" ]; then
  echo "SKIPPED: no DISPLAY; the window needs an X display (e.g. Xvfb :93 -screen 0 1280x1024x24, DISPLAY=:93)"
  exit 77
fi
for tool in xdotool import convert compare python3; do
  command -v $tool >/dev/null || { echo "SKIPPED: $tool missing"; exit 77; }
done
mkdir -p "$out"
log=$out/window-events.log
rm -f "$log" "$out"/window*.png

fail() {
  echo "FAIL: $*"
  echo "--- events:"; cat "$log" 2>/dev/null || true
  exit 1
}

# A session that an earlier test left ending would refuse the demo its window.
"$here/../tools/wine-settle.sh" "$demo"
# Wine's Z: drive is the Unix root. The demo keeps the pid of this job: wine-run
# execs Wine, and Wine runs the program in the process it was started as.
"$wine_run" "$demo" --events --snapshot "Z:$out/window-render.png" >"$log" 2>&1 &
pid=$!
cleanup() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
trap cleanup EXIT

# poll <seconds> <command...>: true as soon as the command succeeds.
poll() {
  local until=$((SECONDS + $1))
  shift
  while ! "$@"; do
    [ $SECONDS -lt $until ] || return 1
    sleep 0.1
  done
}

# The demo's own visible window of the form's size, not a window of the same
# name that Wine is about to replace or another program shows (see xwindow.py).
found=$(python3 "$xwindow" find --name '^Form2$' --pid "$pid" --size 554x394 --timeout 60 2>&1) ||
  fail "the demo's window did not appear: $found"
read -r wid sx sy <<<"$found"
poll 20 grep -q '^shown ' "$log" || fail "the demo did not report its window"
read -r _ x y w h _ wl wt wr wb < <(grep '^shown ' "$log")
[ "$w" = 554 ] && [ "$h" = 394 ] || fail "window is ${w}x${h}, not 554x394"
[ "$x" = $((wl + (wr - wl - 554) / 2)) ] && [ "$y" = $((wt + (wb - wt - 394) / 2)) ] ||
  fail "window at $x,$y is not centred on the work area $wl,$wt-$wr,$wb"
[ "$sx $sy" = "$x $y" ] || fail "the window is at $x,$y for the program, at $sx,$sy on screen"
read -r _ _ m1 m2 m3 m4 < <(grep '^missing glyphs' "$log")
[ "$m1$m2$m3$m4" = 0000 ] || fail "glyphs missing (title, notes, status, caption): $m1 $m2 $m3 $m4"

shot() { import -window root "$out/screen.png"; }
# pixel <x> <y>: the screen's colour there, as RRGGBB.
pixel() { shot; convert "$out/screen.png" -format "%[hex:u.p{$1,$2}]" info: | cut -c1-6 | tr A-F a-f; }
pixel_is() { [ "$(pixel "$1" "$2")" = "$3" ]; }
geometry() { xdotool getwindowgeometry --shell "$wid" | awk -F= '/^X=|^Y=/ {printf "%s ", $2}'; }
window_at() { [ "$(geometry)" = "$1 $2 " ]; }

# The opaque panel on screen equals the headless render, pixel for pixel.
panel_matches() {
  shot
  convert "$out/screen.png" -crop 500x340+$((x + 27))+$((y + 27)) +repage "$out/panel-screen.png"
  convert "$out/window-render.png" -crop 500x340+27+27 +repage -alpha off "$out/panel-render.png"
  [ "$(compare -metric AE "$out/panel-screen.png" "$out/panel-render.png" null: 2>&1)" = 0 ]
}
poll 10 panel_matches ||
  fail "panel on screen differs from the render in $(compare -metric AE "$out/panel-screen.png" "$out/panel-render.png" null: 2>&1) pixels"
convert "$out/screen.png" -crop 554x394+"$x"+"$y" +repage "$out/window.png"
# The shadow margin is translucent: near the edge its alpha is so low that
# the X server (no compositor) shows its premultiplied colour as black.
[ "$(pixel $((x + 2)) $((y + 200)))" = 000000 ] || fail "shadow margin is not translucent"

# The action button: normal, hover, pressed, click on release.
bx=$((x + 235)) by=$((y + 334))
pixel_is $bx $by 106ce7 || fail "action button is not #106CE7 at rest"
xdotool mousemove $bx $by
poll 5 pixel_is $bx $by 2e89ff || fail "hover fill is $(pixel $bx $by), not 2E89FF"
convert "$out/screen.png" -crop 554x394+"$x"+"$y" +repage "$out/window-hover.png"
xdotool mousedown 1
poll 5 pixel_is $bx $by 30abf9 || fail "pressed fill is $(pixel $bx $by), not 30ABF9"
convert "$out/screen.png" -crop 554x394+"$x"+"$y" +repage "$out/window-pressed.png"
xdotool mouseup 1
poll 5 grep -q '^click cancelButton' "$log" || fail "no click after release over the action button"
poll 5 pixel_is $bx $by 2e89ff || fail "fill after release is $(pixel $bx $by), not 2E89FF"
xdotool mousemove $((x + 100)) $((y + 150))
poll 5 pixel_is $bx $by 106ce7 || fail "fill after leaving is $(pixel $bx $by), not 106CE7"

# The close button turns red under the pointer.
xdotool mousemove $((x + 497)) $((y + 29))
poll 5 pixel_is $((x + 497)) $((y + 29)) d23e3f || fail "close button hover is $(pixel $((x + 497)) $((y + 29)))"
xdotool mousemove $((x + 100)) $((y + 150))

# A drag on the shadow margin moves the window.
xdotool mousemove $((x + 5)) $((y + 5)) mousedown 1
for step in 20 40 60 80 100; do xdotool mousemove $((x + 5 + step)) $((y + 5 + step * 6 / 10)); done
xdotool mouseup 1
poll 5 window_at $((x + 100)) $((y + 60)) || fail "drag on the margin left the window at $(geometry)"
x=$((x + 100)) y=$((y + 60))

# A press on the action button does not; released off the button, no click.
clicks=$(grep -c '^click cancelButton' "$log")
xdotool mousemove $((x + 235)) $((y + 334)) mousedown 1
for step in 20 40 60; do xdotool mousemove $((x + 235 + step)) $((y + 334 - step)); done
xdotool mouseup 1
poll 2 pixel_is $((x + 235)) $((y + 334)) 106ce7 || fail "button not back to normal after a release off it"
window_at $x $y || fail "press on the action button moved the window to $(geometry)"
[ "$(grep -c '^click cancelButton' "$log")" = "$clicks" ] || fail "release off the button clicked"

# The close button ends the program.
xdotool mousemove $((x + 511)) $((y + 43)) click 1
poll 30 grep -q '^loop ended 0' "$log" || fail "the message loop did not end after the close button"
poll 10 bash -c "! kill -0 $pid 2>/dev/null" || fail "the program did not exit"
grep -q '^click CloseButton' "$log" || fail "close button click not reported"
echo "PASS: screenshots in $out"
