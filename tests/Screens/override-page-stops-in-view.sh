#!/usr/bin/env bash
# The real app under a virtual X server, by real key presses: on the page 覆盖配置与 EDID,
# Tab from the sidebar once round the page shows every stop whole, the override file's
# preview (a text box, which the page scrolls to as to any other stop) included, as the
# app reports the keyboard's place (VELMORA_TEST_REPORT_FOCUS). A picture of the window
# with the preview focused goes to <build>/override-page-stops-in-view.
#
#   bash tests/Screens/override-page-stops-in-view.sh [build-folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
app="$build/VelmoraApp"
out="$build/override-page-stops-in-view"
name=override-page-stops-in-view
source "$root/tests/Screens/own-x-server.sh" "$build"

# --- inside the virtual X server -------------------------------------------------------
source "$root/scripts/xvfb-app-session.sh"

fail() { echo "override-page-stops-in-view: FAIL: $*" >&2; exit 1; }
ok() { echo "ok   $*"; }

last_place() { grep -s '^place ' "$out/app.log" | tail -1 || true; }
# The control named in a place line ("-" for an unnamed one) and its id.
control_of() { awk '{ print $4 " " $5 }' <<<"$1"; }

: >"$out/app.log"
VELMORA_TEST_REPORT_FOCUS=1 "$app" --show-settings >>"$out/app.log" 2>&1 &
pids+=($!)
settings="$(wait_for "find_window 'Velmora 设置' 1020")" || fail "the settings window did not appear"
focus_window "$settings"
wait_for "(( \$(focus_count) > 0 )) && echo focused" >/dev/null || fail "the settings window took no keyboard focus"
# The sidebar's seventh page.
for _ in 1 2 3 4 5 6; do xdotool key --window "$settings" Down; done
wait_for "last_place | grep -E ' sidebarList .* view 1 ' " >/dev/null || fail "the sidebar lost the focus: $(last_place)"
picture_when "$settings" "$out/page.png" 'painted "$picture"' || fail "no picture of the page"

# Once round by Tab: each stop, once the focus is on it, comes to show whole.
preview=0
for stop in $(seq 1 60); do
    before="$(control_of "$(last_place)")"
    xdotool key --window "$settings" Tab
    now="$(wait_for "p=\"\$(last_place)\"; [[ \"\$(control_of \"\$p\")\" != '$before' ]] && echo \"\$p\"")" ||
        fail "Tab did not move the keyboard focus from $before"
    control="$(control_of "$now")"
    [[ "$control" == sidebarList* ]] && break
    wait_for "last_place | grep -F ' $control ' | grep ' view 1 '" >/dev/null ||
        fail "stop $stop, ${control%% *}, does not show whole: $(last_place)"
    ok "stop $stop: $(last_place)"
    if [[ "$control" == plistPreview* ]]; then
        preview=1
        picture_when "$settings" "$out/preview-focused.png" 'painted "$picture"' || fail "no picture of the page"
    fi
done
[[ "$(control_of "$(last_place)")" == sidebarList* ]] || fail "Tab did not come back to the sidebar"
((preview)) || fail "Tab never reached the override file's preview"
ok "every stop of the page showed whole, the preview included"
