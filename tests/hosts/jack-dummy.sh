# Sourced by the scripts that run the built LV2 bundle in jalv: a JACK server of their own on the
# dummy driver (no sound card; 48 kHz, blocks of 512) and an LV2 path holding only the bundle. Sets
# `work` (a scratch folder, with jackd's log) and exports what jalv needs; the server, every process
# added to `stop_at_exit` and the folder go when the script exits, the latest started first.
# usage: . jack-dummy.sh BUNDLE_DIR NAME
work=$(mktemp -d)
stop_at_exit=()
stop_jack_dummy() {
  local i
  for ((i = ${#stop_at_exit[@]} - 1; i >= 0; i--)); do
    kill "${stop_at_exit[i]}" 2>/dev/null && wait "${stop_at_exit[i]}" 2>/dev/null
  done
  rm -rf "$work"
}
trap stop_jack_dummy EXIT

mkdir "$work/lv2"
ln -s "$1" "$work/lv2/QVN-1.lv2"
export LV2_PATH=$work/lv2 JACK_DEFAULT_SERVER=qvn-$2-$$ JACK_NO_AUDIO_RESERVATION=1 JACK_NO_START_SERVER=1
jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 512 >"$work/jackd.log" 2>&1 &
stop_at_exit+=($!)
