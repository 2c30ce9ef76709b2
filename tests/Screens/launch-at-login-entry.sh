#!/usr/bin/env bash
# The real app under a virtual X server, by real key presses: the launch-at-login switch
# on the general page shows whether the autostart entry starts the app at login. Space on
# the switch ticks it and writes the entry. The entry removed while the app is not running
# (as a desktop's startup-apps settings remove it): the next start shows the switch
# unticked, although the state file and config.json still say it was on, so Space ticks it
# again and the entry comes back. The entry switched off ("Hidden=true") while the app
# runs: the page shows the switch unticked when it is shown again. The entry's Exec and
# TryExec pointed at another program: unticked at the next start. The app reports each
# focus change (VELMORA_TEST_REPORT_FOCUS); its output goes to <build>/launch-at-login-entry.
#
#   bash tests/Screens/launch-at-login-entry.sh [build-folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
app="$build/VelmoraApp"
out="$build/launch-at-login-entry"
name=launch-at-login-entry
source "$root/tests/Screens/own-x-server.sh" "$build"

# --- inside the virtual X server -------------------------------------------------------
source "$root/scripts/xvfb-app-session.sh"

fail() { echo "launch-at-login-entry: FAIL: $*" >&2; exit 1; }
ok() { echo "ok   $*"; }

entry="$XDG_CONFIG_HOME/autostart/velmora.desktop"
state="$XDG_STATE_HOME/velmora/sim-state.json"
config="$XDG_DATA_HOME/Velmora/config.json"

# The login item's status the state file keeps.
stored_status() {
    tr -d ' \n' <"$state" 2>/dev/null | grep -o '"loginItem":{"status":"[A-Za-z]*"' | sed 's/.*:"//; s/"$//' || true
}
# config.json's launchAtLogin: "true", "false", or nothing before the file exists.
stored_flag() { grep -o '"launchAtLogin": [a-z]*' "$config" 2>/dev/null | awk '{print $2}' || true; }

# Starts the app with its settings window, waits until the window has the keyboard focus
# and walks the sidebar down to the general page (the eighth of nine).
start_app() {
    local count
    count="$(focus_count)"
    VELMORA_TEST_REPORT_FOCUS=1 "$app" --show-settings >>"$out/app.log" 2>&1 &
    app_pid=$!
    pids+=($app_pid)
    settings="$(wait_for "find_window 'Velmora 设置' 1020")" || fail "the settings window did not appear ($1)"
    focus_window "$settings"
    wait_for "(( \$(focus_count) > $count )) && echo focused" >/dev/null \
        || fail "the settings window did not take the keyboard focus ($1; last: $(last_focus))"
    for _ in 1 2 3 4 5 6 7; do
        xdotool key --window "$settings" Down
    done
}

# What the switch's last change left: config.json's flag and the entry (its text, or
# "absent").
switch_state() { printf '%s|%s' "$(stored_flag)" "$(cat "$entry" 2>/dev/null || echo absent)"; }

# Presses Space on the switch. The switch ticked by it writes the entry and stores true;
# unticked by it, it removes the entry and stores false. Says which it did, once what it
# left differs from what was there before the key (config.json may already say false
# before the key is handled, so the end state alone tells nothing).
press_switch() {
    local was
    was="$(switch_state)"
    xdotool key --window "$settings" space
    wait_for "[[ \"\$(switch_state)\" != \"\$was\" ]] || exit 0
              [[ \"\$(stored_flag)\" == true && -f '$entry' ]] && echo ticked
              [[ \"\$(stored_flag)\" == false && ! -e '$entry' ]] && echo unticked" ||
        fail "Space on the switch neither registered nor unregistered (config.json: $(stored_flag))"
}

quit_app() {
    kill "$app_pid" 2>/dev/null || true
    wait_for "[[ -z \"\$(ps -o stat= -p $app_pid | grep -v Z)\" ]] && echo ended" >/dev/null \
        || fail "the app did not end within $wait_seconds s"
    wait "$app_pid" 2>/dev/null || true
}

start_app "first start"
focus_on Tab launchAtLoginToggle
[[ "$(press_switch)" == ticked ]] || fail "the switch was ticked at the first start"
[[ "$(stored_status)" == enabled ]] || fail "the state file says $(stored_status) after the registration"
ok "Space on the unticked switch writes the autostart entry"
quit_app

# Removed while the app is not running: the next start shows the switch unticked.
rm "$entry"
start_app "start without the entry"
focus_on Tab launchAtLoginToggle
seen="$(stored_status)"
[[ "$(press_switch)" == ticked ]] || fail "the switch showed launch at login on without the autostart entry"
[[ "$seen" == notRegistered ]] || fail "the state file still said $seen without the entry"
ok "without the entry the next start shows the switch unticked (Space registered again)"

# Switched off while the app runs: unticked once the page is shown again.
printf 'Hidden=true\n' >>"$entry"
focus_on shift+Tab sidebarList
xdotool key --window "$settings" Up
xdotool key --window "$settings" Down
focus_on Tab launchAtLoginToggle
[[ "$(press_switch)" == ticked ]] || fail "the switch showed launch at login on with the entry hidden"
grep -q '^Hidden=true' "$entry" && fail "registering again left the entry hidden"
ok "a hidden entry shows the switch unticked when the page is shown again"
quit_app

# Pointed at another program while the app is not running: the next login would start
# that one, so the next start shows the switch unticked, and Space names the app again.
sed -i 's|^Exec=.*|Exec=xclock -digital|; s|^TryExec=.*|TryExec=xclock|' "$entry"
start_app "start with the entry starting another program"
focus_on Tab launchAtLoginToggle
seen="$(stored_status)"
[[ "$(press_switch)" == ticked ]] || fail "the switch showed launch at login on with the entry starting xclock"
[[ "$seen" == notRegistered ]] || fail "the state file said $seen with the entry starting xclock"
grep -q '^Exec=xclock' "$entry" && fail "registering again left the entry starting xclock"
ok "an entry starting another program shows the switch unticked at the next start"
quit_app
