#!/usr/bin/env bash
# What the open editor costs: time from createEditor() to its placeholder and to the first curves on
# screen, then CPU and memory of every process of the idle editor (and, with --playing, while audio
# runs). Each build folder given is measured in turn on one private X server, so figures of two
# builds (say, before and after a change) come from one run on one machine.
#
# Usage: bench/editor-cost.sh [--openings N] [--idle-seconds S] [--playing] [--xft-dpi D]
#                             [--first-picture PNG] [BUILD_DIR ...]
#   BUILD_DIR        a build folder with bench/qvn_editor_cost built (default: build)
#   --xft-dpi        the screen's font resolution ("Xft.dpi"), e.g. 192 for a 200 % desktop
#   --first-picture  where to save the editor's first painted picture (of the last build given)
# Environment variables reach the helper and WebKit's processes, so WebKit's own switches can be
# compared too, e.g. JSC_useJIT=0 bench/editor-cost.sh.
set -euo pipefail

tool_args=()
builds=()
while [ $# -gt 0 ]; do
  case $1 in
    --openings|--idle-seconds|--xft-dpi|--first-picture) tool_args+=("$1" "$2"); shift 2 ;;
    --playing) tool_args+=("$1"); shift ;;
    *) builds+=("$1"); shift ;;
  esac
done
[ ${#builds[@]} -gt 0 ] || builds=(build)

for b in "${builds[@]}"; do
  [ -x "$b/bench/qvn_editor_cost" ] || { echo "no $b/bench/qvn_editor_cost: build the target qvn_editor_cost" >&2; exit 1; }
done
command -v Xvfb >/dev/null || { echo "Xvfb is missing (Debian package xvfb)" >&2; exit 1; }

work=$(mktemp -d)
xvfb=
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number to fd 3 once it accepts connections.
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
deadline=$((SECONDS + 60))
until [ -s "$work/display" ]; do
  kill -0 "$xvfb" 2>/dev/null || { cat "$work/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
  [ $SECONDS -lt $deadline ] || { echo "Xvfb did not report its display within 60 s" >&2; exit 1; }
  sleep 0.1
done
export DISPLAY=:$(head -n1 "$work/display")
unset WAYLAND_DISPLAY

echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), WebKitGTK $(pkg-config --modversion webkit2gtk-4.1 2>/dev/null || echo '?')"
for b in "${builds[@]}"; do
  echo
  echo "== $b ($(git -C "$b" rev-parse --short HEAD 2>/dev/null || echo 'no git'))"
  "$b/bench/qvn_editor_cost" "${tool_args[@]}"
done
