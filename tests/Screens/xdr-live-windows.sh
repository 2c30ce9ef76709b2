#!/usr/bin/env bash
# The real app under a virtual X server with extra XDR brightness on its first display
# (1512 x 982 at the top left): the settings window stays above the overlay and live
# (two Down keys in its sidebar show on the screen); the popup, open while the overlay
# takes its picture, leaves no trace once closed; a save dialog with a typed file name,
# open as XDR comes on, stays open with its text, saves, and leaves no trace, and the
# program answers clicks afterwards. Each picture checked is taken once the screen shows
# what the step waits for (windows painted, a page changed, a trace gone), which a busy
# machine only delays. Pictures and the app's output (VELMORA_TEST_REPORT_FOCUS and
# _STATUS: where the keyboard is, what the status banner says) go to
# <build>/xdr-live-windows.
#
#   bash tests/Screens/xdr-live-windows.sh [build-folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
app="$build/VelmoraApp"
out="$build/xdr-live-windows"
name=xdr-live-windows
source "$root/tests/Screens/own-x-server.sh" "$build"

# --- inside the virtual X server -------------------------------------------------------
source "$root/scripts/xvfb-app-session.sh"

fail() { echo "xdr-live-windows: FAIL: $*" >&2; exit 1; }
ok() { echo "ok   $*"; }

# The top-level windows, top first: "id WxH+X+Y name".
windows() {
    xwininfo -root -children 2>/dev/null | awk '/^ +0x/ {
        if (match($0, /[0-9]+x[0-9]+\+-?[0-9]+\+-?[0-9]+/)) print $1, substr($0, RSTART, RLENGTH), $2 }'
}
mapped() { xwininfo -id "$1" 2>/dev/null | grep -q 'IsViewable' && echo "$1"; }
# The overlay: the window that covers the first display exactly.
overlay() { windows | awk '$2 == "1512x982+0+0" { print $1; exit }' | while read -r id; do mapped "$id"; done; }
geometry() { xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h "+" x "+" y}'; }

crop() { convert "$1" -crop "$2" +repage "$3"; }
differing() { compare -metric AE "$1" "$2" null: 2>&1 | awk '{print $1}' || true; }
# Window $1 over window $2 in the stacking order, with $3 and $4 the words for them.
stacked_over() {
    [[ "$(windows | awk -v a="$1" -v b="$2" -v an="$3" -v bn="$4" '$1 == a {print an} $1 == b {print bn}' |
        tr '\n' ' ')" == "$3 $4 " ]] && echo yes
}
# The sidebar row (1 for the first page) that picture $1 of the settings window shows
# selected: the one row, 32 pixels apart from y 22 on, whose left edge is not the
# sidebar's own colour (as far below the rows). Keys sent at once may be taken one by one,
# and a page between shows controls like the ones looked for.
selected_row() {
    convert "$1" -format "%[pixel:p{12,400}]$(for ((row = 0; row < 9; row++)); do printf ' %%[pixel:p{12,%d}]' $((22 + 32 * row)); done)" info: |
        awk '{ for (i = 2; i <= NF; i++) if ($i != $1) { n++; row = i - 1 } } END { if (n == 1) print row }'
}
# Whether the screen's part $2 of picture $1 is the part $2 of picture $3.
alike_in() { crop "$1" "$2" "$1.part.png" && crop "$3" "$2" "$1.reference.png" && alike "$1.part.png" "$1.reference.png"; }
# Lines the app printed as the keyboard focus went to a control of the save dialog's
# file name ($1 = "on") or to any other control ("off").
name_focus_lines() {
    if [[ $1 == on ]]; then grep -c '^focus .* QLineEdit fileNameEdit ' "$out/app.log" || true
    else grep -c '^focus ' "$out/app.log" || true; fi
}

start_tray_host

# In the sandbox, where the save dialog opens.
(cd "$SANDBOX" && VELMORA_TEST_REPORT_FOCUS=1 VELMORA_TEST_REPORT_STATUS=1 exec "$app" --show-settings) >"$out/app.log" 2>&1 &
pids+=($!)
settings="$(wait_for "find_window 'Velmora 设置' 1020")" || fail "the settings window did not appear"
settings_area="$(geometry "$settings")"

timeout "$wait_seconds" "$app" 'velmora://toggle-xdr?display=1' >>"$out/app.log" 2>&1 || fail "the XDR toggle was not handed over"
xdr="$(wait_for overlay)" || fail "no XDR overlay appeared over display 1"
# Stacking order: the settings window above the overlay (it is raised there once the
# overlay is up), and painted there.
wait_for "stacked_over $settings $xdr settings overlay" >/dev/null ||
    fail "stacking (top first): $(windows | awk -v a="$xdr" -v b="$settings" '$1 == a {print "overlay"} $1 == b {print "settings"}' | tr '\n' ' ')"
picture_when root "$out/1-settings-on-xdr.png" 'painted "$picture" "$settings_area"' ||
    fail "the settings window above the overlay was not painted within $wait_seconds s"
ok "the settings window stacks above the XDR overlay"

# Two pages on in the sidebar: the screen shows the new page.
focus_window "$settings"
xdotool key --window "$settings" Down Down
crop "$out/1-settings-on-xdr.png" "$settings_area" "$out/page-before.png"
picture_when root "$out/2-settings-page-3.png" 'crop "$picture" "$settings_area" "$out/page-after.png" &&
    [[ "$(selected_row "$out/page-after.png")" == 3 ]] && ! alike "$out/page-before.png" "$out/page-after.png" &&
    painted "$out/page-after.png"' ||
    fail "the settings window changed page but the screen shows the old one"
ok "the new page is on the screen ($(differing "$out/page-before.png" "$out/page-after.png") pixels changed)"

# The popup, open while XDR is turned off and on again: once closed, the screen where it
# was is what it was before the popup opened.
click_tray_icon
popup="$(wait_for "find_window Velmora 400")" || fail "the popup did not open"
popup_area="$(geometry "$popup")"
picture_when root "$out/3-popup-open.png" 'painted "$picture" "$popup_area"' || fail "the popup was not painted within $wait_seconds s"
timeout "$wait_seconds" "$app" 'velmora://toggle-xdr?display=1' >>"$out/app.log" 2>&1 || fail "the XDR toggle (off) was not handed over"
wait_for "[[ -z \"\$(overlay)\" ]] && echo gone" >/dev/null || fail "the overlay did not go"
timeout "$wait_seconds" "$app" 'velmora://toggle-xdr?display=1' >>"$out/app.log" 2>&1 || fail "the XDR toggle (on) was not handed over"
wait_for overlay >/dev/null || fail "the overlay did not come back"
[[ -n "$(mapped "$popup")" ]] || fail "the popup closed when the overlay came back"
picture_when root "$out/4-popup-on-new-overlay.png" 'painted "$picture" "$popup_area"' ||
    fail "the popup was not painted above the new overlay within $wait_seconds s"
xdotool key Escape
wait_for "[[ -z \"\$(mapped $popup)\" ]] && echo closed" >/dev/null || fail "the popup did not close"
# What was under the popup is painted again once the program has seen it go; a trace is
# a part that never comes back.
picture_when root "$out/5-popup-closed.png" 'alike_in "$picture" "$popup_area" "$out/2-settings-page-3.png"' ||
    fail "the closed popup left $(crop "$out/2-settings-page-3.png" "$popup_area" "$out/popup-area-before.png"
        crop "$out/5-popup-closed.png" "$popup_area" "$out/popup-area-after.png"
        differing "$out/popup-area-before.png" "$out/popup-area-after.png") pixels behind"
ok "the closed popup left no trace"

# A save dialog with a typed file name is open on the XDR display, partly beside the
# settings window, as XDR comes on: it stays open, above the overlay, with its text; it
# saves; once closed it leaves nothing in the overlay's picture; and the program answers
# clicks and the tray icon afterwards.
toggle_xdr() {
    timeout "$wait_seconds" "$app" 'velmora://toggle-xdr?display=1' >>"$out/app.log" 2>&1 \
        || fail "the XDR toggle ($1) was not handed over"
    if [[ $1 == on ]]; then
        wait_for overlay >/dev/null || fail "no XDR overlay appeared within $wait_seconds s"
    else
        wait_for "[[ -z \"\$(overlay)\" ]] && echo gone" >/dev/null || fail "the overlay did not go within $wait_seconds s"
    fi
}
toggle_xdr off
# The overrides and EDID page, four pages further down the sidebar.
focus_window "$settings"
picture_when "$settings" "$out/page-3.png" 'painted "$picture"' || fail "the settings window was not painted within $wait_seconds s"
xdotool key --window "$settings" Down Down Down Down
# Its "导出 EDID (.bin)" button: the accent-blue one at the right end of the EDID card's
# title row (which a status banner above the cards moves down).
bw=0 bh=0 bx=0 by=0
export_button() {
    read -r bw bh bx by <<<"$(convert "$1" -crop 320x300+680+100 +repage -fuzz 2% \
        -fill black +opaque 'srgb(38,141,254)' -fill white -opaque 'srgb(38,141,254)' -format '%@' info: | tr 'x+' '  ')"
    ((bw > 60 && bh > 15))
}
picture_when "$settings" "$out/6-overrides-page.png" \
    '[[ "$(selected_row "$picture")" == 7 ]] && ! alike "$picture" "$out/page-3.png" && painted "$picture" &&
        export_button "$picture"' ||
    fail "no export button on the overrides page within $wait_seconds s (row $(selected_row "$out/6-overrides-page.png") selected, accent blue ${bw}x${bh})"
xdotool mousemove --window "$settings" $((680 + bx + bw / 2)) $((100 + by + bh / 2)) click 1
dialog="$(wait_for "find_window '导出显示器 EDID 原始二进制'")" || fail "the save dialog did not open within $wait_seconds s"
xdotool windowmove "$dialog" 700 320
wait_for "[[ \$(geometry $dialog) == *+700+320 ]] && echo moved" >/dev/null || fail "the save dialog did not move"
dialog_area="$(geometry "$dialog")"
focus_window "$dialog"
wait_for "(( \$(name_focus_lines on) >= 1 )) && echo focused" >/dev/null ||
    fail "the save dialog's file name did not take the keyboard focus within $wait_seconds s"
picture_when "$dialog" "$out/dialog-opened.png" 'painted "$picture"' || fail "the save dialog was not painted within $wait_seconds s"
name="velmora-typed-edid.bin"
xdotool key --window "$dialog" ctrl+a
xdotool type --window "$dialog" --delay 20 "$name"
# The focus goes on to the next control, so no blinking text cursor tells the pictures
# apart. Once the app reports it there, it has taken every key typed before.
count="$(name_focus_lines off)"
xdotool key --window "$dialog" Tab
wait_for "(( \$(name_focus_lines off) > $count )) && echo moved" >/dev/null ||
    fail "Tab did not move the focus on from the file name within $wait_seconds s"
# The repaint for the last keys comes after that report: the picture is the typed one
# when it shows a change and a second look after it shows no more.
picture_when "$dialog" "$out/7-dialog-typed.png" \
    '! alike "$picture" "$out/dialog-opened.png" && painted "$picture" && steady "$dialog" "$picture"' ||
    fail "the save dialog did not show the typed name within $wait_seconds s"

toggle_xdr on
[[ -n "$(mapped "$dialog")" ]] || fail "the save dialog closed when XDR came on"
xdr="$(overlay)"
# Raised over the overlay in a queued call, and painted there only after that: until
# then the dialog's place shows the overlay, not yet painted itself (black).
wait_for "stacked_over $dialog $xdr dialog overlay" >/dev/null ||
    fail "stacking (top first): $(windows | awk -v a="$xdr" -v b="$dialog" '$1 == a {print "overlay"} $1 == b {print "dialog"}' | tr '\n' ' ')"
picture_when "$dialog" "$out/8-dialog-on-xdr.png" 'alike "$picture" "$out/7-dialog-typed.png"' ||
    fail "the save dialog over the overlay shows $(differing "$out/7-dialog-typed.png" "$out/8-dialog-on-xdr.png") pixels other than before, its typed name among them"
[[ -n "$(mapped "$dialog")" ]] || fail "the save dialog closed when XDR came on"
ok "the save dialog stays open above the overlay with its typed name"

focus_window "$dialog"
xdotool key Return
# Done once the app says so: the file is written beside its name and renamed over it.
wait_for "grep -qxF 'status 已导出 EDID 至 $name' '$out/app.log' && echo saved" >/dev/null ||
    fail "the export reported no save to $name within $wait_seconds s ($(grep '^status' "$out/app.log" | tail -1))"
[[ -s "$SANDBOX/$name" ]] || fail "the export reported a save but $name is empty or missing"
wait_for "[[ -z \"\$(mapped $dialog)\" ]] && echo closed" >/dev/null || fail "the save dialog did not close"
ok "the export saved $(stat -c %s "$SANDBOX/$name") bytes to the typed name"
! grep -q BadDrawable "$out/app.log" || fail "the app drew to a window that was gone (BadDrawable)"

# Beside the settings window, where the dialog was, the screen shows what pictures taken
# without the dialog show: the overlay's before the dialog opened, and a fresh overlay's.
# Until the overlay has painted the place the dialog left, the screen still shows the
# dialog there; a trace is what stays.
read -r w h x y <<<"$(tr 'x+' '  ' <<<"$dialog_area")"
beside="$((x + w > 1512 ? 1512 - 1020 : x + w - 1020))x${h}+1020+${y}"
trace() {
    crop "$1" "$beside" "$out/dialog-area-after.png"
    crop "$2" "$beside" "$out/dialog-area-without.png"
    differing "$out/dialog-area-without.png" "$out/dialog-area-after.png"
}
picture_when root "$out/9-dialog-closed.png" 'alike_in "$picture" "$beside" "$out/1-settings-on-xdr.png"' ||
    fail "the closed save dialog left $(trace "$out/9-dialog-closed.png" "$out/1-settings-on-xdr.png") pixels in the overlay's picture"
toggle_xdr off
toggle_xdr on
picture_when root "$out/10-fresh-overlay.png" 'alike_in "$picture" "$beside" "$out/9-dialog-closed.png"' ||
    fail "a fresh overlay shows $(trace "$out/9-dialog-closed.png" "$out/10-fresh-overlay.png") pixels other than the old one where the dialog was"
ok "the closed save dialog left no trace"

# The program answers: a click on the sidebar's first page shows it, and the tray icon
# opens the popup.
picture_when "$settings" "$out/page-7.png" 'painted "$picture"' || fail "the settings window was not painted within $wait_seconds s"
xdotool mousemove --window "$settings" 80 22 click 1
picture_when "$settings" "$out/11-after-click.png" \
    '[[ "$(selected_row "$picture")" == 1 ]] && ! alike "$picture" "$out/page-7.png" && painted "$picture"' ||
    fail "the settings window did not answer a click on its first page within $wait_seconds s"
ok "the settings window answers a click after the dialog"
click_tray_icon
popup="$(wait_for "find_window Velmora 400")" || fail "the tray icon opened no popup after the dialog"
xdotool key Escape
wait_for "[[ -z \"\$(mapped $popup)\" ]] && echo closed" >/dev/null || fail "the popup did not close"
ok "the tray icon opens the popup after the dialog"
