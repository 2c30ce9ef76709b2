#!/usr/bin/env bash
# The real app under a virtual X server with a tray host, reached by keys alone: a tray
# icon takes no keyboard focus, so a plain second launch is the way in. It opens the popup
# under the tray icon, with the focus on its first control, and the keys typed next reach
# it (Tab moves the focus on inside it, Escape closes it). A second launch carrying a URL
# or --show-settings opens no popup. The app reports each focus change
# (VELMORA_TEST_REPORT_FOCUS); pictures and its output go to <build>/relaunch-opens-popup.
#
#   bash tests/Screens/relaunch-opens-popup.sh [build-folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
app="$build/VelmoraApp"
out="$build/relaunch-opens-popup"
name=relaunch-opens-popup
source "$root/tests/Screens/own-x-server.sh" "$build"

# --- inside the virtual X server -------------------------------------------------------
source "$root/scripts/xvfb-app-session.sh"

fail() { echo "relaunch-opens-popup: FAIL: $*" >&2; exit 1; }
ok() { echo "ok   $*"; }

mapped() { xwininfo -id "$1" 2>/dev/null | grep -q 'IsViewable' && echo "$1"; }
# A shown top-level window named exactly $1 with width $2 (a hidden popup keeps its window).
shown_window() {
    xwininfo -root -children 2>/dev/null | awk -v name="\"$1\":" -v width="$2" '
        index($0, name) && match($0, /[0-9]+x[0-9]+\+/) {
            split(substr($0, RSTART, RLENGTH - 1), wh, "x"); if (wh[1] == width) print $1 }' |
        while read -r id; do mapped "$id" && break; done
}
# The focus lines the app printed for its popup ("focus menuBarPopup <class> <name> <id>").
popup_focus_lines() { grep -c '^focus menuBarPopup ' "$out/app.log" || true; }
last_popup_focus() { grep '^focus menuBarPopup ' "$out/app.log" | tail -1; }
# Runs a second launch with the given arguments; it hands them over and ends with 0.
relaunch() {
    timeout "$wait_seconds" "$app" "$@" >>"$out/launches.log" 2>&1 || fail "the launch '$*' was not handed over"
}

start_tray_host
VELMORA_TEST_REPORT_FOCUS=1 "$app" >"$out/app.log" 2>&1 &
pids+=($!)
click_target="$(xdotool search --classname '^panel$' | head -1)"
wait_for "xwininfo -id $click_target -tree | grep -q '\"Velmora\"' && echo yes" >/dev/null \
    || fail "the tray icon did not appear within $wait_seconds s"

# A URL, then --show-settings: the settings window comes (so both were acted on, in
# order), and no popup opened.
relaunch 'velmora://set-brightness?display=1&value=0.5'
relaunch --show-settings
wait_for "shown_window 'Velmora 设置' 1020" >/dev/null || fail "--show-settings brought no settings window"
[[ -z "$(shown_window Velmora 400)" ]] || fail "a launch with a URL or --show-settings opened the popup"
(($(popup_focus_lines) == 0)) || fail "the popup took the focus: $(last_popup_focus)"
ok "a launch with a URL or --show-settings opens no popup"

# A plain launch: the popup, under the tray icon, with the focus on its first control.
relaunch
popup="$(wait_for "shown_window Velmora 400")" || fail "a plain launch opened no popup within $wait_seconds s"
wait_for "(( \$(popup_focus_lines) >= 1 )) && echo focused" >/dev/null \
    || fail "the popup opened without the keyboard focus in it ($(grep '^focus' "$out/app.log" | tail -1))"
first="$(last_popup_focus)"
eval "$(xdotool getwindowgeometry --shell "$click_target")"
panel_bottom=$((Y + HEIGHT))
eval "$(xdotool getwindowgeometry --shell "$popup")"
((Y >= panel_bottom)) || fail "the popup (top at $Y) lies over the tray (bottom at $panel_bottom)"
picture_when "$popup" "$out/popup-opened-by-relaunch.png" 'painted "$picture"' ||
    fail "the popup was not painted within $wait_seconds s"
ok "a plain launch opens the popup under the tray with the focus on its first control ($first)"

# The keys typed next reach it: Tab moves the focus on inside the popup, Escape closes it.
xdotool key Tab
wait_for "(( \$(popup_focus_lines) >= 2 )) && echo moved" >/dev/null \
    || fail "Tab did not move the focus inside the popup (last: $(grep '^focus' "$out/app.log" | tail -1))"
[[ "$(last_popup_focus)" != "$first" ]] || fail "Tab left the focus on $first"
xdotool key Escape
wait_for "[[ -z \"\$(mapped $popup)\" ]] && echo closed" >/dev/null || fail "Escape did not close the popup"
ok "Tab moves the focus inside the popup and Escape closes it"

# Again, with the popup closed: it opens once more on its first control.
relaunch
wait_for "shown_window Velmora 400" >/dev/null || fail "a second plain launch opened no popup"
wait_for "[[ \"\$(last_popup_focus)\" == \"$first\" ]] && echo first" >/dev/null \
    || fail "the popup opened again on $(last_popup_focus), not on its first control $first"
ok "a plain launch opens the popup again on its first control"
