#!/usr/bin/env bash
# The real app under a virtual X server, by real key presses, beside velmoractl: a laptop
# grown to 1800×1169 by `velmoractl set-mode` after it was arranged, with a monitor right
# of it, one above it and one right of that. On the arrangement page the right monitor is
# chosen with the arrow keys on the canvas and made main with Space on "设为主屏": the
# whole desk moves by one vector, as `velmoractl list`, the state file and the page (the
# app reports the list its pages draw, VELMORA_TEST_REPORT_DISPLAYS) all show; the laptop
# made main again gives the desk back; the laptop's size set back while the monitor is main
# gives the desk as it was arranged, shifted. Output goes to <build>/make-main-after-size-change.
#
#   bash tests/Screens/make-main-after-size-change.sh [build-folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
app="$build/VelmoraApp"
ctl="$build/velmoractl"
out="$build/make-main-after-size-change"
name=make-main-after-size-change
source "$root/tests/Screens/own-x-server.sh" "$build"

# --- inside the virtual X server -------------------------------------------------------
source "$root/scripts/xvfb-app-session.sh"

fail() { echo "make-main-after-size-change: FAIL: $*" >&2; exit 1; }
ok() { echo "ok   $*"; }

export VELMORA_SIM_WORLD="$SANDBOX/desk.json"
cat >"$VELMORA_SIM_WORLD" <<'JSON'
{ "format": 1, "displays": [
  { "id": 1, "name": "Laptop", "builtIn": true,
    "modes": [ { "width": 1512, "height": 982, "scale": 2 }, { "width": 1800, "height": 1169, "scale": 2 } ] },
  { "id": 2, "name": "Right", "origin": [1512, 0], "modes": [ { "width": 1920, "height": 1080 } ] },
  { "id": 3, "name": "Above", "origin": [0, -1440], "modes": [ { "width": 2560, "height": 1440 } ] },
  { "id": 4, "name": "Far", "origin": [3432, 0], "modes": [ { "width": 1920, "height": 1080 } ] } ] }
JSON
state="$XDG_STATE_HOME/velmora/sim-state.json"

# Every display's place as `velmoractl list` prints it: "1@x,y 2@x,y …".
listed() {
    "$ctl" list | awk '/^Display ID: / { id = $3 } /^  Bounds: / { split($2, p, ","); printf "%s%s@%s,%s", sep, id, p[1], p[2]; sep = " " }'
}
# The same as the state file's origins give them.
stored() {
    tr -d ' \n' <"$state" | grep -o '{[^{}]*"origin":\[-\?[0-9]*,-\?[0-9]*\][^{}]*}' |
        sed -E 's/.*"id":([0-9]+).*"origin":\[(-?[0-9]+),(-?[0-9]+)\].*/\1@\2,\3/' | sort -n | paste -sd' '
}
# The last list the app's pages drew from, in the same form.
shown() {
    awk '/^display / { line = line sep $2 "@" $7; sep = " " } /^displays end/ { last = line; line = ""; sep = "" } END { print last }' \
        "$out/app.log" 2>/dev/null
}
last_focus() { grep -s '^focus ' "$out/app.log" | tail -1 || true; }
focus_count() { cat "$out/app.log" 2>/dev/null | grep -c '^focus ' || true; }

# Moves the keyboard focus with key $1 until it is on the control named $2.
focus_on() {
    local key="$1" control="$2" count
    for _ in $(seq 1 25); do
        last_focus | grep -qE " $control [0-9a-f]+\$" && return 0
        count="$(focus_count)"
        xdotool key --window "$settings" "$key"
        wait_for "(( \$(focus_count) > $count )) && echo moved" >/dev/null \
            || fail "$key did not move the keyboard focus (last: $(last_focus))"
    done
    fail "$key did not bring the keyboard focus to $control (last: $(last_focus))"
}

# Waits until `velmoractl list`, the state file and the app's page all show desk $1.
expect_desk() {
    local desk="$1" what="$2"
    wait_for "[[ \"\$(shown)\" == '$desk' ]] && echo shown" >/dev/null \
        || fail "$what: the page shows $(shown), not $desk"
    [[ "$(listed)" == "$desk" ]] || fail "$what: velmoractl lists $(listed), not $desk"
    [[ "$(stored)" == "$desk" ]] || fail "$what: the state file holds $(stored), not $desk"
    ok "$what: $desk"
}

# Chooses display number $1 (in the canvas's key order: left to right, top to bottom)
# with Home and Right on the canvas, then presses Space on "设为主屏".
make_main() {
    focus_on shift+Tab arrangementCanvas
    xdotool key --window "$settings" Home
    for _ in $(seq 2 "$1"); do xdotool key --window "$settings" Right; done
    focus_on Tab inspectorMainButton
    xdotool key --window "$settings" space
}

"$ctl" set-mode 1 1 >/dev/null || fail "velmoractl set-mode 1 1 failed"
grown="1@0,0 2@1800,0 3@0,-1440 4@3720,0"
[[ "$(listed)" == "$grown" ]] || fail "after set-mode the desk is $(listed)"

VELMORA_TEST_REPORT_FOCUS=1 VELMORA_TEST_REPORT_DISPLAYS=1 "$app" --show-settings >>"$out/app.log" 2>&1 &
pids+=($!)
settings="$(wait_for "find_window 'Velmora 设置' 1020")" || fail "the settings window did not appear"
focus_window "$settings"
wait_for "(( \$(focus_count) > 0 )) && echo focused" >/dev/null || fail "the settings window took no keyboard focus"
for _ in 1 2 3 4 5; do xdotool key --window "$settings" Down; done
focus_on Tab arrangementCanvas

# Key order: Above (0,-1440), Laptop (0,0), Right (1800,0), Far (3720,0).
make_main 3
expect_desk "1@-1800,0 2@0,0 3@-1800,-1440 4@1920,0" "the right monitor made main"
picture_when "$settings" "$out/right-main.png" 'painted "$picture"' || fail "no picture of the page"

# Key order now: Above (-1800,-1440), Laptop (-1800,0), Right (0,0), Far (1920,0).
make_main 2
expect_desk "$grown" "the laptop made main again"

make_main 3
expect_desk "1@-1800,0 2@0,0 3@-1800,-1440 4@1920,0" "the right monitor made main once more"
"$ctl" set-mode 1 0 >/dev/null || fail "velmoractl set-mode 1 0 failed"
expect_desk "1@-1512,0 2@0,0 3@-1512,-1440 4@1920,0" "the laptop back to 1512×982"
picture_when "$settings" "$out/laptop-back.png" 'painted "$picture"' || fail "no picture of the page"
