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
# Whether the sidebar_change of $1 and $2 spans two rows.
sidebar_rows_changed() {
    local w h
    read -r w h _ <<<"$(sidebar_change "$1" "$2")"
    ((w > 20 && h > 20))
}
# Whether picture $1 shows the page of picture $2 and not that of $3: it differs from $2
# in under a tenth of the pixels in which $2 and $3 differ (a ring, a hover aside).
shows_page() { (($(difference "$1" "$2") * 10 < $(difference "$2" "$3"))); }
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
picture_when "$settings" "$out/1-displays.png" 'painted "$picture"' || fail "the settings window was not painted within $wait_seconds s"
xdotool key --window "$settings" Down
# The sidebar's rows are what the window shows changed once it has painted the next page.
picture_when "$settings" "$out/2-virtual-screens-by-key.png" \
    '! alike "$picture" "$out/1-displays.png" && painted "$picture" && sidebar_rows_changed "$out/1-displays.png" "$picture"' ||
    fail "the down arrow changed no rows of the sidebar within $wait_seconds s"
read -r rows_w rows_h rows_x rows_y <<<"$(sidebar_change "$out/1-displays.png" "$out/2-virtual-screens-by-key.png")"
((rows_w > 20 && rows_h > 20)) || fail "the down arrow changed no rows of the sidebar (${rows_w}x${rows_h})"
pitch=$(((rows_h + 1) / 2))
row_x=$((rows_x + rows_w / 2))
row_y() { echo $((rows_y + pitch / 2 + $1 * pitch)); }
ok "the sidebar's rows are $pitch px apart, the first at y $(row_y 0)"

# With the popup closed, a click on a row shows its page: 显示器排列 (the sixth page), then
# 虚拟屏幕 (the second), the picture every later click on it is held against.
# Each page is taken once the window shows it: a page unlike the one before (by more
# than a ring or a hover), painted; the second 显示器排列 shows the first one's page.
click_settings_at "$row_x" "$(row_y 5)"
picture_when "$settings" "$out/3-arrangement.png" \
    'painted "$picture" && (($(difference "$picture" "$out/2-virtual-screens-by-key.png") > 2000))' ||
    fail "a click on 显示器排列 did not show it within $wait_seconds s"
click_settings_at "$row_x" "$(row_y 1)"
picture_when "$settings" "$out/4-virtual-screens.png" \
    'painted "$picture" && shows_page "$picture" "$out/2-virtual-screens-by-key.png" "$out/3-arrangement.png"' ||
    fail "a click on 虚拟屏幕 did not show it within $wait_seconds s"
click_settings_at "$row_x" "$(row_y 5)"
picture_when "$settings" "$out/5-arrangement.png" \
    'painted "$picture" && shows_page "$picture" "$out/3-arrangement.png" "$out/4-virtual-screens.png"' ||
    fail "the second click on 显示器排列 did not show it within $wait_seconds s"
pages_differ="$(difference "$out/5-arrangement.png" "$out/4-virtual-screens.png")"
((pages_differ > 2000)) || fail "显示器排列 and 虚拟屏幕 look alike ($pages_differ pixels differ)"
ok "with the popup closed, one click on a row shows its page"

# The popup open over it: one click on 虚拟屏幕 closes the popup and shows the page.
step_past_reopen_guard
click_tray_icon
popup="$(wait_for "shown_window Velmora 400")" || fail "a click on the tray icon opened no popup within $wait_seconds s"
picture_when "$popup" "$out/6-popup-open.png" 'painted "$picture"' || fail "the popup was not painted within $wait_seconds s"
click_settings_at "$row_x" "$(row_y 1)"
wait_for "[[ -z \"\$(mapped $popup)\" ]] && echo closed" >/dev/null || fail "the click into the settings window left the popup open"
# The page the click asked for, once the window shows it; the old page still there after
# the wait is the fault.
if ! picture_when "$settings" "$out/7-settings-after-the-click.png" \
    'painted "$picture" && shows_page "$picture" "$out/4-virtual-screens.png" "$out/5-arrangement.png"'; then
    still="$(difference "$out/7-settings-after-the-click.png" "$out/5-arrangement.png")"
    shown="$(difference "$out/7-settings-after-the-click.png" "$out/4-virtual-screens.png")"
    fail "the click that closed the popup did not reach the sidebar: the window still shows 显示器排列 ($shown pixels differ from 虚拟屏幕, $still from 显示器排列)"
fi
import -window root "$out/7-after-the-click.png"
still="$(difference "$out/7-settings-after-the-click.png" "$out/5-arrangement.png")"
shown="$(difference "$out/7-settings-after-the-click.png" "$out/4-virtual-screens.png")"
ok "the click that closes the popup shows 虚拟屏幕 ($shown pixels differ from that page, $still from 显示器排列)"

# And again from 虚拟屏幕 back to 显示器排列, so the first round was no accident.
step_past_reopen_guard
click_tray_icon
popup="$(wait_for "shown_window Velmora 400")" || fail "the popup did not open a second time"
click_settings_at "$row_x" "$(row_y 5)"
wait_for "[[ -z \"\$(mapped $popup)\" ]] && echo closed" >/dev/null || fail "the second click left the popup open"
picture_when "$settings" "$out/8-arrangement-after-the-click.png" \
    'painted "$picture" && shows_page "$picture" "$out/5-arrangement.png" "$out/4-virtual-screens.png"' ||
    fail "the second closing click did not show 显示器排列 ($(difference "$out/8-arrangement-after-the-click.png" "$out/5-arrangement.png") pixels differ from it)"
ok "a second closing click shows 显示器排列"
