#!/usr/bin/env bash
# Makes a fresh folder of the caller's own (mode 0700) and prints its path, for a run's
# home: the app's launches meet at a socket in its run/ folder, and the app takes a
# socket path only of a length its launches connect to (106 bytes). The folder goes under
# the temporary folder ($TMPDIR) when that leaves room for the app's socket below it, else
# under the first of the usual short ones that does (never a fixed name that another run
# could share). The same rule as the tests' ShortFolder (tests/support/ShortFolder.h).
#
#   home="$(bash scripts/short-folder.sh)"
set -euo pipefail
export LC_ALL=C # lengths in bytes
room=64         # "/run/velmora-<uid>-<digest>.sock" and more
limit=106
for base in "${TMPDIR:-/tmp}" /tmp /var/tmp /dev/shm; do
    [[ "$base" == /* ]] || continue
    base="${base%/}"
    template="${base:-}/velmora-test-XXXXXX"
    ((${#template} + room <= limit)) || continue
    if folder="$(mktemp -d "$template" 2>/dev/null)"; then
        echo "$folder"
        exit 0
    fi
done
echo "short-folder: no temporary folder leaves $room bytes for a socket path below a folder of this run's own" >&2
exit 1
