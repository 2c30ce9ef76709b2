#!/usr/bin/env bash
# Runs a command on a private virtual X server and ends the server afterwards.
#
#   bash scripts/with-xvfb.sh WIDTHxHEIGHT command [args...]
#
# The X server picks a free display number itself and reports it once it accepts
# connections (-displayfd), so runs started side by side never race for one number or
# talk to a server that is not up yet. Exits 77 (skipped) when Xvfb is not installed.
set -euo pipefail
size="$1"
shift
if ! command -v Xvfb >/dev/null; then
    echo "SKIPPED: Xvfb is not installed (Debian package xvfb)"
    exit 77
fi

work="$(mktemp -d)"
server=""
cleanup() {
    if [[ -n "$server" ]]; then
        kill "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
server=$!
# The server writes its display number once it is ready; under load that can take a
# while, so the wait is bounded generously.
number=""
if ! read -r -t 60 number <"$work/display" || [[ -z "$number" ]]; then
    echo "with-xvfb: the X server did not report ready within 60 s" >&2
    cat "$work/xvfb.log" >&2 || true
    exit 1
fi
export DISPLAY=":$number"
unset XAUTHORITY WAYLAND_DISPLAY
status=0
"$@" || status=$?
exit $status
