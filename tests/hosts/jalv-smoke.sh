#!/usr/bin/env bash
# Smoke test: Debian's jalv runs the built LV2 bundle on a JACK server with the dummy driver (no
# sound card). Passes if jalv starts it, runs it for a few seconds and stops cleanly on SIGINT.
# usage: jalv-smoke.sh BUNDLE_DIR PLUGIN_URI     exit 77 (skipped) without jalv or jackd
set -u
bundle=$1
uri=$2
command -v jalv >/dev/null && command -v jackd >/dev/null || { echo "jalv or jackd not installed"; exit 77; }

. "$(dirname "$0")/jack-dummy.sh" "$bundle" smoke

# The server takes a moment to accept clients; jalv fails at once if it is not there yet.
for attempt in 1 2 3 4 5; do
  sleep 1
  timeout -s INT 3 jalv -i "$uri" >"$work/jalv.log" 2>&1
  status=$?
  grep -q "Failed to connect to JACK\|Unable to connect\|JACK server not running" "$work/jalv.log" || break
done

cat "$work/jalv.log"
# 124: still running when timeout interrupted it, as it should be.
if [ "$status" -ne 124 ]; then
  echo "jalv ended on its own with status $status"
  cat "$work/jackd.log"
  exit 1
fi
grep -q "^Block length: *512" "$work/jalv.log" || { echo "jalv did not start the plug-in on the server"; exit 1; }
if grep -qi "error\|assert" "$work/jalv.log"; then
  echo "errors in jalv's output"
  exit 1
fi
echo "ok: jalv ran $uri for 3 s on JACK's dummy driver"
