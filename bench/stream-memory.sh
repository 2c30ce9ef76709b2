#!/usr/bin/env bash
# The desktop app's resident memory around picture-in-picture streams, on the default
# simulated world, under a virtual X server with a tray host (as bench/app-speed.sh):
#   - idle: the whole process's resident size (VmRSS) after 3 s with the popup open;
#   - during streams: the highest VmRSS read while a stream was open;
#   - after N cycles: VmRSS once every stream has ended and the app idled again;
# each stream is opened and closed by a velmora://toggle-stream URL that a second launch
# hands to the running instance, on displays 1 to 3 in turn. Target: the figure after
# the cycles within 15 MB of idle. A world file (docs/simulated-world.md) measures other
# displays, larger ones say; its displays 1 to 3 are used.
#
#   bash bench/stream-memory.sh [build-folder] [cycles] [seconds-per-stream] [world-file]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
cycles="${2:-20}"
hold="${3:-1}"
world=""
[[ -n "${4:-}" ]] && world="$(cd "$(dirname "$4")" && pwd)/$(basename "$4")"
app="$build/VelmoraApp"
[[ -x "$app" ]] || { echo "stream-memory: $app is not built" >&2; exit 1; }

if [[ -z "${VELMORA_BENCH_INNER:-}" ]]; then
    sandbox="$(mktemp -d)"
    trap 'rm -rf "$sandbox"' EXIT
    VELMORA_BENCH_INNER=1 SANDBOX="$sandbox" xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" \
        bash "$0" "$build" "$cycles" "$hold" "$world"
    exit $?
fi

export HOME="$SANDBOX" XDG_DATA_HOME="$SANDBOX/data" XDG_STATE_HOME="$SANDBOX/state" \
       XDG_CONFIG_HOME="$SANDBOX/config" XDG_RUNTIME_DIR="$SANDBOX/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset VELMORA_SIM_WORLD VELMORA_SIM_STATE QT_QPA_PLATFORM WAYLAND_DISPLAY
[[ -n "$world" ]] && export VELMORA_SIM_WORLD="$world"

trayer --edge top --align right --widthtype request --height 28 --SetDockType true >/dev/null 2>&1 &
tray=$!
pid=""
cleanup() {
    [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    kill "$tray" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do xdotool search --classname '^panel$' >/dev/null 2>&1 && break; sleep 0.05; done

log="$SANDBOX/app.log"
VELMORA_TEST_OPEN_POPUP=1 "$app" >"$log" 2>&1 &
pid=$!
for _ in $(seq 400); do grep -q '^popup-ready-epoch-ms' "$log" && break; sleep 0.02; done
grep -q '^popup-ready-epoch-ms' "$log" || { echo "stream-memory: the popup never got ready" >&2; exit 1; }

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
# CPU time of the app so far, in clock ticks (user + system).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
# The picture-in-picture panels on screen ("Display <id> PiP").
panels() { xdotool search --onlyvisible --name '^Display [0-9]+ PiP$' 2>/dev/null | wc -l || true; }
wait_panels() { # $1: the count to wait for
    for _ in $(seq 200); do [[ $(panels) -eq $1 ]] && return 0; sleep 0.05; done
    echo "stream-memory: expected $1 picture-in-picture panel(s), saw $(panels)" >&2
    return 1
}
toggle() { # $1: display
    "$app" "velmora://toggle-stream?display=$1" >/dev/null 2>>"$SANDBOX/launch.err" ||
        { echo "stream-memory: the hand-over of toggle-stream for display $1 failed:" >&2; cat "$SANDBOX/launch.err" >&2; exit 1; }
}

sleep 3
idle=$(rss_kb)
during=0
hz="$(getconf CLK_TCK)"
cpu_before=$(cpu_ticks)
started=$(date +%s%N)
for ((i = 0; i < cycles; i++)); do
    display=$((i % 3 + 1))
    toggle "$display"
    wait_panels 1
    sleep "$hold"
    now=$(rss_kb)
    ((now > during)) && during=$now
    toggle "$display"
    wait_panels 0
done
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
cpu_ms=$((($(cpu_ticks) - cpu_before) * 1000 / hz))
sleep 3
after=$(rss_kb)
peak=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")

mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
echo "idle with the popup:         VmRSS $(mb "$idle") MB"
echo "during streams:              VmRSS up to $(mb "$during") MB (peak VmHWM $(mb "$peak") MB)"
echo "after $cycles stream cycles:     VmRSS $(mb "$after") MB, $(mb $((after - idle))) MB above idle; target within 15 MB"
echo "app CPU while cycling:       $cpu_ms ms over $elapsed_ms ms ($(awk -v c="$cpu_ms" -v e="$elapsed_ms" 'BEGIN { printf "%.0f", 100 * c / e }') % of one core)"
echo "machine load while measuring: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
