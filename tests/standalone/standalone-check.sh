#!/usr/bin/env bash
# The Standalone as a user starts it: under a private Xvfb, beside a JACK server on the dummy driver,
# with its settings asking for JACK. It must run as a client of that server (its ports appear), and on
# a desktop scaled by its font resolution (Xft.dpi 192, 200 %) its own window parts (title bar, the
# notice bar under it) must be drawn at that scale, not at 100 % around a page at 200 %.
#
# Usage: standalone-check.sh <the Standalone's executable> <scratch folder>
set -u

app=$1
work=$2
mkdir -p "$work"
. "$(dirname "$0")/../support/jack-dummy.sh"
. "$(dirname "$0")/../support/script-session.sh"
require_tools Xvfb xprop xwininfo jackd jack_wait jack_lsp

fail() { echo "FAIL: $*"; echo "--- log"; cat "$work/app.log" 2>/dev/null; exit 1; }

start_private_xvfb "$work" || fail "Xvfb did not start"

start_jack_dummy "qvnsa$$" 256 "$work/jackd.log" || fail "no JACK server"
pids+=("$jack_pid")

# A home of its own, whose settings ask for JACK (the framework's format: the device setup as XML).
export HOME=$work/home
rm -rf "$HOME"
mkdir -p "$HOME/.config"
cat > "$HOME/.config/QVN-1.settings" <<'SETTINGS'
<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="audioSetup">
    <DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system"/>
  </VALUE>
</PROPERTIES>
SETTINGS

# Sets window to the Standalone's window and tree to its windows, once the page is among them.
embedded() {
  window=$(xwininfo -root -tree | awk '/"QVN-1": \("QVN-1"/ { print $1; exit }')
  [ -n "$window" ] && tree=$(xwininfo -tree -id "$window") && grep -q '"qvn-webview-helper"' <<< "$tree"
}

# Runs the Standalone at a font resolution; sets `chrome` to the height of its own parts above the
# page (title bar and notice), in the screen's pixels.
run_at() {
  xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "Xft.dpi:	$1"
  "$app" >"$work/app.log" 2>&1 &
  app_pid=$!
  pids+=("$app_pid")
  wait_until 60 eval 'jack_lsp 2>/dev/null | grep -q "^QVN-1:out_1$" || process_gone $app_pid' || fail "no ports of QVN-1 on the JACK server at $1 dpi"
  process_gone "$app_pid" && fail "the Standalone ended at $1 dpi"
  echo "ok: at $1 dpi the Standalone runs on JACK: $(jack_lsp | grep '^QVN-1:' | tr '\n' ' ')"
  # Its window, and the page embedded in it (the helper's window exists on its own first).
  wait_until 60 embedded || fail "no page in the Standalone at $1 dpi"
  chrome=$(( $(awk '/"qvn-webview-helper"/ { split($NF, a, "+"); print a[3]; exit }' <<< "$tree")
             - $(xwininfo -id "$window" | awk '/Absolute upper-left Y/ { print $4 }') ))
  kill "$app_pid"
  wait_until 30 process_gone "$app_pid" || fail "the Standalone did not stop"
  wait_until 30 eval '! jack_lsp 2>/dev/null | grep -q "^QVN-1:"'
}

run_at 96
single=$chrome
run_at 192
double=$chrome
echo "the Standalone's parts above the page: $single px at 96 dpi, $double px at 192 dpi"
[ $((double * 10)) -ge $((single * 18)) ] || fail "its title bar and notice do not follow the desktop's 200 % ($single px -> $double px)"
echo "PASS"
