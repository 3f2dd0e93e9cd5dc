# QVN-1 — loudness compensation
# SPDX-License-Identifier: GPL-3.0-or-later
#
# For test scripts (source it after jack-dummy.sh, whose waits it uses): the tools a script needs,
# the processes it starts ending with it, and a private X server.

# require_tools TOOL...: exits the script with a failure naming the first tool that is missing.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (see scripts/install-deps)"; exit 1; }
  done
}

# Processes to end when the script exits: asked first, killed a second later.
pids=()
end_started() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  sleep 1
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
}
trap end_started EXIT

# start_private_xvfb FOLDER: starts Xvfb (1920x1200) on a free display, exports DISPLAY and adds the
# server to pids; fails if none starts. The number is high and random: the plug-in framework falls
# back to :0 when DISPLAY is unset, so a private server there would be found by unrelated processes.
start_private_xvfb() {
  local folder=$1 n xvfb
  for _ in $(seq 1 20); do
    n=$(( (RANDOM % 900) + 100 ))
    [ -e /tmp/.X$n-lock ] || [ -e /tmp/.X11-unix/X$n ] && continue
    rm -f "$folder/display"
    Xvfb ":$n" -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp -noreset 3>"$folder/display" 2>/dev/null &
    xvfb=$!
    wait_until 60 eval '[ -s "$folder/display" ] || process_gone $xvfb'
    if [ -s "$folder/display" ]; then
      pids+=("$xvfb")
      export DISPLAY=:$(head -n1 "$folder/display")
      return 0
    fi
    kill "$xvfb" 2>/dev/null
  done
  return 1
}
