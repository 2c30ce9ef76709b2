#!/usr/bin/env bash
# Installs what is missing, builds the command-line tool and the desktop app, installs
# the app's launcher (and its "velmora" URL handler) for this user, then starts the app
# where a graphical display is available, or runs `velmoractl list` where none is.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target velmoractl VelmoraApp
bash "$root/scripts/install-desktop-entry.sh" "$root/build/VelmoraApp" >/dev/null
if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
    exec "$root/build/VelmoraApp" --show-settings
fi
echo "No graphical display (DISPLAY and WAYLAND_DISPLAY are unset): listing the displays with velmoractl instead."
"$root/build/velmoractl" list
