#!/usr/bin/env bash
# A real host: jalv's GTK 3 front end, on JACK's dummy driver under a private Xvfb with a window
# manager, opens the LV2's editor; the page must render inside it, values typed into it must reach the
# parameters, the page must fill jalv's window whatever size jalv keeps after the page asks for
# another, and killing the web-view helper must leave jalv running with the editor's notice painted
# instead of the page.
#
# Usage: jalv-editor-check.sh <folder holding the LV2 bundles> <scratch folder> [plug-in URI [Xft.dpi]]
#   the URI defaults to QVN-1's (stereo); the font resolution to 96 (a desktop at 100 %)
set -u

lv2_dir=$1
work=$2
uri=${3:-https://qvn-audio.github.io/plugins/qvn-1}
dpi=${4:-96}
mkdir -p "$work"
rm -f "$work"/display "$work"/*.xwd

. "$(dirname "$0")/../support/jack-dummy.sh"
. "$(dirname "$0")/../support/script-session.sh"
require_tools Xvfb openbox jackd jack_wait jalv.gtk3 xwd xwininfo /usr/bin/convert /usr/bin/compare xdotool

fail() { echo "FAIL: $*"; echo "--- jalv log"; cat "$work/jalv.log" 2>/dev/null; exit 1; }

start_private_xvfb "$work" || fail "Xvfb did not start"
# The desktop's font resolution, as xrdb sets it: WebKitGTK scales the page by it.
xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "Xft.dpi:	$dpi"
# Pixels of the screen for CSS pixels of the page.
px() { awk -v v="$1" -v d="$dpi" 'BEGIN { printf "%d", v * d / 96 + 0.5 }'; }

# A window manager gives jalv's window the keyboard focus as a desktop does: GTK then keeps it in the
# window's own focus widget and hands the keys to the plug-in's window itself.
openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)

start_jack_dummy "qvnweb$$" 256 "$work/jackd.log"
jack_ready=$?
pids+=("$jack_pid")
[ "$jack_ready" -eq 0 ] || fail "no JACK server"

LV2_PATH=$lv2_dir jalv.gtk3 -n qvn-check "$uri" >"$work/jalv.log" 2>&1 &
jalv=$!
pids+=($jalv)

# jalv's window, where the window manager put it: its id and the top left of its content.
wait_until 60 eval 'window=$(xdotool search --onlyvisible --name "^QVN-1" | head -n1); [ -n "$window" ] || process_gone $jalv' \
  && [ -n "$window" ] || fail "no window named QVN-1"
geometry() { # X, Y, W, H of jalv's window content
  local info
  info=$(xwininfo -id "$window")
  X=$(awk '/Absolute upper-left X/ { print $4 }' <<< "$info")
  Y=$(awk '/Absolute upper-left Y/ { print $4 }' <<< "$info")
  W=$(awk '/Width:/ { print $2 }' <<< "$info")
  H=$(awk '/Height:/ { print $2 }' <<< "$info")
}
geometry

# Share of the window in colours other than black, the editor's background (27,27,27) and GTK's
# default window grey: the page's own drawing. Fails if the screen could not be read (a window
# vanishing during the capture makes xwd fail), which is no measurement at all.
page_share() {
  xwd -root -silent -display "$DISPLAY" -out "$work/screen.xwd" 2>/dev/null &&
    /usr/bin/convert "xwd:$work/screen.xwd" -crop "${W}x$H+$X+$Y" +repage -fill black -opaque "rgb(27,27,27)" \
      -opaque "rgb(246,245,244)" -fill white +opaque black -colorspace gray -format "%[fx:mean]" info: 2>/dev/null
}

wait_for() { # <description> <awk condition on the share, e.g. "s > 0.05">
  local deadline=$((SECONDS + 120))
  while [ "$SECONDS" -lt "$deadline" ]; do
    kill -0 "$jalv" 2>/dev/null || fail "jalv exited while waiting for: $1"
    if share=$(page_share) && awk -v s="$share" "BEGIN { exit !($2) }"; then echo "ok: $1 (share $share)"; return 0; fi
    sleep 0.5
  done
  fail "timed out after 120 s waiting for: $1 (share $share)"
}

wait_for "the page renders in jalv" "s > 0.05"

# Typing a value: click the value under a knob, type, then Enter applies and Escape cancels. After the
# click the keyboard focus goes back to jalv's own focus window, as GTK keeps it when a window manager
# hands it to the window (WM_TAKE_FOCUS), and the pointer leaves: the keys reach the page only through
# the host, which forwards them to the plug-in's window. Read from the screen: the knob's value arc
# (the page's accent colour) and the value's text.
gtk_focus_window=$(xwininfo -children -id "$window" | awk '/ 1x1\+-1\+-1 / { print $1; exit }')
[ -n "$gtk_focus_window" ] || fail "jalv's window has no focus window of its own"
crop() { # <png> <x> <y> <w> <h>: that part of the editor in its own (CSS) pixels, from a fresh capture
  xwd -root -silent -display "$DISPLAY" -out "$work/screen.xwd" &&
    /usr/bin/convert "xwd:$work/screen.xwd" -crop "$(px "$4")x$(px "$5")+$((X + $(px "$2")))+$((Y + $(px "$3")))" +repage "$1"
}
accent() { /usr/bin/convert "$1" -fill white -fuzz 12% -opaque "rgb(92,200,180)" -fill black +opaque white \
             -format "%[fx:round(mean*w*h)]" info:; }
type_into() { # <knob's x in the editor> <keys...>
  xdotool mousemove $((X + $(px "$1"))) $((Y + $(px 349))) click 1
  sleep 0.5
  xdotool windowfocus "$gtk_focus_window" mousemove 1 1
  sleep 0.3
  shift
  xdotool key --delay 80 "$@"
  sleep 1
}
# The page has settled (its values shown) once two captures a moment apart are the same.
settled() {
  geometry
  local whole="${W}x$H+$X+$Y"
  xwd -root -silent -display "$DISPLAY" -out "$work/screen.xwd" && /usr/bin/convert "xwd:$work/screen.xwd" -crop "$whole" +repage "$work/settle-a.png" &&
    sleep 0.3 && geometry && [ "${W}x$H+$X+$Y" = "$whole" ] &&
    xwd -root -silent -display "$DISPLAY" -out "$work/screen.xwd" && /usr/bin/convert "xwd:$work/screen.xwd" -crop "$whole" +repage "$work/settle-b.png" &&
    [ "$(/usr/bin/compare -metric AE "$work/settle-a.png" "$work/settle-b.png" null: 2>&1)" = 0 ]
}
wait_until 30 settled || fail "the page did not settle"
# The input knob's ring (its arc is lit for any value but 0 dB), and the output knob's value.
crop "$work/output-before.png" 648 342 60 14
crop "$work/input-before.png" 581 271 60 60
[ "$(accent "$work/input-before.png")" -eq 0 ] || fail "the input knob shows a value before any was typed"
type_into 611 minus 1 2 Return
crop "$work/input-after.png" 581 271 60 60
lit=$(accent "$work/input-after.png")
[ "$lit" -gt "$(px 50)" ] || fail "-12 typed into the input knob's value did not reach it ($lit accent pixels on its ring)"
echo "ok: a typed value reaches the knob ($lit accent pixels on its ring)"
differs() { /usr/bin/compare -metric AE -fuzz 5% "$1" "$2" null: 2>&1; }
type_into 678 3
crop "$work/output-typing.png" 648 342 60 14
[ "$(differs "$work/output-before.png" "$work/output-typing.png")" != 0 ] || fail "what is typed into the output knob's value does not show"
xdotool key Escape
sleep 1
crop "$work/output-after.png" 648 342 60 14
changed=$(differs "$work/output-before.png" "$work/output-after.png")
[ "$changed" = 0 ] || fail "Escape did not leave the output knob's value as it was ($changed pixels differ)"
echo "ok: Escape cancels a typed value"

# Larger, smaller, larger, smaller with the page's size button (top right): jalv keeps its window as
# large as it once was, or not; either way the page must fill it. Its right and bottom edges are the
# page's own background (27,27,27, and its heading's 44,44,44 border) when it does; a margin of jalv's grey, the framework's XEmbed grey
# or black shows there when it does not (the editor sits at the top left, or centred).
margin() { # pixels of the window's last 3 columns and rows in another colour
  local edges=0 part
  for part in "3x$H+$((W - 3))+0" "${W}x3+0+$((H - 3))"; do
    edges=$((edges + $(/usr/bin/convert "$work/settle-b.png" -crop "$part" +repage -fill black -fuzz 2% -opaque "rgb(27,27,27)" -opaque "rgb(44,44,44)" \
                         -fill white +opaque black -format "%[fx:round(mean*w*h)]" info:)))
  done
  echo "$edges"
}
for step in 1 2 3 4; do
  geometry
  xdotool mousemove $((X + W - $(px 27))) $((Y + $(px 19))) click 1 mousemove 1 1
  sleep 1
  wait_until 30 settled || fail "the page did not settle after size change $step"
  pixels=$(margin)
  [ "$pixels" = 0 ] || { cp "$work/settle-b.png" "$work/margin-$step.png"; fail "after size change $step jalv's ${W}x$H window has $pixels pixels of margin (see $work/margin-$step.png)"; }
  echo "ok: size change $step leaves a ${W}x$H page, no margin"
done

helper=$(pgrep -P "$jalv" -x qvn-webview-hel)
[ -n "$helper" ] || fail "no qvn-webview-helper under jalv"
echo "helper $helper: $(grep VmRSS /proc/$helper/status)"
for p in $(pgrep -P "$helper"); do echo "  $(cat /proc/$p/comm): $(grep VmRSS /proc/$p/status)"; done

kill -9 "$helper"
wait_for "the notice replaces the page" "s < 0.02"
sleep 2
kill -0 "$jalv" 2>/dev/null || fail "jalv died after the helper was killed"
echo "ok: jalv survived the helper"

kill "$jalv"
wait_until 30 process_gone "$jalv" || fail "jalv did not stop within 30 s"
echo "PASS"
