#!/usr/bin/env bash
# Keeps the sanitizer runs' leak checks from stalling. At exit, LeakSanitizer clones a
# tracer that attaches to the process's threads and waits for each to stop. On some
# kernels the stop that the attach sends is lost now and then (seen under heavy load):
# the thread goes on running or sleeping while the tracer waits for it forever. The check
# resumes as soon as the process gets a stop signal, so this sends one to any process
# that has been in that state for two looks in a row. Nothing else is touched.
#
#   bash scripts/lsan-watchdog.sh <folder> &     # watches programs run from below <folder>
set -uo pipefail
folder="$(cd "${1:?folder}" && pwd)"
# A task's state letter from its stat line (the name before it may hold spaces).
state() {
    local line
    line="$(cat "$1" 2>/dev/null)" || return
    line="${line##*) }"
    echo "${line%% *}"
}

declare -A seen=()
while sleep 5; do
    declare -A now=()
    for status in /proc/[0-9]*/status; do
        pid="${status#/proc/}"; pid="${pid%/status}"
        tracer="$(awk '/^TracerPid:/ {print $2}' "$status" 2>/dev/null)"
        [[ -n "$tracer" && "$tracer" != 0 ]] || continue
        exe="$(readlink "/proc/$pid/exe" 2>/dev/null)" || continue
        [[ "$exe" == "$folder"/* ]] || continue
        # The tracer is the process's own clone, waiting (wait4) for one of its threads to
        # stop while that thread still runs or sleeps.
        [[ "$(awk '/^PPid:/ {print $2}' "/proc/$tracer/status" 2>/dev/null)" == "$pid" ]] || continue
        { read -r call waited _ < "/proc/$tracer/syscall"; } 2>/dev/null || continue
        [[ "$call" == 61 ]] || continue
        thread="$((waited))"
        case "$(state "/proc/$pid/task/$thread/stat")" in R | S | D) ;; *) continue ;; esac
        now[$pid:$thread]=1
        if [[ -n "${seen[$pid:$thread]:-}" ]]; then
            echo "lsan-watchdog: the leak check of $pid ($exe) lost a stop signal; sending it again" >&2
            # A stop sent to the process reaches each of its threads.
            kill -STOP "$pid" 2>/dev/null
        fi
    done
    seen=()
    for key in "${!now[@]}"; do seen[$key]=1; done
    unset now
done
