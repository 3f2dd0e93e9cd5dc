#!/usr/bin/env bash
# What the open editor costs: time from createEditor() to its placeholder and to the first curves on
# screen, then CPU and memory of every process of the idle editor (and, with --playing, while pink
# noise at -20 dBFS RMS plays, with the editor's window shown and then unmapped as a host closing
# it). All builds are measured on one private X server, alternately for each round, so that figures
# of two builds (say, before and after a change) come from one run under one load. With --peer, the
# same run then compares QVN-1's editor (each build's LV2) with LSP's Loudness Compensator's in jalv
# while the noise plays (bench/peers/ui-while-playing.sh).
#
# Usage: bench/editor-cost.sh [--base REV] [--rounds N] [--openings N] [--idle-seconds S] [--playing]
#                             [--peer] [--xft-dpi D] [--first-picture PNG] [BUILD_DIR ...]
#   BUILD_DIR        a build folder with bench/qvn_editor_cost built (default: build)
#   --base REV       measure the editor of an earlier commit too, first in each round: its tree is
#                    exported to <first BUILD_DIR>/editor-base (not a checkout) with this checkout's
#                    benchmark files, and built there
#   --rounds         how many times each build is measured, alternately (1)
#   --xft-dpi        the screen's font resolution ("Xft.dpi"), e.g. 192 for a 200 % desktop
#   --first-picture  where to save the editor's first painted picture (of the last build measured)
# Environment variables reach the helper and WebKit's processes, so WebKit's own switches can be
# compared too, e.g. JSC_useJIT=1 bench/editor-cost.sh.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
tool_args=()
builds=()
base=
rounds=1
peer=0
idle_seconds=20
while [ $# -gt 0 ]; do
  case $1 in
    --idle-seconds) idle_seconds=$2; tool_args+=("$1" "$2"); shift 2 ;;
    --openings|--xft-dpi|--first-picture) tool_args+=("$1" "$2"); shift 2 ;;
    --playing) tool_args+=("$1"); shift ;;
    --peer) peer=1; shift ;;
    --base) base=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) builds+=("$1"); shift ;;
  esac
done
[ ${#builds[@]} -gt 0 ] || builds=(build)

for b in "${builds[@]}"; do
  [ -x "$b/bench/qvn_editor_cost" ] || { echo "no $b/bench/qvn_editor_cost: build the target qvn_editor_cost" >&2; exit 1; }
done
# The pink noise the build makes (tools/qvn-render), played at -20 dBFS RMS.
noise=$(cd "${builds[0]}" && pwd)/tools/qvn-render/qvn-demo.wav
if [[ " ${tool_args[*]} " == *" --playing "* ]]; then
  [ -f "$noise" ] || { echo "no $noise: build the target qvn-demo-wav" >&2; exit 1; }
  tool_args+=(--noise "$noise")
fi
command -v Xvfb >/dev/null || { echo "Xvfb is missing (Debian package xvfb)" >&2; exit 1; }

labels=()
for b in "${builds[@]}"; do labels+=("$b ($(git -C "$root" rev-parse --short HEAD))"); done

if [ -n "$base" ]; then
  # The earlier product with this checkout's benchmark: the tool, its headers and its build rules.
  work=$(cd "${builds[0]}" && pwd)/editor-base
  rm -rf "$work/src"
  mkdir -p "$work/src"
  # The commit as it is now: a name such as HEAD~1 may move while the build runs.
  base_commit=$(git -C "$root" rev-parse --short "$base^{commit}") || exit 1
  git -C "$root" archive "$base_commit" | tar -x -C "$work/src"
  for f in bench/EditorCost.cpp bench/EditorCost.cmake bench/Recording.h bench/peers/JackPlayer.cpp cmake/WebAssets.cmake tests/support/PrivateXServer.h \
           tests/support/PrivateXServer.cpp tests/weblayer/HostWindow.h tests/weblayer/MessageLoop.h tests/support/TonePlayer.h; do
    mkdir -p "$work/src/$(dirname "$f")"
    cp "$root/$f" "$work/src/$f"
  done
  grep -q 'EditorCost.cmake' "$work/src/bench/CMakeLists.txt" || echo 'include(EditorCost.cmake)' >> "$work/src/bench/CMakeLists.txt"
  # The page's npm packages as this checkout has them (same lock file or not, they are only copied).
  cp -a "$root/node_modules" "$work/src/" && touch "$work/src/node_modules/.package-lock.json"
  cmake -S "$work/src" -B "$work/obj" -DCMAKE_BUILD_TYPE=Release -DQVN_BUILD_TESTS=OFF > /dev/null
  cmake --build "$work/obj" -j"$(( $(nproc) < 4 ? $(nproc) : 4 ))" --target qvn_editor_cost $([ "$peer" -eq 1 ] && echo QVN1_LV2) > /dev/null
  builds=("$work/obj" "${builds[@]}")
  labels=("$base ($base_commit)" "${labels[@]}")
fi

work_x=$(mktemp -d)
xvfb=
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work_x"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number to fd 3 once it accepts connections.
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp -noreset 3>"$work_x/display" 2>"$work_x/xvfb.log" &
xvfb=$!
deadline=$((SECONDS + 60))
until [ -s "$work_x/display" ]; do
  kill -0 "$xvfb" 2>/dev/null || { cat "$work_x/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
  [ $SECONDS -lt $deadline ] || { echo "Xvfb did not report its display within 60 s" >&2; exit 1; }
  sleep 0.1
done
export DISPLAY=:$(head -n1 "$work_x/display")
unset WAYLAND_DISPLAY

echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), WebKitGTK $(pkg-config --modversion webkit2gtk-4.1 2>/dev/null || echo '?')"
for round in $(seq 1 "$rounds"); do
  for i in "${!builds[@]}"; do
    echo
    echo "== ${labels[$i]}, round $round"
    "${builds[$i]}/bench/qvn_editor_cost" "${tool_args[@]}"
  done
done

if [ "$peer" -eq 1 ]; then
  echo
  lv2s=()
  for i in "${!builds[@]}"; do lv2s+=("${labels[$i]}=$(cd "${builds[$i]}" && pwd)/Source/QVN1_artefacts/Release/LV2"); done
  "$root/bench/peers/ui-while-playing.sh" "$idle_seconds" "$rounds" "$(cd "${builds[$((${#builds[@]} - 1))]}" && pwd)/bench/qvn-jack-play" \
    "$noise" "${lv2s[@]}"
fi
