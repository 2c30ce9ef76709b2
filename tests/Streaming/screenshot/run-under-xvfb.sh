#!/bin/sh
# Runs the picture-in-picture screenshot check on a private X server.
# Usage: run-under-xvfb.sh <pip_screenshot program> <png to write>
if ! command -v xvfb-run >/dev/null 2>&1; then
    echo "SKIPPED: xvfb-run is not installed (apt-get install xvfb xauth); the panel screenshot was not taken"
    exit 77
fi
mkdir -p "$(dirname "$2")"
# A private state file, so the run neither reads nor changes the user's simulated system.
state_dir="$(mktemp -d)"
trap 'rm -rf "$state_dir"' EXIT
VELMORA_SIM_STATE="$state_dir/sim-state.json" VELMORA_SIM_WORLD= QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1920x1200x24" "$1" "$2"
