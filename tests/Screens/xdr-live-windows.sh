#!/usr/bin/env bash
# The real app under a virtual X server with extra XDR brightness on its first display
# (1512 x 982 at the top left): the settings window stays above the overlay and live
# (two Down keys in its sidebar show on the screen), and the popup, open while the
# overlay takes its picture, leaves no trace once closed. Pictures go to
# <build>/xdr-live-windows.
#
#   bash tests/Screens/xdr-live-windows.sh [build-folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
app="$build/VelmoraApp"
out="$build/xdr-live-windows"

for tool in xvfb-run trayer xdotool xwininfo import compare convert; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIPPED: $tool is missing (bash scripts/install-deps.sh)"
        exit 77
    fi
done
[[ -x "$app" ]] || { echo "xdr-live-windows: $app is not built" >&2; exit 1; }

if [[ -z "${VELMORA_XDR_INNER:-}" ]]; then
    rm -rf "$out"
    mkdir -p "$out"
    sandbox="$(mktemp -d)"
    trap 'rm -rf "$sandbox"' EXIT
    VELMORA_XDR_INNER=1 SANDBOX="$sandbox" \
        xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" bash "$0" "$build"
    exit $?
fi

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

# The screen once it has stopped changing (two pictures 100 ms apart alike), to $1.
shot() {
    local file="$1" previous="$1.prev.png"
    import -window root "$previous"
    for ((i = 0; i < 100; i++)); do
        sleep 0.1
        import -window root "$file"
        if [[ "$(compare -metric AE "$previous" "$file" null: 2>&1 || true)" == "0" ]]; then
            rm -f "$previous"
            return 0
        fi
        mv "$file" "$previous"
    done
    fail "the screen did not settle for $file"
}
crop() { convert "$1" -crop "$2" +repage "$3"; }
differing() { compare -metric AE "$1" "$2" null: 2>&1 | awk '{print $1}' || true; }

start_tray_host

"$app" --show-settings >"$out/app.log" 2>&1 &
pids+=($!)
settings="$(wait_for "find_window 'Velmora 设置' 1020" 15)" || fail "the settings window did not appear"
settings_area="$(geometry "$settings")"

timeout 10 "$app" 'velmora://toggle-xdr?display=1' >>"$out/app.log" 2>&1 || fail "the XDR toggle was not handed over"
xdr="$(wait_for overlay 10)" || fail "no XDR overlay appeared over display 1"
shot "$out/1-settings-on-xdr.png"
# Stacking order: the settings window above the overlay.
order="$(windows | awk -v a="$xdr" -v b="$settings" '$1 == a {print "overlay"} $1 == b {print "settings"}' | tr '\n' ' ')"
[[ "$order" == "settings overlay " ]] || fail "stacking (top first): $order"
ok "the settings window stacks above the XDR overlay"

# Two pages on in the sidebar: the screen shows the new page.
xdotool windowfocus --sync "$settings" 2>/dev/null || xdotool windowfocus "$settings"
xdotool key --window "$settings" Down Down
crop "$out/1-settings-on-xdr.png" "$settings_area" "$out/page-before.png"
changed=""
for ((i = 0; i < 30; i++)); do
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
popup="$(wait_for "find_window Velmora 400" 10)" || fail "the popup did not open"
popup_area="$(geometry "$popup")"
shot "$out/3-popup-open.png"
timeout 10 "$app" 'velmora://toggle-xdr?display=1' >>"$out/app.log" 2>&1 || fail "the XDR toggle (off) was not handed over"
wait_for "[[ -z \"\$(overlay)\" ]] && echo gone" 10 >/dev/null || fail "the overlay did not go"
timeout 10 "$app" 'velmora://toggle-xdr?display=1' >>"$out/app.log" 2>&1 || fail "the XDR toggle (on) was not handed over"
wait_for overlay 10 >/dev/null || fail "the overlay did not come back"
[[ -n "$(mapped "$popup")" ]] || fail "the popup closed when the overlay came back"
shot "$out/4-popup-on-new-overlay.png"
xdotool key Escape
wait_for "[[ -z \"\$(mapped $popup)\" ]] && echo closed" 5 >/dev/null || fail "the popup did not close"
shot "$out/5-popup-closed.png"
crop "$out/2-settings-page-3.png" "$popup_area" "$out/popup-area-before.png"
crop "$out/5-popup-closed.png" "$popup_area" "$out/popup-area-after.png"
left="$(differing "$out/popup-area-before.png" "$out/popup-area-after.png")"
[[ "$left" == "0" ]] || fail "the closed popup left $left pixels behind"
ok "the closed popup left no trace"
