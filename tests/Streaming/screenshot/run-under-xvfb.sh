#!/bin/sh
# Runs the picture-in-picture screenshot check on a private X server.
# Usage: run-under-xvfb.sh <pip_screenshot program> <png to write>
if ! command -v Xvfb >/dev/null 2>&1; then
    echo "SKIPPED: Xvfb is not installed (apt-get install xvfb); the panel screenshot was not taken"
    exit 77
fi
mkdir -p "$(dirname "$2")"
# A private home and state file, so the run neither reads nor changes the user's files or
# simulated system, nor another run's.
state_dir="$(mktemp -d)"
trap 'rm -rf "$state_dir"' EXIT
HOME="$state_dir" XDG_DATA_HOME="$state_dir/data" XDG_CONFIG_HOME="$state_dir/config" \
    XDG_STATE_HOME="$state_dir/state" VELMORA_SIM_STATE="$state_dir/sim-state.json" VELMORA_SIM_WORLD= \
    QT_QPA_PLATFORM=xcb bash "$(dirname "$0")/../../../scripts/with-xvfb.sh" 1920x1200 "$1" "$2"
