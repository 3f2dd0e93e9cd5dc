#!/usr/bin/env bash
# How qvn-render's batches scale with threads, against sox under xargs on the same files: FILES
# stereo 48 kHz WAV files of SECONDS each of noise, rendered with one thread and with THREADS
# (qvn-render -j, xargs -P). qvn-render runs at +20 phon in minimum
# phase (its outputs reach the disk before it reports them); sox runs 14 equalizer bells at QVN-1's
# +20 phon frequencies, gains and Q (read from the sources), and leaves its outputs to the page cache.
# Runs round by round (every tool in each round) and prints the best wall seconds of each and
# the scaling (one thread / THREADS threads). The files are written under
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
seconds=60
threads=8
repeat=5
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

# Wall seconds of one run of a command; its outputs are removed (and synced away) first.
timed() {
  rm -f "$work"/out/*; sync
  local start; start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
  echo "$(date +%s.%N) - $start" | bc -l
}
soxAll() { # parallel
  printf '%s\n' "${inputs[@]}" | xargs -P "$1" -I{} sh -c 'in=$1 out=$2; shift 2; sox "$in" "$out/$(basename "$in")" "$@"' _ {} "$work/out" "${bells[@]}"
}
run() { # tool index, threads
  if [ "$1" -lt ${#renders[@]} ]; then
    "${renders[$1]}" --phon 20 -j "$2" -o "$work/out" "${inputs[@]}"
  else
    soxAll "$2"
  fi
}

# Round by round, every tool with one thread and with $threads, so that a change in the machine's
# load during the run falls on all of them alike; the best of the rounds counts.
declare -A fastest
for _ in $(seq "$repeat"); do
  for i in $(seq 0 ${#renders[@]}); do
    for t in 1 "$threads"; do
      s=$(timed run "$i" "$t")
      old=${fastest[$i,$t]:-$s}
      fastest[$i,$t]=$(printf '%s\n%s\n' "$old" "$s" | sort -g | head -1)
    done
  done
done

echo "$files files of $seconds s, stereo 48 kHz; wall seconds, best of $repeat rounds"
printf '%-60s %8s %8s %8s\n' tool "1 thread" "$threads thr." scaling
for i in $(seq 0 ${#renders[@]}); do
  label="sox, 14 bells, xargs -P"
  [ "$i" -lt ${#renders[@]} ] && label="qvn-render (${renders[$i]})"
  printf '%-60s %8.2f %8.2f %7.2fx\n' "$label" "${fastest[$i,1]}" "${fastest[$i,$threads]}" \
    "$(echo "${fastest[$i,1]} / ${fastest[$i,$threads]}" | bc -l)"
done
