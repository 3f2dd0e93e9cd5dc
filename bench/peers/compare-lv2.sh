#!/usr/bin/env bash
# QVN-1 against peers, all as LV2 plug-ins in one run of the project's lilv host (qvn-lv2host),
# one after another over the same 60 s of 48 kHz noise (stereo unless asked) in blocks of 512
# unless asked:
#   - QVN-1 at +20 phon, minimum phase and linear phase ("mode" = 1);
#   - LSP Loudness Compensator at its defaults (FFT, 4096 points);
#   - LSP Parametric Equalizer x16 with 14 bells at QVN-1's +20 phon frequencies, gains and Q (read
#     from the sources), the same filtering work as QVN-1's minimum-phase mode.
# Prints plug-in, CPU seconds for the 60 s of audio (all threads of the process) and % of one core;
# each plug-in runs over the signal 5 times (one instance) and its fastest run counts.
# With --channels=1 the peers are LSP's mono plug-ins and QVN-1's are QVN-1 Mono's, plus one more
# run of the stereo QVN-1 with the mono signal on both inputs, as a host feeds a stereo-only plug-in
# on a mono track.
#
# usage: bench/peers/compare-lv2.sh [BUILD_DIR] [-v] [--repeat=N] [--block=N] [--channels=1|2]
#   BUILD_DIR defaults to ./build; it needs the targets qvn-lv2host, QVN1_LV2 and QVN1Mono_LV2 built:
#   cmake --build BUILD_DIR --target qvn-lv2host QVN1_LV2 QVN1Mono_LV2
# Needs lsp-plugins-lv2 (scripts/install-deps installs it).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build
verbose=0
repeat=5
block=512
channels=2
for a in "$@"; do
  case "$a" in
    -v) verbose=1 ;;
    --repeat=*) repeat=${a#--repeat=} ;;
    --block=*) block=${a#--block=} ;;
    --channels=*) channels=${a#--channels=} ;;
    *) build=$a ;;
  esac
done
case "$channels" in
  1) layout=mono ;;
  2) layout=stereo ;;
  *) echo "--channels must be 1 or 2" >&2; exit 1 ;;
esac

host=$build/tools/lv2host/qvn-lv2host
bundles=$build/Source/QVN1_artefacts/Release/LV2
for f in "$host" "$bundles/QVN-1.lv2/manifest.ttl" "$bundles/QVN-1-Mono.lv2/manifest.ttl"; do
  [ -e "$f" ] || { echo "missing $f; build it first: cmake --build $build --target qvn-lv2host QVN1_LV2 QVN1Mono_LV2" >&2; exit 1; }
done

qvn=https://qvn-audio.github.io/plugins/qvn-1
qvn_name=QVN-1
stereo_qvn_on_mono=()
if [ "$channels" -eq 1 ]; then
  stereo_qvn_on_mono=(--uri "$qvn" --label "QVN-1 on 2 ports, min. phase (+20 phon)" --set phon=20 --set mode=0)
  qvn=https://qvn-audio.github.io/plugins/qvn-1-mono
  qvn_name="QVN-1 Mono"
fi
loudcomp=http://lsp-plug.in/plugins/lv2/loud_comp_$layout
eq=http://lsp-plug.in/plugins/lv2/para_equalizer_x16_$layout
installed=$("$host" --list-plugins)
for uri in "$loudcomp" "$eq"; do
  grep -qx "$uri" <<< "$installed" || { echo "LV2 plug-in $uri not found (apt-get install lsp-plugins-lv2)" >&2; exit 1; }
done

. "$root/bench/peers/lsp-bells.sh"

out=$("$host" --bundle "$bundles/QVN-1.lv2" --bundle "$bundles/QVN-1-Mono.lv2" --rate 48000 --block "$block" --seconds 60 --channels "$channels" --signal noise --level -20 --time --repeat "$repeat" \
  --uri "$qvn" --label "$qvn_name minimum phase (+20 phon)" --set phon=20 --set mode=0 \
  --uri "$qvn" --label "$qvn_name linear phase (+20 phon)" --set phon=20 --set mode=1 \
  "${stereo_qvn_on_mono[@]}" \
  --uri "$loudcomp" --label "LSP Loudness Compensator (FFT 4096)" \
  --uri "$eq" --label "LSP Para EQ x16, 14 bells" "${eq_args[@]}")

if [ "$verbose" -eq 1 ]; then
  echo "$out"
else
  echo "$out" | sed -n '/^plugin /,$p'
fi
