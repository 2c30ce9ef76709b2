#!/usr/bin/env bash
# Starts the real VelmoraApp on the default simulated world under a virtual X server
# with a tray host, opens the tray popup with a click on its icon and the settings
# window, hands a "velmora" URL over from a second launch, steps the sidebar through
# its nine pages with the arrow key, and writes one PNG per window and page; then again
# on desks with long display names (every page with a long CJK name, at 1020x680 and at
# the minimum 960x640). Checks that each window appeared with its size and that no
# picture is blank.
#
#   bash scripts/screenshots.sh [build-folder]     # pictures go to <build>/screenshots
#
# Needs Xvfb, trayer, xdotool, xwininfo and ImageMagick (scripts/install-deps.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
app="$build/VelmoraApp"
out="${VELMORA_SCREENSHOT_OUT:-$build/screenshots}"

for tool in Xvfb trayer xdotool xwininfo import identify compare; do
    if ! command -v "$tool" >/dev/null; then
        echo "screenshots: $tool is missing (bash scripts/install-deps.sh)" >&2
        exit 77
    fi
done
[[ -x "$app" ]] || { echo "screenshots: $app is not built" >&2; exit 1; }

if [[ -z "${VELMORA_SCREENSHOT_INNER:-}" ]]; then
    # Our own X server, our own home: the user's configuration, saved state and running
    # app are never touched. The pictures are made in a folder of this run's own and
    # replace the last run's at the end (other programs write to the folder too), so
    # runs side by side never read each other's.
    mkdir -p "$out"
    work="$(mktemp -d "$out/.run.XXXXXX")"
    sandbox="$(bash "$root/scripts/short-folder.sh")"
    publish() {
        rm -rf "$sandbox"
        rm -f "$out"/popup.png "$out"/settings-*.png "$out"/app.log
        mv -f "$work"/* "$out"/ 2>/dev/null || true
        rm -rf "$work"
    }
    trap publish EXIT
    status=0
    VELMORA_SCREENSHOT_INNER=1 VELMORA_SCREENSHOT_OUT="$work" SANDBOX="$sandbox" \
        bash "$root/scripts/with-xvfb.sh" 1600x1000 bash "$0" "$build" || status=$?
    if [[ $status -eq 0 ]]; then
        echo "screenshots: pictures in $out"
    fi
    exit $status
fi

# --- inside the virtual X server -------------------------------------------------------
source "$root/scripts/xvfb-app-session.sh"

fail() { echo "screenshots: FAIL: $*" >&2; exit 1; }

geometry_of() { xwininfo -id "$1" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}'; }

check_picture() {
    local file="$1" colours
    [[ -s "$file" ]] || fail "$file was not written"
    colours="$(identify -format '%k' "$file")"
    [[ "$colours" -ge 16 ]] || fail "$file looks blank ($colours colours)"
}

start_tray_host

"$app" --show-settings >"$out/app.log" 2>&1 &
app_pid=$!
pids+=($app_pid)

# The settings window, shown at launch.
settings="$(wait_for "find_window 'Velmora 设置' 1020")" || fail "the settings window did not appear"
[[ "$(geometry_of "$settings")" == "1020x680" ]] || fail "settings window is $(geometry_of "$settings"), not 1020x680"

# A second launch with a "velmora" URL hands it to the running app and exits; the app's
# status banner then reports the command (in the popup and the settings window).
timeout "$wait_seconds" "$app" 'velmora://set-brightness?value=0.6' >>"$out/app.log" 2>&1 \
    || fail "a second launch did not hand its URL over"

# The tray icon: embedded in the tray host's panel; a click opens the popup.
click_tray_icon
popup="$(wait_for "find_window Velmora 400")" || fail "the popup did not open"
geometry="$(geometry_of "$popup")"
# The cards' hardware reads land a moment after the popup opens.
picture_when "$popup" "$out/popup.png" 'painted "$picture" && steady "$popup" "$picture"' || fail "the popup was not painted"
check_picture "$out/popup.png"
echo "screenshots: popup $geometry"
xdotool key Escape
wait_for "[[ -z \"\$(find_window Velmora 400)\" ]] && echo closed" >/dev/null || fail "the popup did not close"

# The nine pages: the sidebar has the focus; the down arrow selects the next page.
focus_window "$settings"
pages=(displays virtualScreens brightnessColor keysOSD streaming arrangement overridesEDID general about)
# Walks the sidebar of $settings through the pages with the arrow key $2 (Down from the
# first page, Up from the last) and writes "$out/$1-<number>-<page>.png" for each.
shoot_pages() {
    local prefix="$1" key="$2" count="${#pages[@]}" step i file previous=""
    for ((step = 0; step < count; step++)); do
        if [[ $key == Down ]]; then i=$step; else i=$((count - 1 - step)); fi
        if [[ $step -gt 0 ]]; then
            xdotool key --window "$settings" "$key"
        fi
        file="$out/$prefix-$((i + 1))-${pages[$i]}.png"
        # Once the window shows the next page (the arrow key really moved the selection).
        picture_when "$settings" "$file" \
            '{ [[ -z $previous ]] || ! alike "$picture" "$previous"; } && painted "$picture" && steady "$settings" "$picture"' ||
            fail "the settings window did not show page ${pages[$i]}"
        check_picture "$file"
        previous="$file"
    done
}
shoot_pages settings Down
# Each page differs from the one before it (the arrow key really moved the selection).
for ((i = 1; i < ${#pages[@]}; i++)); do
    a="$out/settings-$i-${pages[$((i - 1))]}.png"
    b="$out/settings-$((i + 1))-${pages[$i]}.png"
    diff="$(compare -metric AE "$a" "$b" null: 2>&1 || true)"
    [[ "${diff%% *}" != "0" ]] || fail "page ${pages[$i]} looks like ${pages[$((i - 1))]}"
done
echo "screenshots: settings 1020x680, ${#pages[@]} pages"

# Ends the app $1 (a pid) and waits until its settings window is gone; $2 names it.
quit_app() {
    kill "$1" 2>/dev/null || true
    wait_for "[[ -z \"\$(ps -o stat= -p $1 | grep -v Z)\" ]] && echo ended" >/dev/null \
        || fail "the $2 app did not end within $wait_seconds s"
    wait "$1" 2>/dev/null || true
    wait_for "[[ -z \"\$(find_window 'Velmora 设置' 1020)\" ]] && echo closed" >/dev/null \
        || fail "the $2 app did not quit"
}

# Starts the app on the world file $1 with the state file $2 and prints its settings
# window once it shows at 1020x680 with the focus; $3 names the run.
open_settings_on() {
    VELMORA_SIM_WORLD="$1" VELMORA_SIM_STATE="$2" "$app" --show-settings >>"$out/app.log" 2>&1 &
    pids+=($!)
    local window
    window="$(wait_for "find_window 'Velmora 设置' 1020")" || fail "the settings window ($3) did not appear"
    [[ "$(geometry_of "$window")" == "1020x680" ]] || fail "settings window ($3) is $(geometry_of "$window")"
    focus_window "$window"
    echo "$window"
}

# The arrangement page again, on a desk whose displays have long names (a world file),
# at the default size: every control of the page stays inside the window.
quit_app "$app_pid" first
world="$SANDBOX/long-names-world.json"
cat >"$world" <<'JSON'
{
  "format": 1,
  "displays": [
    { "id": 1, "name": "Conference Room Projector 会议室投影仪（三楼东侧）Extended", "builtIn": true,
      "vendor": "QVX", "model": 40965, "physicalSize": [302, 196],
      "modes": [ { "width": 1512, "height": 982, "scale": 2, "refresh": 120 } ] },
    { "id": 2, "name": "Boardroom Wall Display 董事会议室壁挂显示屏（北侧主墙）Ultra Wide",
      "vendor": "0x2B11", "model": 16803, "serial": 7623451, "origin": [1512, 0], "physicalSize": [597, 336],
      "modes": [ { "width": 1920, "height": 1080, "refresh": 60 } ] },
    { "id": 3, "name": "Training Centre Rear Projector 培训中心后排投影仪（二楼）HDMI 2",
      "vendor": "0x2B11", "model": 16804, "serial": 7623452, "origin": [3432, 0], "physicalSize": [520, 320],
      "modes": [ { "width": 1920, "height": 1200, "refresh": 60 } ] }
  ]
}
JSON
open_settings_on "$world" "$SANDBOX/long-names-state.json" "long names" >"$SANDBOX/window"
settings="$(cat "$SANDBOX/window")"
picture_when "$settings" "$out/long-names-first-page.png" 'painted "$picture" && steady "$settings" "$picture"' ||
    fail "the settings window (long names) was not painted"
for ((i = 0; i < 5; i++)); do xdotool key --window "$settings" Down; done
file="$out/settings-long-names-arrangement.png"
picture_when "$settings" "$file" \
    '! alike "$picture" "$out/long-names-first-page.png" && painted "$picture" && steady "$settings" "$picture"' ||
    fail "the settings window (long names) did not show the arrangement"
rm -f "$out/long-names-first-page.png"
check_picture "$file"
echo "screenshots: arrangement with long display names"

# Every page again on a desk whose displays share one long CJK name without spaces, at
# the window's default size and at its minimum size. The external monitor with DDC/CI
# is the main display, so the pages open on it.
quit_app "${pids[-1]}" long-names
cjk_name="董事会议室壁挂显示屏北侧主墙超宽屏幕高分辨率专业级色彩管理显示器型号二零二六年款旗舰版本"
world="$SANDBOX/cjk-name-world.json"
cat >"$world" <<JSON
{
  "format": 1,
  "displays": [
    { "id": 1, "name": "$cjk_name", "builtIn": true, "origin": [-1512, 0],
      "vendor": "QVX", "model": 40965, "physicalSize": [302, 196],
      "modes": [ { "width": 1512, "height": 982, "scale": 2, "refresh": 120 } ] },
    { "id": 2, "name": "$cjk_name",
      "vendor": "0x2B11", "model": 16803, "serial": 7623451, "origin": [0, 0], "physicalSize": [597, 336],
      "modes": [ { "width": 1920, "height": 1080, "refresh": 60 }, { "width": 2560, "height": 1440, "refresh": 60 } ],
      "ddc": { "features": { "0x10": { "current": 60, "max": 100 }, "0x12": { "current": 75, "max": 100 },
                             "0x60": { "current": 15, "max": 18 } } } },
    { "id": 3, "name": "$cjk_name",
      "vendor": "0x2B11", "model": 16804, "serial": 7623452, "origin": [1920, 0], "physicalSize": [520, 320],
      "modes": [ { "width": 1920, "height": 1200, "refresh": 60 } ] }
  ]
}
JSON
open_settings_on "$world" "$SANDBOX/cjk-name-state.json" "CJK name" >"$SANDBOX/window"
settings="$(cat "$SANDBOX/window")"
shoot_pages settings-cjk-name-1020x680 Down
# The minimum size, walking back up the sidebar.
xdotool windowsize "$settings" 960 640
wait_for "[[ \"\$(geometry_of $settings)\" == 960x640 ]] && echo resized" >/dev/null \
    || fail "settings window (CJK name) did not take 960x640: $(geometry_of "$settings")"
shoot_pages settings-cjk-name-960x640 Up
for file in "$out"/settings-cjk-name-960x640-*.png; do
    [[ "$(identify -format '%wx%h' "$file")" == "960x640" ]] || fail "$file is not 960x640"
done
echo "screenshots: every page with a long CJK display name at 1020x680 and 960x640"

# The displays page on a desk of 24 displays: a built-in panel and 23 monitors of one
# model whose long names differ only at their end. Every chip of the selector strip
# reads differently; a vertical wheel over the strip scrolls it to its last chip.
quit_app "${pids[-1]}" "CJK name"
world="$SANDBOX/many-displays-world.json"
{
    echo '{ "format": 1, "displays": ['
    echo '  { "id": 1, "name": "Built-in Liquid Retina XDR Display", "builtIn": true, "vendor": "QVX",'
    echo '    "model": 40965, "physicalSize": [302, 196],'
    echo '    "modes": [ { "width": 1512, "height": 982, "scale": 2, "refresh": 120 } ] }'
    # Six to a row, four rows: the desk stays within the span an arrangement may have.
    for ((id = 2; id <= 24; id++)); do
        slot=$((id - 1))
        printf '  ,{ "id": %d, "name": "Studio Reference Monitor Bay %02d", "vendor": "0x2B11", "model": 16803,\n' \
            "$id" "$id"
        printf '    "serial": %d, "origin": [%d, %d], "physicalSize": [597, 336],\n' \
            $((7623400 + id)) $((slot % 6 * 1920)) $((slot / 6 * 1080))
        echo '    "modes": [ { "width": 1920, "height": 1080, "refresh": 60 } ] }'
    done
    echo '] }'
} >"$world"
open_settings_on "$world" "$SANDBOX/many-displays-state.json" "24 displays" >"$SANDBOX/window"
settings="$(cat "$SANDBOX/window")"
file="$out/settings-24-displays.png"
picture_when "$settings" "$file" 'painted "$picture" && steady "$settings" "$picture"' || fail "the settings window (24 displays) was not painted"
check_picture "$file"
# The strip is the page's first row: the pointer rests on it and the wheel turns down
# until the row has reached its end.
eval "$(xdotool getwindowgeometry --shell "$settings")"
xdotool mousemove $((X + 600)) $((Y + 96))
xdotool click --repeat 80 --delay 10 5
# The turns past the row's end scrolled the page; turned back up below the strip, the
# page returns to its top while the row stays at its end.
xdotool mousemove $((X + 600)) $((Y + 600))
xdotool click --repeat 40 --delay 10 4
file="$out/settings-24-displays-strip-end.png"
picture_when "$settings" "$file" \
    '! alike "$picture" "$out/settings-24-displays.png" && painted "$picture" && steady "$settings" "$picture"' ||
    fail "the wheel over the strip moved nothing"
check_picture "$file"
diff="$(compare -metric AE "$out/settings-24-displays.png" "$file" null: 2>&1 || true)"
[[ "${diff%% *}" != "0" ]] || fail "the wheel over the strip moved nothing"
echo "screenshots: displays page with 24 displays"
