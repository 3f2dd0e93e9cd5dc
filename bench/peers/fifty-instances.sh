#!/usr/bin/env bash
# A session with many instances: N (50 unless asked) stereo instances side by side in the
# project's lilv host (qvn-lv2host), every 512-sample block of 48 kHz noise through each, paced in
# real time (so that what the plug-ins' threads do between blocks counts), for SECONDS (20) each:
#   - QVN-1 at +20 phon, minimum phase, from this build ("after");
#   - the same from the build of an earlier commit, if one is given ("before");
#   - LSP Parametric Equalizer x16 with QVN-1's 14 bells at +20 phon.
# All in one run. Prints the CPU time of the whole process (all threads) in % of one core.
#
# usage: bench/peers/fifty-instances.sh [BUILD_DIR] [--before=BUILD_DIR] [--instances=N] [--seconds=S]
#   BUILD_DIR defaults to ./build and needs qvn-lv2host and QVN1_LV2 built; --before needs QVN1_LV2
#   built in the earlier commit's build directory (e.g. cmake -S <export of main> -B <dir> and
#   cmake --build <dir> --target QVN1_LV2). Needs lsp-plugins-lv2.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build
before=
instances=50
seconds=20
for a in "$@"; do
  case "$a" in
    --before=*) before=${a#--before=} ;;
    --instances=*) instances=${a#--instances=} ;;
    --seconds=*) seconds=${a#--seconds=} ;;
    *) build=$a ;;
  esac
done

host=$build/tools/lv2host/qvn-lv2host
bundle=Source/QVN1_artefacts/Release/LV2/QVN-1.lv2
for f in "$host" "$build/$bundle/manifest.ttl" ${before:+"$before/$bundle/manifest.ttl"}; do
  [ -e "$f" ] || { echo "missing $f; build it first" >&2; exit 1; }
done

. "$root/bench/peers/lsp-bells.sh"

qvn=https://qvn-audio.github.io/plugins/qvn-1
eq=http://lsp-plug.in/plugins/lv2/para_equalizer_x16_stereo
common=(--rate 48000 --block 512 --seconds "$seconds" --channels 2 --signal noise --level -20 --time --realtime
        --instances "$instances")

# One plug-in per process, so that each process holds only its own instances and threads.
run() { "$host" "${common[@]}" "$@" | sed -n '/^plugin /,/^(/p' | sed -n '2p'; }

echo "$instances instances side by side, paced in real time, ${seconds} s of 48 kHz stereo noise, blocks of 512"
printf '%-40s %12s %14s\n' plugin "cpu s" "% of one core"
run --bundle "$build/$bundle" --uri "$qvn" --label "QVN-1 min. phase, this build" --set phon=20 --set mode=0
[ -n "$before" ] && run --bundle "$before/$bundle" --uri "$qvn" --label "QVN-1 min. phase, before" --set phon=20 --set mode=0
run --uri "$eq" --label "LSP Para EQ x16, 14 bells" "${eq_args[@]}"
