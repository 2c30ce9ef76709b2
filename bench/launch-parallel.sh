#!/usr/bin/env bash
# Parallel launches of the desktop app, as a script starting many in the background:
#   for i in $(seq N); do VelmoraApp "velmora://create-virtual?name=P$i" & done
# once beside a running instance and once with none running at first (one of them then
# starts the instance in the background). Prints, for each, the slowest launch's wall
# time (from its start to its exit), how many ended with status 0, how many instances
# remain and how many screens were stored; target: every launch within a few seconds,
# status 0, one instance, every screen stored.
#
#   bash bench/launch-parallel.sh [build-folder] [launches]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
launches="${2:-20}"
app="$build/VelmoraApp"
[[ -x "$app" ]] || { echo "launch-parallel: $app is not built" >&2; exit 1; }

now_ms() { date +%s%3N; }

round() { # $1: "instance" to start one first, anything else for none
    local sandbox
    sandbox="$(mktemp -d)"
    export HOME="$sandbox" XDG_DATA_HOME="$sandbox/data" XDG_STATE_HOME="$sandbox/state" \
           XDG_CONFIG_HOME="$sandbox/config" XDG_RUNTIME_DIR="$sandbox/run" QT_QPA_PLATFORM=offscreen
    unset VELMORA_SIM_WORLD VELMORA_SIM_STATE DISPLAY WAYLAND_DISPLAY
    mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
    local config="$XDG_DATA_HOME/Velmora/config.json" first=""
    if [[ "$1" == instance ]]; then
        # Starts the instance in the background and returns once it has the URL.
        "$app" "velmora://create-virtual?name=First" >/dev/null 2>&1
        first=yes
    fi

    local i
    for i in $(seq "$launches"); do
        (
            start=$(now_ms)
            if "$app" "velmora://create-virtual?name=P$i" >/dev/null 2>"$sandbox/err.$i"; then status=0; else status=$?; fi
            echo "$status $(($(now_ms) - start))" >"$sandbox/result.$i"
        ) 2>/dev/null &
    done
    # Every launch ends; give them a generous minute.
    for _ in $(seq 1200); do
        [[ $(find "$sandbox" -maxdepth 1 -name 'result.*' | wc -l) -ge $launches ]] && break
        sleep 0.05
    done
    local ok slowest instances stored
    ok=$(cat "$sandbox"/result.* 2>/dev/null | awk '$1 == 0' | wc -l)
    slowest=$(cat "$sandbox"/result.* 2>/dev/null | awk 'BEGIN { m = 0 } $2 > m { m = $2 } END { print m }')
    instances=$(pgrep -f -x -u "$(id -u)" "$app( .*)?" | while read -r pid; do
        tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "HOME=$sandbox" && echo "$pid"; done | wc -l || true)
    for _ in $(seq 200); do
        stored=$(grep -o '"name": *"P[0-9]*"' "$config" 2>/dev/null | wc -l || true)
        [[ $stored -ge $launches ]] && break
        sleep 0.05
    done
    printf '%-22s slowest %6s ms   status 0: %2s/%s   instances: %s   screens stored: %s/%s\n' \
        "$([[ -n "$first" ]] && echo "beside an instance" || echo "no instance at first")" \
        "$slowest" "$ok" "$(find "$sandbox" -maxdepth 1 -name 'result.*' | wc -l)" "$instances" "$stored" "$launches"
    # Only the processes of this round's own home are stopped.
    pgrep -f -x -u "$(id -u)" "$app( .*)?" | while read -r pid; do
        tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "HOME=$sandbox" && kill "$pid" 2>/dev/null; done || true
    wait 2>/dev/null || true
    rm -rf "$sandbox"
}

round instance
round none
