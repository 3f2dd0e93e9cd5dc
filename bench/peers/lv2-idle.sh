#!/usr/bin/env bash
# What QVN-1's LV2 costs a host while it runs with no editor open: Debian's jalv runs the built
# bundle on JACK's dummy driver (48 kHz, blocks of 512, in real time), and after a few seconds to
# settle every thread of the jalv process is watched for SECONDS: wake-ups per second (voluntary
# context switches) and CPU in % of one core (scheduler run time).
#
# usage: bench/peers/lv2-idle.sh [BUILD_DIR] [--seconds=N]
#   BUILD_DIR defaults to ./build; it needs the target QVN1_LV2 built. Needs jalv and jackd2
#   (scripts/install-deps installs them).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build
seconds=10
for a in "$@"; do
  case "$a" in
    --seconds=*) seconds=${a#--seconds=} ;;
    *) build=$a ;;
  esac
done

bundle=$build/Source/QVN1_artefacts/Release/LV2/QVN-1.lv2
[ -e "$bundle/manifest.ttl" ] || { echo "missing $bundle; build it first: cmake --build $build --target QVN1_LV2" >&2; exit 1; }
for tool in jalv jackd jack_wait jack_lsp; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install jalv jackd2)" >&2; exit 1; }
done
. "$root/tests/support/jack-dummy.sh"

jalv_on_jack_dummy "$bundle" qvn-idle || exit 1

client=qvn-idle
LV2_PATH=$work/lv2 jalv -i -x -n "$client" https://qvn-audio.github.io/plugins/qvn-1 >"$work/jalv.log" 2>&1 &
jalv_pid=$!
wait_until 60 eval 'jack_lsp -s "$server" 2>/dev/null | grep -q "^$client:" || process_gone $jalv_pid'
process_gone "$jalv_pid" && { echo "jalv did not start:"; cat "$work/jalv.log"; exit 1; }
sleep 3   # settles

# thread id, name, run time (ns), voluntary context switches
sample() {
  for task in /proc/"$jalv_pid"/task/*; do
    local tid=${task##*/}
    printf '%s\t%s\t%s\t%s\n' "$tid" "$(tr ' ' '_' < "$task/comm")" "$(cut -d' ' -f1 < "$task/schedstat")" \
      "$(awk '/^voluntary_ctxt_switches/ {print $2}' "$task/status")"
  done 2>/dev/null | sort
}

sample > "$work/before"
sleep "$seconds"
sample > "$work/after"

echo "jalv running QVN-1 (no editor) on JACK's dummy driver, watched for $seconds s"
printf '%-20s %12s %14s\n' thread "wake-ups/s" "% of one core"
join -t $'\t' "$work/before" "$work/after" | awk -F'\t' -v s="$seconds" '
  { name = $2; run = ($6 - $3) / 1e9 / s * 100; wake = ($7 - $4) / s;
    printf "%-20s %12.0f %14.2f\n", name, wake, run; totalRun += run; totalWake += wake }
  END { printf "%-20s %12.0f %14.2f\n", "all threads", totalWake, totalRun }'
