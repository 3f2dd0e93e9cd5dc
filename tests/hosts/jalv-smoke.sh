#!/usr/bin/env bash
# Smoke test: Debian's jalv runs the built LV2 bundle on a JACK server with the dummy driver (no
# sound card). Passes if jalv starts it, runs it for a few seconds and stops cleanly on SIGINT.
# With STATE_DIR, jalv first loads that saved state (jalv -l), as a user opening a preset does.
# usage: jalv-smoke.sh BUNDLE_DIR PLUGIN_URI [STATE_DIR]     exit 77 (skipped) without jalv or jackd
set -u
bundle=$1
uri=$2
state=()
[ $# -ge 3 ] && state=(-l "$3")
for tool in jalv jackd jack_wait jack_lsp; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 77; }
done
. "$(dirname "$0")/../support/jack-dummy.sh"

jalv_on_jack_dummy "$bundle" qvn-smoke || exit 1

client=qvn-smoke
jalv_running() { jack_lsp -s "$server" 2>/dev/null | grep -q "^$client:"; }
show_logs() { echo "--- jalv"; cat "$work/jalv.log"; echo "--- jackd"; cat "$work/jackd.log"; }

# The server accepts clients now; jalv is started again only if it still says it could not reach it.
for attempt in 1 2 3; do
  LV2_PATH=$work/lv2 jalv -i -x -n "$client" "${state[@]}" "$uri" >"$work/jalv.log" 2>&1 &
  jalv_pid=$!
  # Running once its ports are active on the server: the plug-in is instantiated by then.
  wait_until 60 eval 'jalv_running || process_gone $jalv_pid'
  jalv_running && break
  process_gone "$jalv_pid" || break
  wait "$jalv_pid"
  jalv_pid=
  grep -q "Failed to connect to audio system\|Failed to connect to JACK\|Unable to connect\|JACK server not running" \
    "$work/jalv.log" || break
  echo "attempt $attempt: jalv could not connect to the server"
done
[ -n "$jalv_pid" ] && jalv_running || { echo "jalv did not start the plug-in on the server"; show_logs; exit 1; }

sleep 3   # the plug-in runs on the server's dummy clock for a while
process_gone "$jalv_pid" && { echo "jalv ended on its own"; show_logs; exit 1; }
kill -INT "$jalv_pid"
wait_until 30 process_gone "$jalv_pid" || { echo "jalv did not stop within 30 s of SIGINT"; show_logs; exit 1; }
wait "$jalv_pid"
status=$?
jalv_pid=
cat "$work/jalv.log"
[ "$status" -eq 0 ] || { echo "jalv exited with status $status after SIGINT"; exit 1; }
grep -q "^Block length: *512" "$work/jalv.log" || { echo "jalv did not run at the server's block length"; exit 1; }
if grep -qi "error\|assert" "$work/jalv.log"; then
  echo "errors in jalv's output"
  exit 1
fi
echo "ok: jalv ran $uri for 3 s on JACK's dummy driver"
