#!/usr/bin/env bash
# A real host: jalv's GTK 3 front end, on JACK's dummy driver under a private Xvfb, opens the LV2's
# editor; the page must render inside it, and killing the web-view helper must leave jalv running
# with the editor's notice painted instead of the page.
#
# Usage: jalv-editor-check.sh <folder holding the LV2 bundles> <scratch folder> [plug-in URI]
#   the URI defaults to QVN-1's (stereo)
set -u

lv2_dir=$1
work=$2
uri=${3:-https://qvn-audio.github.io/plugins/qvn-1}
mkdir -p "$work"
rm -f "$work"/display "$work"/*.xwd

for tool in Xvfb jackd jack_wait jalv.gtk3 xwd /usr/bin/convert; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (see scripts/install-deps)"; exit 1; }
done
. "$(dirname "$0")/../support/jack-dummy.sh"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  sleep 1
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; echo "--- jalv log"; cat "$work/jalv.log" 2>/dev/null; exit 1; }

# A high, random display number: the plug-in framework falls back to :0 when DISPLAY is unset, so
# a private server there would be found by unrelated processes.
xvfb=
for _ in $(seq 1 20); do
  n=$(( (RANDOM % 900) + 100 ))
  [ -e /tmp/.X$n-lock ] || [ -e /tmp/.X11-unix/X$n ] && continue
  rm -f "$work/display"
  Xvfb ":$n" -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
  xvfb=$!
  wait_until 60 eval '[ -s "$work/display" ] || process_gone $xvfb'
  if [ -s "$work/display" ]; then pids+=("$xvfb"); break; fi
  kill "$xvfb" 2>/dev/null; xvfb=
done
[ -n "$xvfb" ] || fail "Xvfb did not start"
export DISPLAY=:$(head -n1 "$work/display")

start_jack_dummy "qvnweb$$" 256 "$work/jackd.log"
jack_ready=$?
pids+=("$jack_pid")
[ "$jack_ready" -eq 0 ] || fail "no JACK server"

LV2_PATH=$lv2_dir jalv.gtk3 -n qvn-check "$uri" >"$work/jalv.log" 2>&1 &
jalv=$!
pids+=($jalv)

# Share of the screen in colours other than the root window (black), the editor's background
# (27,27,27) and GTK's default window grey: the page's own drawing. Fails if the screen could not
# be read (a window vanishing during the capture makes xwd fail), which is no measurement at all.
page_share() {
  xwd -root -silent -display "$DISPLAY" -out "$work/screen.xwd" 2>/dev/null &&
    /usr/bin/convert "xwd:$work/screen.xwd" -fill black -opaque "rgb(27,27,27)" -opaque "rgb(246,245,244)" \
      -fill white +opaque black -colorspace gray -format "%[fx:mean]" info: 2>/dev/null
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
