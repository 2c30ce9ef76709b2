#!/usr/bin/env bash
# The real app under a virtual X server, by real key presses, beside velmoractl: a laptop
# grown to 1800×1169 by `velmoractl set-mode` after it was arranged, with a monitor right
# of it, one above it and one right of that. On the arrangement page the right monitor is
# chosen with the arrow keys on the canvas and made main with Space on "设为主屏": the
# whole desk moves by one vector, as `velmoractl list`, the state file and the page (the
# app reports the list its pages draw, VELMORA_TEST_REPORT_DISPLAYS) all show; the laptop
# made main again gives the desk back; the laptop's size set back while the monitor is main
# gives the desk as it was arranged, shifted. Then undocked (the same desk run with a world
# of the laptop alone): two screens of the app's made by URL, one right of the grown laptop
# and one typed under it on the page, the first made main: the laptop and the screen under
# it move by one vector; docked again (the app started anew with the monitors), the screen
# under the laptop and the monitors come back where they were beside it. Output goes to
# <build>/make-main-after-size-change.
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
docked="$VELMORA_SIM_WORLD"
undocked="$SANDBOX/undocked.json"
sed -n '1,3p' "$docked" | sed '$ s/},$/} ] }/' >"$undocked"
state="$XDG_STATE_HOME/velmora/sim-state.json"

source "$root/tests/Screens/arrangement-page-session.sh"
"$ctl" set-mode 1 1 >/dev/null || fail "velmoractl set-mode 1 1 failed"
grown="1@0,0 2@1800,0 3@0,-1440 4@3720,0"
[[ "$(listed)" == "$grown" ]] || fail "after set-mode the desk is $(listed)"

start_app "docked"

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

# --- undocked, with two screens of the app's --------------------------------------------
# Every display's place beside the laptop, by name: "Above@0,-1440 Far@… ".
beside_laptop() {
    local lx ly
    IFS=, read -r lx ly <<<"$(place Laptop)"
    "$ctl" list | awk -v lx="$lx" -v ly="$ly" '/^Display ID: / { name = substr($4, 2, length($4) - 2) }
        /^  Bounds: / { split($2, p, ","); print name "@" (p[1] - lx) "," (p[2] - ly) }' | sort | paste -sd' '
}

# A day undocked and docked again: the desk arranged docked with the laptop grown; the app
# started undocked makes Pad (right of the laptop) and Tmp, which is typed under the
# laptop and applied; Pad made main when $1 is "pad-main"; the app ends and starts again
# docked. Leaves the docked desk beside the laptop in $docked_desk.
undocked_day() {
    rm -f "$state" "$XDG_DATA_HOME/Velmora/config.json"
    export VELMORA_SIM_WORLD="$docked"
    "$ctl" set-mode 1 1 >/dev/null || fail "velmoractl set-mode 1 1 failed"
    export VELMORA_SIM_WORLD="$undocked"
    start_app "undocked"
    "$app" 'velmora://create-virtual?name=Pad&width=1920&height=1080&hidpi=false' || fail "the URL making Pad was not taken"
    [[ "$(wait_for '[[ -n "$(place Pad)" ]] && place Pad')" == 1800,0 ]] || fail "Pad is at $(place Pad), not right of the laptop"
    "$app" 'velmora://create-virtual?name=Tmp&width=1280&height=720&hidpi=false' || fail "the URL making Tmp was not taken"
    wait_for '[[ -n "$(place Tmp)" ]] && echo made' >/dev/null || fail "Tmp was not made"
    # Tmp is the last in the canvas's key order; 0 and 1169 typed into its fields, applied.
    focus_on shift+Tab arrangementCanvas
    xdotool key --window "$settings" End
    focus_on Tab originXField
    xdotool key --window "$settings" ctrl+a && xdotool type --window "$settings" 0
    focus_on Tab originYField
    xdotool key --window "$settings" ctrl+a && xdotool type --window "$settings" 1169
    focus_on Tab mirrorPicker
    focus_on shift+Tab applyArrangementButton
    xdotool key --window "$settings" space
    [[ "$(wait_for '[[ "$(place Tmp)" == 0,1169 ]] && place Tmp')" == 0,1169 ]] || fail "Tmp is at $(place Tmp) after the apply"
    if [[ "$1" == pad-main ]]; then
        local pad tmp
        pad="$(id_of Pad)" tmp="$(id_of Tmp)"
        # Key order: Laptop (0,0), Tmp (0,1169), Pad (1800,0).
        make_main 3
        expect_desk "1@-1800,0 $pad@0,0 $tmp@-1800,1169" "undocked, Pad made main"
        picture_when "$settings" "$out/undocked-pad-main.png" 'painted "$picture"' || fail "no picture of the page"
    fi
    # Docked: the app ends (its screens with it) and starts again with the monitors.
    quit_app
    export VELMORA_SIM_WORLD="$docked"
    start_app "docked"
    wait_for '[[ -n "$(place Pad)" && -n "$(place Tmp)" ]] && echo back' >/dev/null || fail "the screens did not come back"
    cp "$state" "$out/state-docked-$1.json"
    picture_when "$settings" "$out/docked-$1.png" 'painted "$picture"' || fail "no picture of the page"
    docked_desk="$(beside_laptop)"
    quit_app
}

quit_app
undocked_day laptop-main
with_laptop_main="$docked_desk"
undocked_day pad-main
with_pad_main="$docked_desk"
[[ "$with_pad_main" == "$with_laptop_main" ]] ||
    fail "docked after Pad was made main: $with_pad_main; with the laptop main all day: $with_laptop_main"
[[ " $with_pad_main " == *" Tmp@0,1169 "* && " $with_pad_main " == *" Above@0,-1440 "* ]] ||
    fail "docked, the screen under the laptop or the monitor above it is out of place: $with_pad_main"
ok "docked, Pad made main or not, one desk beside the laptop: $with_pad_main"
