#!/usr/bin/env bash
# The real app under a virtual X server, by real key presses, beside velmoractl, on world
# files with monitors the state file has never recorded. A monitor Wide above the laptop
# is made main on the arrangement page while Side, right of Wide with the bottoms flush,
# is unplugged (a world file without it); with Side plugged back, `velmoractl list` and
# the page show every display moved by one vector, and the laptop made main again gives
# the desk back in the list, the state file and the page (the app reports the list its
# pages draw, VELMORA_TEST_REPORT_DISPLAYS). Then a home monitor made main, and the next
# day an office of two monitors the system never showed: the laptop with one above it and
# one right of that, as the world file has them. Then a home day with the laptop grown by
# velmoractl, Home made main and its Y typed 100 and applied on the page, and the next day
# an office monitor above the laptop, 524 points left of its left edge: the list, the state
# file and the page after a start keep it there beside the laptop. Output goes to
# <build>/monitor-never-recorded-follows-main.
#
#   bash tests/Screens/monitor-never-recorded-follows-main.sh [build-folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
app="$build/VelmoraApp"
ctl="$build/velmoractl"
out="$build/monitor-never-recorded-follows-main"
name=monitor-never-recorded-follows-main
source "$root/tests/Screens/own-x-server.sh" "$build"

# --- inside the virtual X server -------------------------------------------------------
source "$root/scripts/xvfb-app-session.sh"

fail() { echo "monitor-never-recorded-follows-main: FAIL: $*" >&2; exit 1; }
ok() { echo "ok   $*"; }

state="$XDG_STATE_HOME/velmora/sim-state.json"
laptop='{ "id": 1, "name": "Laptop", "builtIn": true,
          "modes": [ { "width": 1512, "height": 982, "scale": 2 }, { "width": 1800, "height": 1169, "scale": 2 } ] }'
# Writes world $1 of the displays that follow.
world() {
    local file="$SANDBOX/$1.json" sep=""
    shift
    { echo '{ "format": 1, "displays": ['; for d in "$@"; do echo "$sep$d"; sep=","; done; echo '] }'; } >"$file"
    echo "$file"
}
source "$root/tests/Screens/arrangement-page-session.sh"
# The page reports the list it draws when that changes: the laptop's mode is changed and
# set back by velmoractl, which the app takes over, each in turn (an app that read both
# writes at once would see nothing change). Waits until the page shows desk $1, then
# checks `velmoractl list` shows it too.
laptop_mode_shown() {
    awk '/^display 1 mode / { mode = $4 } END { print mode }' "$out/app.log" 2>/dev/null
}
# The laptop's mode set to $1 and then to $2, each shown on the page before the next.
modes_shown() {
    local mode
    for mode in "$1" "$2"; do
        "$ctl" set-mode 1 "$mode" >/dev/null || fail "velmoractl set-mode 1 $mode failed"
        wait_for "[[ \"\$(laptop_mode_shown)\" == $mode ]] && echo shown" >/dev/null \
            || fail "the page never showed the laptop's mode $mode"
    done
}
expect_shown() {
    local desk="$1" what="$2"
    modes_shown 1 0
    wait_for "[[ \"\$(shown)\" == '$desk' ]] && echo shown" >/dev/null \
        || fail "$what: the page shows $(shown), not $desk"
    [[ "$(listed)" == "$desk" ]] || fail "$what: velmoractl lists $(listed), not $desk"
    ok "$what: $desk"
}

# --- Wide made main while Side is unplugged ----------------------------------------------
wide='{ "id": 2, "name": "Wide", "origin": [0, -1440], "modes": [ { "width": 3440, "height": 1440 } ] }'
side='{ "id": 3, "name": "Side", "origin": [3440, -1692], "modes": [ { "width": 3008, "height": 1692 } ] }'
export VELMORA_SIM_WORLD="$(world without-side "$laptop" "$wide")"
start_app "Side unplugged"
# Key order: Wide (0,-1440), Laptop (0,0).
make_main 1
expect_desk "1@0,1440 2@0,0" "Wide made main while Side is unplugged"
quit_app
export VELMORA_SIM_WORLD="$(world with-side "$laptop" "$wide" "$side")"
[[ "$(listed)" == "1@0,1440 2@0,0 3@3440,-252" ]] || fail "Side plugged back: velmoractl lists $(listed)"
start_app "Side plugged back"
expect_shown "1@0,1440 2@0,0 3@3440,-252" "Side plugged back, moved with the desk"
picture_when "$settings" "$out/side-back.png" 'painted "$picture"' || fail "no picture of the page"
# Key order: Wide (0,0), Laptop (0,1440), Side (3440,-252).
make_main 2
expect_desk "1@0,0 2@0,-1440 3@3440,-1692" "the laptop made main again"
quit_app

# --- a home monitor made main, then a day at the office ----------------------------------
rm -f "$state"
home='{ "id": 2, "name": "Home", "origin": [1512, 0], "modes": [ { "width": 1920, "height": 1080 } ] }'
officeA='{ "id": 3, "name": "OfficeA", "origin": [0, -1440], "modes": [ { "width": 2560, "height": 1440 } ] }'
officeB='{ "id": 4, "name": "OfficeB", "origin": [2560, -1440], "modes": [ { "width": 1920, "height": 1080 } ] }'
export VELMORA_SIM_WORLD="$(world home "$laptop" "$home")"
start_app "at home"
# Key order: Laptop (0,0), Home (1512,0).
make_main 2
expect_desk "1@-1512,0 2@0,0" "Home made main"
quit_app
export VELMORA_SIM_WORLD="$(world office "$laptop" "$officeA" "$officeB")"
[[ "$(listed)" == "1@0,0 3@0,-1440 4@2560,-1440" ]] || fail "at the office: velmoractl lists $(listed)"
start_app "at the office"
expect_shown "1@0,0 3@0,-1440 4@2560,-1440" "at the office, the monitors as the world has them"
picture_when "$settings" "$out/office.png" 'painted "$picture"' || fail "no picture of the page"
quit_app

# --- a home day with the laptop grown and Home's Y typed, then an office -----------------
# Desk $1 ("1@x,y 3@x,y") as every other display's place from the laptop's.
from_laptop() {
    tr ' ' '\n' <<<"$1" | awk -F'[@,]' '$1 == 1 { lx = $2; ly = $3 } $1 != 1 { id[++n] = $1; x[n] = $2; y[n] = $3 }
        END { for (i = 1; i <= n; i++) printf "%s%s@%d,%d", (i > 1 ? " " : ""), id[i], x[i] - lx, y[i] - ly; print "" }'
}
rm -f "$state"
export VELMORA_SIM_WORLD="$(world home "$laptop" "$home")"
"$ctl" set-mode 1 1 >/dev/null || fail "velmoractl set-mode 1 1 failed"
[[ "$(listed)" == "1@0,0 2@1800,0" ]] || fail "at home, the laptop grown: velmoractl lists $(listed)"
start_app "at home, the laptop grown"
# Key order: Laptop (0,0), Home (1800,0).
make_main 2
expect_desk "1@-1800,0 2@0,0" "the laptop grown, Home made main"
# Key order: Laptop (-1800,0), Home (0,0).
type_origin 2 "" 100
wait_for '[[ "$(from_laptop "$(listed)")" == 2@1800,100 ]] && echo applied' >/dev/null ||
    fail "Home's Y typed 100 and applied: velmoractl lists $(listed)"
expect_desk "$(listed)" "Home's Y typed 100 and applied"
picture_when "$settings" "$out/home-y-applied.png" 'painted "$picture"' || fail "no picture of the page"
quit_app

officeA='{ "id": 3, "name": "OfficeA", "origin": [-524, -1440], "modes": [ { "width": 2560, "height": 1440 } ] }'
export VELMORA_SIM_WORLD="$(world office-a "$laptop" "$officeA")"
[[ "$(from_laptop "$(listed)")" == "3@-524,-1440" ]] || fail "at the office: velmoractl lists $(listed)"
start_app "at the office, OfficeA above the laptop"
# The page reports what it draws when that changes: the laptop's mode set to 0 and back to
# the 1 it had at home, by velmoractl, which also writes the office's desk to the state file.
modes_shown 0 1
desk="$(listed)"
[[ "$(from_laptop "$desk")" == "3@-524,-1440" ]] || fail "at the office, after a write: velmoractl lists $desk"
wait_for "[[ \"\$(shown)\" == '$desk' ]] && echo shown" >/dev/null || fail "at the office: the page shows $(shown), not $desk"
[[ "$(stored "$desk")" == "$desk" ]] || fail "at the office: the state file holds $(stored "$desk"), not $desk"
tr -d ' \n' <"$state" | grep -o '{[^{}]*"id":3,[^{}]*}' | grep -q '"arranged":\[' &&
    fail "at the office: OfficeA has a place of its own in the state file"
ok "at the office, OfficeA above the laptop 524 left of its edge: $desk"
picture_when "$settings" "$out/office-a.png" 'painted "$picture"' || fail "no picture of the page"
quit_app
