#!/usr/bin/env bash
# What a plug-in's editor costs while audio plays, QVN-1's (of one or more builds) beside LSP's
# Loudness Compensator's, all in Debian's jalv on JACK's dummy driver (48 kHz, blocks of 512), with
# the build's pink noise at -20 dBFS RMS playing into them (qvn-jack-play), so that the meters move.
# For each plug-in, one after another and alternately for each round: jalv without an editor (the
# audio's and the host's own share), then jalv.gtk3 with the editor open; CPU in % of one core of
# every process of the host (the editor's helper and WebKit's processes included) over SECONDS, and
# their memory. The editor's cost is the difference. Run by bench/editor-cost.sh --peer, on its X
# display.
#
# usage: bench/peers/ui-while-playing.sh SECONDS ROUNDS PLAYER NOISE_FILE LABEL=LV2_FOLDER...
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=$1
rounds=$2
player=$3
noise=$4
shift 4
builds=("$@")
for f in "$player" "$noise" /usr/lib/lv2/lsp-plugins.lv2/manifest.ttl; do
  [ -e "$f" ] || { echo "missing $f (build qvn-jack-play and qvn-demo-wav; apt-get install lsp-plugins-lv2)" >&2; exit 1; }
done
for b in "${builds[@]}"; do
  [ -e "${b#*=}/QVN-1.lv2/manifest.ttl" ] || { echo "no QVN-1.lv2 in ${b#*=} (build QVN1_LV2)" >&2; exit 1; }
done
for tool in jalv jalv.gtk3 jackd jack_wait jack_lsp jack_connect xdotool; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/install-deps)" >&2; exit 1; }
done
. "$root/tests/support/jack-dummy.sh"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  sleep 1
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

start_jack_dummy "qvnui$$" 512 "$work/jackd.log" || exit 1
pids+=("$jack_pid")
"$player" "$noise" -20 >"$work/player.log" 2>&1 &
pids+=($!)
wait_until 30 eval 'jack_lsp 2>/dev/null | grep -q "^qvn-play:out_2$"' || { cat "$work/player.log"; exit 1; }

# A process and all its descendants.
tree() {
  echo "$1"
  local child
  for child in $(pgrep -P "$1"); do tree "$child"; done
}
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
memory() { # RSS, PSS and private MB
  awk '/^Rss:/ { r = $2 } /^Pss:/ { p = $2 } /^Private_(Clean|Dirty):/ { o += $2 }
       END { printf "%9.1f %9.1f %12.1f", r / 1024, p / 1024, o / 1024 }' "/proc/$1/smaps_rollup" 2>/dev/null
}

# measure LABEL HOST LV2_PATH URI: runs HOST (jalv or jalv.gtk3) with the plug-in, plays the noise
# into it, and prints CPU and memory of its processes.
measure() {
  local label=$1 host=$2 path=$3 uri=$4 client="qvnui-$RANDOM"
  local options=(-n "$client")
  [ "$host" = jalv ] && options+=(-i) # no console: it reads no commands
  LV2_PATH=$path "$host" "${options[@]}" "$uri" >"$work/jalv.log" 2>&1 &
  local jalv=$!
  pids+=("$jalv")
  wait_until 60 eval 'jack_lsp 2>/dev/null | grep -q "^$client:" || process_gone $jalv' || { cat "$work/jalv.log"; exit 1; }
  local inputs
  inputs=$(jack_lsp -p -t 2>/dev/null | awk -v c="$client:" 'index($0, c) == 1 { port = $0; next }
                                                           /properties:.*input/ { input = port } /audio/ && input == port { print port }')
  set -- $inputs
  [ $# -ge 2 ] || { echo "$label: no audio inputs on the JACK server"; cat "$work/jalv.log"; exit 1; }
  jack_connect qvn-play:out_1 "$1"
  jack_connect qvn-play:out_2 "$2"
  if [ "$host" = jalv.gtk3 ]; then
    wait_until 60 eval 'xdotool search --onlyvisible --pid $jalv >/dev/null 2>&1' || { echo "no window of $label"; exit 1; }
    sleep 5 # the editor opens (QVN-1: its helper and page)
  else
    sleep 3
  fi

  local -A before
  local p
  local processes
  processes=$(tree "$jalv")
  for p in $processes; do before[$p]=$(ticks "$p"); done
  local start=$SECONDS
  sleep "$seconds"
  local elapsed=$((SECONDS - start)) hz total=0
  hz=$(getconf CLK_TCK)
  printf '%s\n  %-24s %8s %9s %9s %12s\n' "$label" process "CPU %" "RSS MB" "PSS MB" "private MB"
  for p in $processes; do
    local cpu
    cpu=$(awk -v a="${before[$p]}" -v b="$(ticks "$p")" -v s="$elapsed" -v hz="$hz" 'BEGIN { printf "%.2f", 100 * (b - a) / hz / s }')
    total=$(awk -v t="$total" -v c="$cpu" 'BEGIN { print t + c }')
    printf '  %-24s %8s %s\n' "$(cat "/proc/$p/comm" 2>/dev/null)" "$cpu" "$(memory "$p")"
  done
  printf '  %-24s %8.2f\n' total "$total"
  echo "$label|$total" >> "$work/totals"
  kill -INT "$jalv"
  wait_until 30 process_gone "$jalv" || kill -9 "$jalv"
  wait_until 30 eval '! jack_lsp 2>/dev/null | grep -q "^$client:"' || true
}

qvn=https://qvn-audio.github.io/plugins/qvn-1
lsp=http://lsp-plug.in/plugins/lv2/loud_comp_stereo
plugins=()
for b in "${builds[@]}"; do plugins+=("QVN-1 (${b%%=*})|${b#*=}|$qvn"); done
plugins+=("LSP Loudness Compensator|/usr/lib/lv2|$lsp")
echo "Pink noise at -20 dBFS RMS through each plug-in in jalv, $seconds s each, $rounds round(s):"
for round in $(seq 1 "$rounds"); do
  echo
  echo "== round $round"
  for plugin in "${plugins[@]}"; do
    IFS='|' read -r name path uri <<< "$plugin"
    measure "$name in jalv, no editor" jalv "$path" "$uri"
    measure "$name in jalv.gtk3, editor open" jalv.gtk3 "$path" "$uri"
  done
done

# The editor's share: the host with its editor open minus the host without, averaged over the rounds.
echo
echo "The editor's cost while playing (editor open minus no editor, mean of $rounds round(s), % of one core):"
for plugin in "${plugins[@]}"; do
  name=${plugin%%|*}
  awk -F'|' -v name="$name" '$1 == name " in jalv.gtk3, editor open" { open += $2; n++ } $1 == name " in jalv, no editor" { bare += $2; m++ }
    END { printf "  %-32s %6.2f   (with editor %.2f, without %.2f)\n", name, open / n - bare / m, open / n, bare / m }' "$work/totals"
done
