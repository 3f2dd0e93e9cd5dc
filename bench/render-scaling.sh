#!/usr/bin/env bash
# How qvn-render's batches scale with threads, against sox under xargs on the same files: FILES
# stereo 48 kHz WAV files of SECONDS each of noise, rendered with one thread and with THREADS
# (qvn-render -j, xargs -P), the best of REPEAT runs each. qvn-render runs at +20 phon in minimum
# phase (its outputs reach the disk before it reports them); sox runs 14 equalizer bells at QVN-1's
# +20 phon frequencies, gains and Q (read from the sources), and leaves its outputs to the page cache.
# Prints wall seconds and the scaling (one thread / THREADS threads). The files are written under
# the build folder (a real disk, as users' files are: a RAM file system would hide the syncs).
#
# usage: bench/render-scaling.sh [BUILD_DIR] [--compare=OTHER_BUILD_DIR] [--files=N] [--seconds=S]
#                                [--threads=N] [--repeat=N]
#   BUILD_DIR (default ./build) needs qvn-render built; --compare also runs another build's
#   qvn-render (say, before a change) in the same run. Needs sox.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
others=()
files=48
seconds=10
threads=8
repeat=3
for a in "$@"; do
  case "$a" in
    --compare=*) others+=("${a#--compare=}") ;;
    --files=*) files=${a#--files=} ;;
    --seconds=*) seconds=${a#--seconds=} ;;
    --threads=*) threads=${a#--threads=} ;;
    --repeat=*) repeat=${a#--repeat=} ;;
    *) build=$a ;;
  esac
done
command -v sox >/dev/null || { echo "needs sox (apt-get install sox)" >&2; exit 1; }
renders=("$build/tools/qvn-render/qvn-render")
for o in "${others[@]}"; do renders+=("$o/tools/qvn-render/qvn-render"); done
for r in "${renders[@]}"; do [ -x "$r" ] || { echo "missing $r; build it: cmake --build BUILD_DIR --target qvn-render" >&2; exit 1; }; done

work=$(mktemp -d "$build/render-scaling.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/out"
for i in $(seq -w 1 "$files"); do
  sox -n -r 48000 -c 2 -b 16 "$work/in/$i.wav" synth "$seconds" whitenoise vol 0.1
done
inputs=("$work"/in/*.wav)

gains=$(awk '/kBellGainsDb\[/ {on=1; next} on && /^ *\{/ {row++; if (row == 61) {gsub(/[{}f,]/, " "); print; exit}}' \
        "$root/Source/ISO226BellGains.cpp")
topology=$(awk '/kBellTopology *\{/ {on=1; next} on && /^ *\{/ {gsub(/[{}f,]/, " "); print $1, $3} on && /\} *\};/ {exit}' \
           "$root/Source/ISO226.cpp")
read -r -a gain_list <<< "$gains"
bells=()
i=0
while read -r freq q; do
  bells+=(equalizer "$freq" "${q}q" "${gain_list[$i]}")
  i=$((i + 1))
done <<< "$topology"
[ ${#bells[@]} -eq 56 ] || { echo "could not read the bell table from Source/" >&2; exit 1; }

# Wall seconds of a command, the best of $repeat; the outputs are removed (and synced away) between runs.
best() {
  local t fastest=
  for _ in $(seq "$repeat"); do
    rm -f "$work"/out/*; sync
    t=$( { /usr/bin/time -f %e "$@" >/dev/null 2>/dev/null; } 2>&1 | tail -1)
    fastest=$(printf '%s\n%s\n' "${fastest:-$t}" "$t" | sort -g | head -1)
  done
  echo "$fastest"
}
soxAll() { # parallel
  printf '%s\n' "${inputs[@]}" | xargs -P "$1" -I{} sh -c 'sox "$1" "$2/$(basename "$1")" "$@"' _ {} "$work/out" "${bells[@]}"
}
export -f soxAll 2>/dev/null || true

echo "$files files of $seconds s, stereo 48 kHz; wall seconds, best of $repeat"
printf '%-60s %8s %8s %8s\n' tool "1 thread" "$threads thr." scaling
row() { # label t1 tn
  printf '%-60s %8.2f %8.2f %7.2fx\n' "$1" "$2" "$3" "$(echo "$2 / $3" | bc -l)"
}
for r in "${renders[@]}"; do
  t1=$(best "$r" --phon 20 -j 1 -o "$work/out" "${inputs[@]}")
  tn=$(best "$r" --phon 20 -j "$threads" -o "$work/out" "${inputs[@]}")
  row "qvn-render ($r)" "$t1" "$tn"
done
t1=$(best bash -c "$(declare -p inputs bells work); $(declare -f soxAll); soxAll 1")
tn=$(best bash -c "$(declare -p inputs bells work); $(declare -f soxAll); soxAll $threads")
row "sox, 14 bells, xargs -P" "$t1" "$tn"
