#!/usr/bin/env bash
# Resident memory of QVN-1 against LSP's Loudness Compensator, all as stereo LV2 plug-ins in the
# project's lilv host (lv2-memory), no editor: per instance (the growth of the process with ten
# instances, divided by ten) for QVN-1 in minimum and linear phase and for LSP, at 48 and 192 kHz;
# then fifty linear-phase QVN-1 against fifty LSP compensators at 48 kHz. Each figure comes from a
# process of its own; the median of three counts.
#
# usage: bench/peers/memory-lv2.sh [BUILD_DIR] [--compare=OTHER_BUILD_DIR]
#   BUILD_DIR (default ./build) needs the targets lv2-memory and QVN1_LV2 built; --compare also runs
#   the QVN-1 bundle of another build (say, before a change) in the same run.
#   Needs lsp-plugins-lv2 (scripts/install-deps installs it).
set -euo pipefail
unset DISPLAY   # no editor: the plug-ins need no display

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build
builds=()
for a in "$@"; do
  case "$a" in
    --compare=*) builds+=("${a#--compare=}") ;;
    *) build=$a ;;
  esac
done
builds=("$build" "${builds[@]}")
tool=$build/bench/lv2-memory
lsp=http://lsp-plug.in/plugins/lv2/loud_comp_stereo
qvn=https://qvn-audio.github.io/plugins/qvn-1
bundleOf() { echo "$1/Source/QVN1_artefacts/Release/LV2/QVN-1.lv2"; }
for f in "$tool" $(for b in "${builds[@]}"; do echo "$(bundleOf "$b")/manifest.ttl"; done); do
  [ -e "$f" ] || { echo "missing $f; build it: cmake --build BUILD_DIR --target lv2-memory QVN1_LV2" >&2; exit 1; }
done

# MB the process grew by with N instances: the median of three.
grow() { # bundle N rate uri [--set ...]
  local bundle=$1 n=$2 rate=$3 uri=$4; shift 4
  for _ in 1 2 3; do "$tool" --bundle "$bundle" --uri "$uri" --rate "$rate" --instances "$n" "$@" | cut -d' ' -f1; done | sort -g | sed -n 2p
}
perInstance() { # label bundle uri [--set ...]
  local label=$1 bundle=$2 uri=$3; shift 3
  printf '%-52s %8.2f %8.2f\n' "$label" "$(echo "$(grow "$bundle" 10 48000 "$uri" "$@") / 10" | bc -l)" \
    "$(echo "$(grow "$bundle" 10 192000 "$uri" "$@") / 10" | bc -l)"
}

echo "MB of resident memory per stereo instance, no editor (growth with 10 instances / 10)"
printf '%-52s %8s %8s\n' plug-in "48 kHz" "192 kHz"
lspMB=$(grow "$(bundleOf "$build")" 50 48000 "$lsp")
perInstance "LSP Loudness Compensator" "$(bundleOf "$build")" "$lsp"
for b in "${builds[@]}"; do
  perInstance "QVN-1 minimum phase ($b)" "$(bundleOf "$b")" "$qvn" --set mode=0
  perInstance "QVN-1 linear phase ($b)" "$(bundleOf "$b")" "$qvn" --set mode=1
done
echo
echo "Fifty instances at 48 kHz, MB the process grew by"
printf '%-52s %8.1f\n' "LSP Loudness Compensator" "$lspMB"
for b in "${builds[@]}"; do
  q=$(grow "$(bundleOf "$b")" 50 48000 "$qvn" --set mode=1)
  printf '%-52s %8.1f   %.2fx LSP\n' "QVN-1 linear phase ($b)" "$q" "$(echo "$q / $lspMB" | bc -l)"
done
