#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: velmoractl list on the
# default simulated display world.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target velmoractl
"$root/build/velmoractl" list
