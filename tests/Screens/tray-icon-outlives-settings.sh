#!/usr/bin/env bash
# The real app under a virtual X server with a tray host: its settings window, closed the
# way a window manager's close button closes it (a WM_DELETE_WINDOW client message), goes
# away and takes nothing else with it. After each close, once the app has gone back to
# the accessory policy, the tray icon keeps its place and size in the tray host and a
# click on it opens the popup. Three rounds: the window shown at launch; brought back by
# a second launch with --show-settings; opened from the popup's settings button.
# Pictures and the app's output go to <build>/tray-icon-outlives-settings.
#
#   bash tests/Screens/tray-icon-outlives-settings.sh [build-folder] [wm-delete-window-helper]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
helper="${2:-$build/tests/Screens/xvfb_wm_delete_window}"
app="$build/VelmoraApp"

if [[ -z "$helper" || ! -x "$helper" ]]; then
    echo "SKIPPED: no helper to send WM_DELETE_WINDOW (the X client library libxcb1-dev was missing at build time)"
    exit 77
fi
out="$build/tray-icon-outlives-settings"
name=tray-icon-outlives-settings
source "$root/tests/Screens/own-x-server.sh" "$build" "$helper"

# --- inside the virtual X server -------------------------------------------------------
source "$root/scripts/xvfb-app-session.sh"

fail() { echo "tray-icon-outlives-settings: FAIL: $*" >&2; exit 1; }
ok() { echo "ok   $*"; }

panel() { xdotool search --classname '^panel$' | head -1; }
mapped() { xwininfo -id "$1" 2>/dev/null | grep -q 'IsViewable' && echo "$1"; }
# A shown top-level window named exactly $1 with width $2 (a hidden popup keeps its window).
shown_window() {
    xwininfo -root -children 2>/dev/null | awk -v name="\"$1\":" -v width="$2" '
        index($0, name) && match($0, /[0-9]+x[0-9]+\+/) {
            split(substr($0, RSTART, RLENGTH - 1), wh, "x"); if (wh[1] == width) print $1 }' |
        while read -r id; do mapped "$id" && break; done
}
# The tray icon's window inside the tray host's panel: "id WxH".
tray_icon() {
    xwininfo -id "$(panel)" -tree 2>/dev/null | awk '/"Velmora"/ {
        if (match($0, /[0-9]+x[0-9]+\+/)) { print $1, substr($0, RSTART, RLENGTH - 1); exit } }'
}
# Lines the app printed as its activation policy turned accessory.
accessory_count() { grep -c '^activation-policy accessory$' "$out/app.log" || true; }

# The popup's header carries one red glyph, the quit button's; the settings button is
# the next button to its left.
click_popup_settings_button() {
    local popup="$1" bw=0 bh=0 bx by X Y
    quit_glyph() {
        read -r bw bh bx by <<<"$(convert "$1" -crop 400x60+0+0 +repage -fuzz 12% \
            -fill black +opaque 'srgb(255,64,53)' -fill white -opaque 'srgb(255,64,53)' -format '%@' info: | tr 'x+' '  ')"
        ((bw > 4 && bh > 4))
    }
    picture_when "$popup" "$out/popup-before-settings.png" 'painted "$picture" && quit_glyph "$picture"' ||
        fail "no quit button (red glyph) in the popup's header within $wait_seconds s (${bw}x${bh})"
    eval "$(xdotool getwindowgeometry --shell "$popup")"
    xdotool mousemove $((X + bx - 30)) $((Y + by + bh / 2)) click 1
}

# The click that closes the popup from outside also reaches the icon, so the app ignores
# an icon click within 250 ms of the popup closing. A person's next click comes later;
# so does this test's.
popup_closed_at=0
step_past_reopen_guard() {
    local now
    now="$(date +%s%N)"
    if ((now - popup_closed_at < 300000000)); then
        sleep "0.$(printf '%09d' $((300000000 - (now - popup_closed_at))))"
    fi
}

start_tray_host
VELMORA_TEST_REPORT_POLICY=1 "$app" --show-settings >"$out/app.log" 2>&1 &
pids+=($!)
settings="$(wait_for "shown_window 'Velmora 设置' 1020")" || fail "the settings window did not appear within $wait_seconds s"
embedded="$(wait_for "tray_icon | awk '{ split(\$2, s, \"x\"); if (s[1] > 8 && s[2] > 8) print }'")" \
    || fail "the tray icon was not embedded in the tray host within $wait_seconds s"
read -r _ icon_size <<<"$embedded"
ok "the tray icon sits in the tray host at $icon_size"

# Closes the settings window $1 as a window manager does, waits until the app has gone
# back to the accessory policy for the $2-th time, then clicks the tray icon: the popup
# opens (its window id goes to $popup, left open) and the icon is as large as it was.
close_settings_and_check_tray() {
    local window="$1" round="$2" now_size
    local closes next
    # A launch with --show-settings fronts the settings window 0.2 s after it starts and
    # builds a new one when none is shown then: a close that comes first is followed by
    # that window, which is closed in turn. It is built once, so two closes suffice.
    for ((closes = 1; ; closes++)); do
        "$helper" "$window" || fail "round $round: WM_DELETE_WINDOW could not be sent to the settings window"
        wait_for "[[ -z \"\$(mapped $window)\" ]] && echo closed" >/dev/null \
            || fail "round $round: the settings window did not close within $wait_seconds s of WM_DELETE_WINDOW"
        next="$(wait_for "(( \$(accessory_count) >= $round )) && echo accessory || shown_window 'Velmora 设置' 1020")" \
            || fail "round $round: the app did not go back to the accessory policy within $wait_seconds s"
        [[ "$next" == accessory ]] && break
        ((closes < 2)) || fail "round $round: a settings window came back after $closes closes"
        window="$next"
    done
    step_past_reopen_guard
    click_tray_icon
    popup="$(wait_for "shown_window Velmora 400")" \
        || fail "round $round: a click on the tray icon opened no popup within $wait_seconds s ($(xwininfo -root -tree | grep -F '"Velmora"' | tr -s ' ' | tr '\n' ';'))"
    read -r _ now_size <<<"$(tray_icon)"
    [[ "$now_size" == "$icon_size" ]] \
        || fail "round $round: the tray icon's window is ${now_size:-gone} in the tray host, was $icon_size"
    picture_when "$popup" "$out/round-$round-popup.png" 'painted "$picture"' ||
        fail "round $round: the popup was not painted within $wait_seconds s"
    ok "round $round: settings closed; the tray icon keeps $icon_size and opens the popup"
}

# Round 1: the window shown at launch.
close_settings_and_check_tray "$settings" 1
xdotool key Escape
wait_for "[[ -z \"\$(mapped $popup)\" ]] && echo closed" >/dev/null || fail "the popup did not close on Escape"
popup_closed_at="$(date +%s%N)"

# Round 2: a second launch with --show-settings brings the window back.
timeout "$wait_seconds" "$app" --show-settings >>"$out/app.log" 2>&1 || fail "the second launch was not handed over"
settings="$(wait_for "shown_window 'Velmora 设置' 1020")" || fail "round 2: the settings window did not come back"
close_settings_and_check_tray "$settings" 2

# Round 3: from the popup (open since round 2), its settings button.
click_popup_settings_button "$popup"
settings="$(wait_for "shown_window 'Velmora 设置' 1020")" || fail "round 3: the popup's settings button opened no settings window"
wait_for "[[ -z \"\$(mapped $popup)\" ]] && echo closed" >/dev/null || fail "round 3: the popup stayed open over the settings window"
popup_closed_at="$(date +%s%N)"
close_settings_and_check_tray "$settings" 3
xdotool key Escape
wait_for "[[ -z \"\$(mapped $popup)\" ]] && echo closed" >/dev/null || fail "the popup did not close on Escape"
ok "three rounds: the tray icon outlives the settings window"
