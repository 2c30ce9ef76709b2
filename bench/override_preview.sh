#!/bin/sh
# Whole-process cost of `velmoractl override-preview` on the default world: wall time
# and peak resident memory of each run (/usr/bin/time), then the median and the
# largest. Usage: bench/override_preview.sh [build folder] [runs]
set -eu
build=${1:-build}
runs=${2:-21}
tool="$build/velmoractl"
[ -x "$tool" ] || { echo "no $tool; build first" >&2; exit 1; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state"
unset VELMORA_SIM_WORLD VELMORA_SIM_STATE || true
"$tool" override-preview >/dev/null # the state file exists from here on, as for a user
i=0
while [ "$i" -lt "$runs" ]; do
    /usr/bin/time -f '%e %M' -a -o "$home/times" "$tool" override-preview >/dev/null
    i=$((i + 1))
done
sort -n "$home/times" | awk -v n="$runs" '
    { wall[NR] = $1; if ($2 > rss) rss = $2 }
    END { printf "override-preview: %d runs, median wall %.0f ms, fastest %.0f ms, peak RSS %.1f MB\n",
                 n, wall[int((n + 1) / 2)] * 1000, wall[1] * 1000, rss / 1024 }'
