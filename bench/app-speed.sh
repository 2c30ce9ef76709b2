#!/usr/bin/env bash
# The desktop app's start and footprint on the default simulated world, under a virtual
# X server with a tray host:
#   - app start to popup ready: from the process's start (its start time in /proc, to the
#     kernel's 10 ms tick, so the spawning shell's own delay is not counted) until the tray
#     popup (opened at launch through the VELMORA_TEST_OPEN_POPUP switch, as a click on
#     the icon would) has painted; target under 300 ms;
#   - idle memory: the whole process's resident size (VmRSS, and its peak VmHWM) after
#     3 s of idling with the popup open; target under 80 MB.
#
#   bash bench/app-speed.sh [build-folder] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-7}"
app="$build/VelmoraApp"
[[ -x "$app" ]] || { echo "app-speed: $app is not built" >&2; exit 1; }

if [[ -z "${VELMORA_BENCH_INNER:-}" ]]; then
    sandbox="$(mktemp -d)"
    trap 'rm -rf "$sandbox"' EXIT
    VELMORA_BENCH_INNER=1 SANDBOX="$sandbox" xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" \
        bash "$0" "$build" "$runs"
    exit $?
fi

export HOME="$SANDBOX" XDG_DATA_HOME="$SANDBOX/data" XDG_STATE_HOME="$SANDBOX/state" \
       XDG_CONFIG_HOME="$SANDBOX/config" XDG_RUNTIME_DIR="$SANDBOX/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset VELMORA_SIM_WORLD VELMORA_SIM_STATE QT_QPA_PLATFORM WAYLAND_DISPLAY

trayer --edge top --align right --widthtype request --height 28 --SetDockType true >/dev/null 2>&1 &
tray=$!
trap 'kill $tray 2>/dev/null || true' EXIT
for _ in $(seq 100); do xdotool search --classname '^panel$' >/dev/null 2>&1 && break; sleep 0.05; done

hz="$(getconf CLK_TCK)"
# Wall time of the boot in ms, from the uptime and the wall clock read together (both
# shell builtins, so no process start lies between them).
read -r uptime _ </proc/uptime
now="${EPOCHREALTIME/./}"
boot_ms=$(( now / 1000 - ${uptime/./} * 10 ))
starts=()
for ((run = 1; run <= runs; run++)); do
    log="$SANDBOX/run-$run.log"
    VELMORA_TEST_OPEN_POPUP=1 "$app" >"$log" 2>/dev/null &
    pid=$!
    # Field 22 of /proc/<pid>/stat: start time in clock ticks after boot (the command
    # name in field 2 has no spaces here).
    ticks="$(awk '{print $22}' /proc/$pid/stat)"
    begin=$(( boot_ms + ticks * 1000 / hz ))
    ready=""
    for _ in $(seq 400); do
        ready="$(awk '/^popup-ready-epoch-ms/ {print $2}' "$log")"
        [[ -n "$ready" ]] && break
        sleep 0.01
    done
    [[ -n "$ready" ]] || { echo "app-speed: run $run: the popup never got ready" >&2; kill $pid; exit 1; }
    starts+=($((ready - begin)))
    if [[ $run -eq $runs ]]; then
        sleep 3
        rss="$(awk '/^VmRSS/ {print $2}' /proc/$pid/status)"
        hwm="$(awk '/^VmHWM/ {print $2}' /proc/$pid/status)"
    fi
    kill $pid
    wait $pid 2>/dev/null || true
done

sorted=($(printf '%s\n' "${starts[@]}" | sort -n))
median="${sorted[$(((${#sorted[@]} - 1) / 2))]}"
echo "app start to popup ready: median ${median} ms over $runs runs (min ${sorted[0]}, max ${sorted[-1]}); target < 300 ms"
echo "machine load while measuring: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "idle memory: VmRSS $((rss / 1024)) MB (peak VmHWM $((hwm / 1024)) MB); target < 80 MB"
