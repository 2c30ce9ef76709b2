#!/usr/bin/env bash
# The real app under a virtual X server with a tray host, by real clicks: while the tray
# popup is open, a click into the settings window closes the popup and also does what it
# would have done with the popup closed. With the window on 显示器排列, the popup open, one
# click on 虚拟屏幕 in the sidebar shows that page. Pictures and the app's output go to
# <build>/popup-closing-click-reaches-window.
#
#   bash tests/Screens/popup-closing-click-reaches-window.sh [build-folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
app="$build/VelmoraApp"
out="$build/popup-closing-click-reaches-window"
name=popup-closing-click-reaches-window
source "$root/tests/Screens/own-x-server.sh" "$build"

# --- inside the virtual X server -------------------------------------------------------
source "$root/scripts/xvfb-app-session.sh"

fail() { echo "popup-closing-click-reaches-window: FAIL: $*" >&2; exit 1; }
ok() { echo "ok   $*"; }

mapped() { xwininfo -id "$1" 2>/dev/null | grep -q 'IsViewable' && echo "$1"; }
# A shown top-level window named exactly $1 with width $2 (a hidden popup keeps its window).
shown_window() {
    xwininfo -root -children 2>/dev/null | awk -v name="\"$1\":" -v width="$2" '
        index($0, name) && match($0, /[0-9]+x[0-9]+\+/) {
            split(substr($0, RSTART, RLENGTH - 1), wh, "x"); if (wh[1] == width) print $1 }' |
        while read -r id; do mapped "$id" && break; done
}
# Pixels that differ between pictures $1 and $2 (small colour noise aside).
difference() { compare -metric AE -fuzz 6% "$1" "$2" null: 2>&1 | awk '{ print int($1) }' || true; }
# The box "W H X Y" of what differs between the left 215 columns (the sidebar) of $1 and $2.
sidebar_change() {
    convert "$1" "$2" -crop 215x680+0+0 +repage -compose difference -composite -threshold 8% \
        -format '%@' info: | tr 'x+' '  '
}
# Clicks the settings window at ($1, $2) inside it.
click_settings_at() {
    local X Y WIDTH HEIGHT SCREEN WINDOW
    eval "$(xdotool getwindowgeometry --shell "$settings")"
    xdotool mousemove $((X + $1)) $((Y + $2)) click 1
}

# The click that closes the popup over the tray icon also reaches the icon, and the app
# ignores an icon click within 250 ms of the popup closing; this test's clicks come later.
step_past_reopen_guard() { sleep 0.3; }

start_tray_host
VELMORA_TEST_REPORT_FOCUS=1 "$app" --show-settings >"$out/app.log" 2>&1 &
pids+=($!)
settings="$(wait_for "shown_window 'Velmora 设置' 1020")" || fail "the settings window did not appear within $wait_seconds s"
focus_window "$settings"

# Where the sidebar's rows are: the rows of the first two pages are what changes when
# the down arrow moves from the first page to the second.
settled_picture "$settings" "$out/1-displays.png"
xdotool key --window "$settings" Down
settled_picture "$settings" "$out/2-virtual-screens-by-key.png" "$out/1-displays.png"
read -r rows_w rows_h rows_x rows_y <<<"$(sidebar_change "$out/1-displays.png" "$out/2-virtual-screens-by-key.png")"
((rows_w > 20 && rows_h > 20)) || fail "the down arrow changed no rows of the sidebar (${rows_w}x${rows_h})"
pitch=$(((rows_h + 1) / 2))
row_x=$((rows_x + rows_w / 2))
row_y() { echo $((rows_y + pitch / 2 + $1 * pitch)); }
ok "the sidebar's rows are $pitch px apart, the first at y $(row_y 0)"

# With the popup closed, a click on a row shows its page: 显示器排列 (the sixth page), then
# 虚拟屏幕 (the second), the picture every later click on it is held against.
click_settings_at "$row_x" "$(row_y 5)"
settled_picture "$settings" "$out/3-arrangement.png" "$out/2-virtual-screens-by-key.png"
click_settings_at "$row_x" "$(row_y 1)"
settled_picture "$settings" "$out/4-virtual-screens.png" "$out/3-arrangement.png"
click_settings_at "$row_x" "$(row_y 5)"
settled_picture "$settings" "$out/5-arrangement.png" "$out/4-virtual-screens.png"
pages_differ="$(difference "$out/5-arrangement.png" "$out/4-virtual-screens.png")"
((pages_differ > 2000)) || fail "显示器排列 and 虚拟屏幕 look alike ($pages_differ pixels differ)"
ok "with the popup closed, one click on a row shows its page"

# The popup open over it: one click on 虚拟屏幕 closes the popup and shows the page.
step_past_reopen_guard
click_tray_icon
popup="$(wait_for "shown_window Velmora 400")" || fail "a click on the tray icon opened no popup within $wait_seconds s"
settled_picture root "$out/6-popup-open.png"
click_settings_at "$row_x" "$(row_y 1)"
wait_for "[[ -z \"\$(mapped $popup)\" ]] && echo closed" >/dev/null || fail "the click into the settings window left the popup open"
settled_picture root "$out/7-after-the-click.png" "$out/6-popup-open.png"
import -window "$settings" "$out/7-settings-after-the-click.png"
still="$(difference "$out/7-settings-after-the-click.png" "$out/5-arrangement.png")"
shown="$(difference "$out/7-settings-after-the-click.png" "$out/4-virtual-screens.png")"
((shown * 10 < pages_differ)) ||
    fail "the click that closed the popup did not reach the sidebar: the window still shows 显示器排列 ($shown pixels differ from 虚拟屏幕, $still from 显示器排列)"
ok "the click that closes the popup shows 虚拟屏幕 ($shown pixels differ from that page, $still from 显示器排列)"

# And again from 虚拟屏幕 back to 显示器排列, so the first round was no accident.
step_past_reopen_guard
click_tray_icon
popup="$(wait_for "shown_window Velmora 400")" || fail "the popup did not open a second time"
click_settings_at "$row_x" "$(row_y 5)"
wait_for "[[ -z \"\$(mapped $popup)\" ]] && echo closed" >/dev/null || fail "the second click left the popup open"
settled_picture "$settings" "$out/8-arrangement-after-the-click.png" "$out/7-settings-after-the-click.png"
back="$(difference "$out/8-arrangement-after-the-click.png" "$out/5-arrangement.png")"
((back * 10 < pages_differ)) || fail "the second closing click did not show 显示器排列 ($back pixels differ from it)"
ok "a second closing click shows 显示器排列"
