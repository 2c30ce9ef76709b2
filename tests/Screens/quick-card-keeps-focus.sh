#!/usr/bin/env bash
# The real app under a virtual X server with a tray host, driven by real key presses
# (xdotool): a plain relaunch opens the popup, Tab reaches the virtual quick card's first
# preset tile, and Space makes a screen, disconnects, connects and disconnects it, then
# deletes it; with two screens made, Tab goes down to the last row at the list's bottom.
# The popup is never the X server's active window, and each press makes the card's rows
# again (a new display card comes and goes above them): after every step the
# control pressed, or its neighbour when it is gone, holds the keyboard focus, ringed and
# wholly in view, and the next key acts on it (the saved configuration says what it did).
# The app reports where the keyboard is (VELMORA_TEST_REPORT_FOCUS: "place" lines);
# pictures and its output go to <build>/quick-card-keeps-focus.
#
#   bash tests/Screens/quick-card-keeps-focus.sh [build-folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
app="$build/VelmoraApp"
out="$build/quick-card-keeps-focus"
name=quick-card-keeps-focus
if ! command -v python3 >/dev/null; then
    echo "SKIPPED: python3 is missing (bash scripts/install-deps.sh)"
    exit 77
fi
source "$root/tests/Screens/own-x-server.sh" "$build"

# --- inside the virtual X server -------------------------------------------------------
source "$root/scripts/xvfb-app-session.sh"

fail() {
    echo "quick-card-keeps-focus: FAIL: $*" >&2
    echo "last place: $(last_place)" >&2
    exit 1
}
ok() { echo "ok   $*"; }

config="$XDG_DATA_HOME/Velmora/config.json"
focus_lines() { grep -c '^focus menuBarPopup ' "$out/app.log" || true; }
last_place() { grep '^place ' "$out/app.log" | tail -1 || true; }
# The saved virtual screens, one line each: "<name>|<connected 0 or 1>".
saved_screens() {
    python3 - "$config" <<'EOF' 2>/dev/null
import json, sys
for v in json.load(open(sys.argv[1])).get("virtualDisplays", []):
    print("%s|%d" % (v["name"], 1 if v["isConnected"] else 0))
EOF
}
# Waits until the saved virtual screens are exactly $1 (lines as saved_screens prints them).
wait_for_screens() {
    wait_for "[[ \"\$(saved_screens)\" == '$1' ]] && echo yes" >/dev/null \
        || fail "$2 (saved: $(saved_screens | tr '\n' ' '))"
}
# Waits until the keyboard is on the popup's control named $1 (with the button text $2),
# ringed and wholly in view.
wait_for_place() {
    local pattern="^place menuBarPopup [^ ]+ $1 [0-9a-f]+ ring 1 view 1 text $2\$"
    wait_for "last_place | grep -E -- '$pattern'" >/dev/null \
        || fail "$3: the focus is not on $1 ($2), ringed and in view"
}
# Presses Tab until the focus lands on the popup's control whose name matches $1.
tab_to() {
    local count
    for _ in $(seq 1 200); do
        count="$(focus_lines)"
        xdotool key Tab
        wait_for "(( \$(focus_lines) > $count )) && echo moved" >/dev/null || fail "Tab did not move the focus"
        grep '^focus menuBarPopup ' "$out/app.log" | tail -1 | grep -qE -- " $1 [0-9a-f]+\$" && return 0
    done
    fail "Tab never reached $1"
}
# A picture of the popup once it is painted; the keyboard's place did not change meanwhile
# (a ring that goes again a moment later is a fault too).
picture() {
    local before popup
    before="$(last_place)"
    popup="$(for id in $(xdotool search --name '^Velmora$' 2>/dev/null); do
        [[ -n "$(viewable "$id")" ]] && xwininfo -id "$id" | grep -q 'Width: 400$' && { echo "$id"; break; }
    done)"
    [[ -n "$popup" ]] || fail "the popup is not open for the picture $1"
    picture_when "$popup" "$out/$1.png" 'painted "$picture"' || fail "the popup was not painted within $wait_seconds s"
    [[ "$(last_place)" == "$before" ]] || fail "the keyboard's place changed on its own: was $before"
}

start_tray_host
VELMORA_TEST_REPORT_FOCUS=1 "$app" >"$out/app.log" 2>&1 &
pids+=($!)
panel="$(xdotool search --classname '^panel$' | head -1)"
wait_for "xwininfo -id $panel -tree | grep -q '\"Velmora\"' && echo yes" >/dev/null \
    || fail "the tray icon did not appear within $wait_seconds s"

timeout "$wait_seconds" "$app" >>"$out/launches.log" 2>&1 || fail "the plain relaunch was not handed over"
wait_for "(( \$(focus_lines) >= 1 )) && echo focused" >/dev/null || fail "the popup opened without the focus in it"

tab_to 'preset:16:9 1080p'
xdotool key space
wait_for_screens 'Virtual 16:9 1080p|1' "Space on the tile made no screen"
wait_for_place 'preset:16:9 1080p' - "after making a screen"
picture 1-made
ok "Space on a preset tile makes a screen; the tile keeps the focus"

tab_to connectButton
wait_for_place connectButton 断开 "Tab to the new row"
xdotool key space
wait_for_screens 'Virtual 16:9 1080p|0' "Space on 断开 did not disconnect the screen"
wait_for_place connectButton 连接 "after 断开"
picture 2-disconnected
ok "断开: the row's button, now 连接, keeps the focus, ringed and in view"

xdotool key space
wait_for_screens 'Virtual 16:9 1080p|1' "Space on 连接 did not connect the screen"
wait_for_place connectButton 断开 "after 连接 (a display card came above the quick card)"
picture 3-connected
ok "连接: the button, now 断开, keeps the focus, ringed and scrolled back into view"

xdotool key space
wait_for_screens 'Virtual 16:9 1080p|0' "the second Space on 断开 did not disconnect the screen"
wait_for_place connectButton 连接 "after the second 断开"
ok "断开 again: the focus stays, ringed and in view"

xdotool key Tab
wait_for_place deleteButton - "Tab from the row's button"
xdotool key space
wait_for_screens '' "Space on the delete button left the screen saved"
wait_for_place 'preset:32:9 超宽屏' - "after deleting the only row"
picture 4-deleted
xdotool key space
wait_for_screens 'Virtual 32:9 超宽屏|1' "Space after the delete did not reach the preset tile before the list"
wait_for_place 'preset:32:9 超宽屏' - "after making a screen from that tile"
ok "delete: the focus goes to the control before the list, ringed, and Space acts on it"

# A second screen from the same tile, then Tab down to the last row's 断开, at the bottom
# of the popup's list: each stop on the way, and that one, shows whole with its ring.
xdotool key space
wait_for_screens $'Virtual 32:9 超宽屏|1\nVirtual 32:9 超宽屏|1' "Space on the tile made no second screen"
wait_for_place 'preset:32:9 超宽屏' - "after making the second screen"
for stop in 'connectButton 断开' 'deleteButton -' 'connectButton 断开'; do
    count="$(focus_lines)"
    xdotool key Tab
    wait_for "(( \$(focus_lines) > $count )) && echo moved" >/dev/null || fail "Tab did not move the focus"
    wait_for_place $stop "Tab down the rows"
done
last_row="$(grep '^focus menuBarPopup ' "$out/app.log" | tail -1 | awk '{print $5}')"
grep '^focus menuBarPopup .* connectButton ' "$out/app.log" | tail -2 | head -1 | grep -q " $last_row\$" &&
    fail "Tab stayed on the first row"
picture 5-last-row
ok "Tab to the last row's 断开 scrolls it wholly into view, ringed"
