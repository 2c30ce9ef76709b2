# Sourced by the scripts that drive the real app's arrangement page by keys beside
# velmoractl, inside the virtual X server (after scripts/xvfb-app-session.sh): reading the
# desk as `velmoractl list`, the state file and the page give it, choosing a display and
# making it main, starting and ending the app. Expects $app, $ctl, $out, $state and fail().
# Places "1@x,y 2@x,y …" in the order of their IDs.
by_id() { tr ' ' '\n' | sed '/^$/d' | sort -n | paste -sd' '; }
# Every display's place as `velmoractl list` prints it.
listed() {
    "$ctl" list | awk '/^Display ID: / { id = $3 } /^  Bounds: / { split($2, p, ","); print id "@" p[1] "," p[2] }' | by_id
}
# The same as the state file's origins give them, of the displays named in desk $1 (the
# file also keeps records of displays not there now).
stored() {
    local ids
    ids="$(tr ' ' '\n' <<<"$1" | sed 's/@.*//' | paste -sd'|')"
    tr -d ' \n' <"$state" | grep -o '{[^{}]*"origin":\[-\?[0-9]*,-\?[0-9]*\][^{}]*}' |
        sed -E 's/.*"id":([0-9]+).*"origin":\[(-?[0-9]+),(-?[0-9]+)\].*/\1@\2,\3/' | grep -E "^($ids)@" |
        sort -n | paste -sd' '
}
# The last list the app's pages drew from, in the same form.
shown() {
    awk '/^display / { line = line sep $2 "@" $7; sep = " " } /^displays end/ { last = line; line = ""; sep = "" } END { print last }' \
        "$out/app.log" 2>/dev/null | by_id
}
# Display $1's place as `velmoractl list` prints it: "x,y".
place() {
    "$ctl" list | awk -v name="$1" '/^Display ID: / { here = ($4 == "(" name ")") } here && /^  Bounds: / { print $2; exit }'
}
# Display $1's ID.
id_of() { "$ctl" list | awk -v name="$1" '/^Display ID: / && $4 == "(" name ")" { print $3; exit }'; }

# Waits until `velmoractl list`, the state file and the app's page all show desk $1.
expect_desk() {
    local desk="$1" what="$2"
    wait_for "[[ \"\$(shown)\" == '$desk' ]] && echo shown" >/dev/null \
        || fail "$what: the page shows $(shown), not $desk"
    [[ "$(listed)" == "$desk" ]] || fail "$what: velmoractl lists $(listed), not $desk"
    [[ "$(stored "$desk")" == "$desk" ]] || fail "$what: the state file holds $(stored "$desk"), not $desk"
    ok "$what: $desk"
}

# Chooses display number $1 (in the canvas's key order: left to right, top to bottom)
# with Home and Right on the canvas.
choose() {
    focus_on shift+Tab arrangementCanvas
    xdotool key --window "$settings" Home
    for _ in $(seq 2 "$1"); do xdotool key --window "$settings" Right; done
}
# Chooses display number $1, then presses Space on "设为主屏".
make_main() {
    choose "$1"
    focus_on Tab inspectorMainButton
    xdotool key --window "$settings" space
}
# Chooses display number $1, types $2 into its X field and $3 into its Y field (a field
# given as "" is left as it is), then presses Space on "应用排列".
type_origin() {
    choose "$1"
    focus_on Tab originXField
    if [[ -n "$2" ]]; then xdotool key --window "$settings" ctrl+a && xdotool type --window "$settings" "$2"; fi
    focus_on Tab originYField
    if [[ -n "$3" ]]; then xdotool key --window "$settings" ctrl+a && xdotool type --window "$settings" "$3"; fi
    # Leaving the field takes what was typed.
    focus_on Tab mirrorPicker
    focus_on shift+Tab applyArrangementButton
    xdotool key --window "$settings" space
}

# Starts the app with its settings window (its output to a fresh $out/app.log) and walks
# the sidebar down to the arrangement page, the keyboard focus on its canvas.
start_app() {
    : >"$out/app.log"
    VELMORA_TEST_REPORT_FOCUS=1 VELMORA_TEST_REPORT_DISPLAYS=1 "$app" --show-settings >>"$out/app.log" 2>&1 &
    app_pid=$!
    pids+=($app_pid)
    settings="$(wait_for "find_window 'Velmora 设置' 1020")" || fail "the settings window did not appear ($1)"
    focus_window "$settings"
    wait_for "(( \$(focus_count) > 0 )) && echo focused" >/dev/null || fail "the settings window took no keyboard focus ($1)"
    for _ in 1 2 3 4 5; do xdotool key --window "$settings" Down; done
    focus_on Tab arrangementCanvas
}
# Ends the app as SIGTERM does (its virtual screens go with it).
quit_app() {
    kill "$app_pid" 2>/dev/null || true
    wait_for "[[ -z \"\$(ps -o stat= -p $app_pid | grep -v Z)\" ]] && echo ended" >/dev/null || fail "the app did not end"
    wait "$app_pid" 2>/dev/null || true
}
