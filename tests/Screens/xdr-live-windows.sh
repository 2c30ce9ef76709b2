#!/usr/bin/env bash
# The real app under a virtual X server with extra XDR brightness on its first display
# (1512 x 982 at the top left): the settings window stays above the overlay and live
# (two Down keys in its sidebar show on the screen); the popup, open while the overlay
# takes its picture, leaves no trace once closed; a save dialog with a typed file name,
# open as XDR comes on, stays open with its text, saves, and leaves no trace, and the
# program answers clicks afterwards. Pictures go to <build>/xdr-live-windows.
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

shot() { settled_picture root "$1"; }
crop() { convert "$1" -crop "$2" +repage "$3"; }
differing() { compare -metric AE "$1" "$2" null: 2>&1 | awk '{print $1}' || true; }

start_tray_host

# In the sandbox, where the save dialog opens.
(cd "$SANDBOX" && exec "$app" --show-settings) >"$out/app.log" 2>&1 &
pids+=($!)
settings="$(wait_for "find_window 'Velmora 设置' 1020")" || fail "the settings window did not appear"
settings_area="$(geometry "$settings")"

timeout "$wait_seconds" "$app" 'velmora://toggle-xdr?display=1' >>"$out/app.log" 2>&1 || fail "the XDR toggle was not handed over"
xdr="$(wait_for overlay)" || fail "no XDR overlay appeared over display 1"
shot "$out/1-settings-on-xdr.png"
# Stacking order: the settings window above the overlay.
order="$(windows | awk -v a="$xdr" -v b="$settings" '$1 == a {print "overlay"} $1 == b {print "settings"}' | tr '\n' ' ')"
[[ "$order" == "settings overlay " ]] || fail "stacking (top first): $order"
ok "the settings window stacks above the XDR overlay"

# Two pages on in the sidebar: the screen shows the new page.
focus_window "$settings"
xdotool key --window "$settings" Down Down
crop "$out/1-settings-on-xdr.png" "$settings_area" "$out/page-before.png"
changed=""
deadline=$((SECONDS + wait_seconds))
while ((SECONDS < deadline)); do
    shot "$out/2-settings-page-3.png"
    crop "$out/2-settings-page-3.png" "$settings_area" "$out/page-after.png"
    changed="$(differing "$out/page-before.png" "$out/page-after.png")"
    [[ "$changed" != "0" ]] && break
    sleep 0.1
done
[[ "$changed" != "0" ]] || fail "the settings window changed page but the screen shows the old one"
ok "the new page is on the screen ($changed pixels changed)"

# The popup, open while XDR is turned off and on again: once closed, the screen where it
# was is what it was before the popup opened.
click_tray_icon
popup="$(wait_for "find_window Velmora 400")" || fail "the popup did not open"
popup_area="$(geometry "$popup")"
shot "$out/3-popup-open.png"
timeout "$wait_seconds" "$app" 'velmora://toggle-xdr?display=1' >>"$out/app.log" 2>&1 || fail "the XDR toggle (off) was not handed over"
wait_for "[[ -z \"\$(overlay)\" ]] && echo gone" >/dev/null || fail "the overlay did not go"
timeout "$wait_seconds" "$app" 'velmora://toggle-xdr?display=1' >>"$out/app.log" 2>&1 || fail "the XDR toggle (on) was not handed over"
wait_for overlay >/dev/null || fail "the overlay did not come back"
[[ -n "$(mapped "$popup")" ]] || fail "the popup closed when the overlay came back"
shot "$out/4-popup-on-new-overlay.png"
xdotool key Escape
wait_for "[[ -z \"\$(mapped $popup)\" ]] && echo closed" >/dev/null || fail "the popup did not close"
shot "$out/5-popup-closed.png"
crop "$out/2-settings-page-3.png" "$popup_area" "$out/popup-area-before.png"
crop "$out/5-popup-closed.png" "$popup_area" "$out/popup-area-after.png"
left="$(differing "$out/popup-area-before.png" "$out/popup-area-after.png")"
[[ "$left" == "0" ]] || fail "the closed popup left $left pixels behind"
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
settled_picture "$settings" "$out/page-3.png"
xdotool key --window "$settings" Down Down Down Down
settled_picture "$settings" "$out/6-overrides-page.png" "$out/page-3.png"
# Its "导出 EDID (.bin)" button: the accent-blue one at the right end of the EDID card's
# title row (which a status banner above the cards moves down).
read -r bw bh bx by <<<"$(convert "$out/6-overrides-page.png" -crop 320x300+680+100 +repage -fuzz 2% \
    -fill black +opaque 'srgb(38,141,254)' -fill white -opaque 'srgb(38,141,254)' -format '%@' info: | tr 'x+' '  ')"
((bw > 60 && bh > 15)) || fail "no export button on the overrides page (accent blue ${bw}x${bh})"
xdotool mousemove --window "$settings" $((680 + bx + bw / 2)) $((100 + by + bh / 2)) click 1
dialog="$(wait_for "find_window '导出显示器 EDID 原始二进制'")" || fail "the save dialog did not open within $wait_seconds s"
xdotool windowmove "$dialog" 700 320
wait_for "[[ \$(geometry $dialog) == *+700+320 ]] && echo moved" >/dev/null || fail "the save dialog did not move"
dialog_area="$(geometry "$dialog")"
focus_window "$dialog"
settled_picture "$dialog" "$out/dialog-opened.png"
name="velmora-typed-edid.bin"
xdotool key --window "$dialog" ctrl+a
xdotool type --window "$dialog" --delay 20 "$name"
# The focus goes on to the next control, so no blinking text cursor tells the pictures apart.
xdotool key --window "$dialog" Tab
settled_picture "$dialog" "$out/7-dialog-typed.png" "$out/dialog-opened.png"

toggle_xdr on
[[ -n "$(mapped "$dialog")" ]] || fail "the save dialog closed when XDR came on"
xdr="$(overlay)"
order="$(windows | awk -v a="$xdr" -v b="$dialog" '$1 == a {print "overlay"} $1 == b {print "dialog"}' | tr '\n' ' ')"
[[ "$order" == "dialog overlay " ]] || fail "stacking (top first): $order"
settled_picture "$dialog" "$out/8-dialog-on-xdr.png"
left="$(differing "$out/7-dialog-typed.png" "$out/8-dialog-on-xdr.png")"
[[ "$left" == "0" ]] || fail "the save dialog over the overlay shows $left pixels other than before, its typed name among them"
ok "the save dialog stays open above the overlay with its typed name"

focus_window "$dialog"
xdotool key Return
wait_for "[[ -s '$SANDBOX/$name' ]] && echo saved" >/dev/null || fail "the export wrote no $name within $wait_seconds s"
wait_for "[[ -z \"\$(mapped $dialog)\" ]] && echo closed" >/dev/null || fail "the save dialog did not close"
ok "the export saved $(stat -c %s "$SANDBOX/$name") bytes to the typed name"
! grep -q BadDrawable "$out/app.log" || fail "the app drew to a window that was gone (BadDrawable)"

# Beside the settings window, where the dialog was, the screen shows what a picture
# taken without the dialog shows.
shot "$out/9-dialog-closed.png"
toggle_xdr off
toggle_xdr on
shot "$out/10-fresh-overlay.png"
read -r w h x y <<<"$(tr 'x+' '  ' <<<"$dialog_area")"
beside="$((x + w > 1512 ? 1512 - 1020 : x + w - 1020))x${h}+1020+${y}"
crop "$out/9-dialog-closed.png" "$beside" "$out/dialog-area-after.png"
crop "$out/10-fresh-overlay.png" "$beside" "$out/dialog-area-fresh.png"
left="$(differing "$out/dialog-area-after.png" "$out/dialog-area-fresh.png")"
[[ "$left" == "0" ]] || fail "the closed save dialog left $left pixels in the overlay's picture"
ok "the closed save dialog left no trace"

# The program answers: a click on the sidebar's first page shows it, and the tray icon
# opens the popup.
settled_picture "$settings" "$out/page-7.png"
xdotool mousemove --window "$settings" 80 22 click 1
settled_picture "$settings" "$out/11-after-click.png" "$out/page-7.png"
ok "the settings window answers a click after the dialog"
click_tray_icon
popup="$(wait_for "find_window Velmora 400")" || fail "the tray icon opened no popup after the dialog"
xdotool key Escape
wait_for "[[ -z \"\$(mapped $popup)\" ]] && echo closed" >/dev/null || fail "the popup did not close"
ok "the tray icon opens the popup after the dialog"
