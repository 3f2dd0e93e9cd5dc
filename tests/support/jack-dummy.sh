# QVN-1 — loudness compensation
# SPDX-License-Identifier: GPL-3.0-or-later
#
# For test scripts (source it): a private JACK server on the dummy driver (no sound card), and
# waits that end when a condition holds or a deadline passes, never after a guessed pause.

# wait_until SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds; fails after SECONDS.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

process_gone() { ! kill -0 "$1" 2>/dev/null; }

# start_jack_dummy NAME PERIOD LOG: starts jackd as server NAME (48 kHz, PERIOD frames) and returns
# once a client can connect to it; sets jack_pid and makes NAME the default server for clients.
# Fails if the server exits or is not ready within 60 s.
start_jack_dummy() {
  export JACK_DEFAULT_SERVER=$1 JACK_NO_AUDIO_RESERVATION=1 JACK_NO_START_SERVER=1
  jackd --no-realtime -n "$1" -d dummy -r 48000 -p "$2" >"$3" 2>&1 &
  jack_pid=$!
  local deadline=$((SECONDS + 60))
  until jack_wait -s "$1" -w -t 1 >/dev/null 2>&1; do
    if process_gone "$jack_pid" || [ "$SECONDS" -ge "$deadline" ]; then
      echo "jackd did not become ready:"
      cat "$3"
      return 1
    fi
  done
}

# jalv_on_jack_dummy BUNDLE NAME: what a script that runs BUNDLE in jalv needs: a scratch folder
# `work` whose lv2/ holds only the bundle (point LV2_PATH there) and a server named NAME-PID in
# `server` (see start_jack_dummy). The process in jalv_pid, the server and the folder go when the
# script exits.
jalv_on_jack_dummy() {
  work=$(mktemp -d)
  jack_pid=
  jalv_pid=
  trap 'for p in $jalv_pid $jack_pid; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
  mkdir "$work/lv2"
  ln -s "$1" "$work/lv2/QVN-1.lv2"
  server=$2-$$
  start_jack_dummy "$server" 512 "$work/jackd.log"
}
