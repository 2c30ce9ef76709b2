# Sourced by the scripts that run the real VelmoraApp inside a virtual X server
# (scripts/screenshots.sh, tests/Screens/xdr-live-windows.sh), once they are inside it.
# Gives the app a home of its own under $SANDBOX (the user's configuration, saved state
# and running app are never touched), ends whatever the script started (pids+=(…)) when
# it exits, and holds the helpers both need. The script defines fail() itself.

export HOME="$SANDBOX" XDG_DATA_HOME="$SANDBOX/data" XDG_STATE_HOME="$SANDBOX/state" \
       XDG_CONFIG_HOME="$SANDBOX/config" XDG_RUNTIME_DIR="$SANDBOX/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset VELMORA_SIM_WORLD VELMORA_SIM_STATE QT_QPA_PLATFORM WAYLAND_DISPLAY
# The X tools print window names in the locale's character set: without a UTF-8 locale
# (none is set in a plain container) the settings window's "Velmora 设置" comes out as
# escapes and matches nothing. Debian's libc-bin always carries C.UTF-8.
export LC_ALL=C.UTF-8
# The pictures are checked, not the sanitizers' view of the X libraries at exit.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

# How long a wait for one event may take. The machine may be busy (CI runners run many
# jobs at once): a wait ends as soon as its event comes, so only a fault uses it up.
wait_seconds=60

# Polls (every 50 ms, up to $2 seconds of wall time, $wait_seconds when not given) until
# the command prints something; prints that. The caller names the event in its fail().
wait_for() {
    local command="$1" seconds="${2:-$wait_seconds}" result="" deadline
    deadline=$((SECONDS + seconds))
    while true; do
        result="$(eval "$command" 2>/dev/null || true)"
        if [[ -n "$result" ]]; then echo "$result"; return 0; fi
        ((SECONDS < deadline)) || return 1
        sleep 0.05
    done
}

# Whether window $1 is mapped and shown (prints its id).
viewable() { xwininfo -id "$1" 2>/dev/null | grep -q 'IsViewable' && echo "$1"; }

# Whether picture $1 (its part $2, "WxH+X+Y", when given) holds only painted windows.
# The program's windows have no background of their own and the X server's is black, so
# a window, or the part of one a window above uncovered, shows pure black until the
# program paints it; nothing the program paints holds a pure black square of 25 pixels.
# (Pictures of the bare screen or of an overlay's picture of it hold black by right.)
painted() {
    [[ "$(convert "$1" ${2:+-crop "$2" +repage} -fill white +opaque black \
        -morphology Dilate Square:12 -format '%[fx:minima]' info: 2>/dev/null)" == 1 ]]
}
# Whether pictures $1 and $2 are alike in every pixel.
alike() { [[ "$(compare -metric AE "$1" "$2" null: 2>&1 || true)" == "0" ]]; }

# Whether window $1 shows picture $2 still a moment later. Only a second guard, for a
# picture already known to show what was asked for: the last paint of a step may come a
# little after the app has reported the step done.
steady() { sleep 0.2 && import -window "$1" "$2.again.png" 2>/dev/null && alike "$2" "$2.again.png" && rm -f "$2.again.png"; }

# Takes pictures of window $1 ("root": the screen), while it is shown, to $2 until the
# check $3 holds (a command that reads the picture as "$picture"); false when it does
# not within $wait_seconds. The check is what the caller waits for: a painted window
# showing what a key or click asked for, or exactly a picture taken before. Never just a
# picture that stopped changing: a window that has not painted yet does not change either.
picture_when() {
    local window="$1" file="$2" check="$3" picture="$2" deadline=$((SECONDS + wait_seconds))
    while true; do
        if { [[ "$window" == root ]] || [[ -n "$(viewable "$window")" ]]; } &&
            import -window "$window" "$file" 2>/dev/null && eval "$check"; then
            return 0
        fi
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

# Gives window $1 the keyboard focus, waiting (up to $wait_seconds) until it has it; a
# server that will not say so gets the request without the wait.
focus_window() {
    timeout "$wait_seconds" xdotool windowfocus --sync "$1" 2>/dev/null && return 0
    # A window the server has not made viewable yet refuses the focus (BadMatch): ask again
    # until it takes it.
    wait_for "xdotool windowfocus '$1' 2>/dev/null && echo focused" >/dev/null ||
        fail "window $1 did not take the keyboard focus within $wait_seconds s"
}

# A visible top-level window whose name is exactly $1 and whose width is $2 (or any).
find_window() {
    xwininfo -root -children 2>/dev/null | awk -v name="\"$1\":" -v width="${2:-}" '
        index($0, name) && $0 !~ /\(has no name\)/ {
            if (match($0, /[0-9]+x[0-9]+\+/)) {
                size = substr($0, RSTART, RLENGTH - 1); split(size, wh, "x")
                if ((width == "" || wh[1] == width) && wh[2] > 1) { print $1; exit }
            }
        }'
}

# A tray host along the top edge, for the app's tray icon.
start_tray_host() {
    trayer --edge top --align right --widthtype request --height 28 --SetDockType true \
           --transparent false --tint 0x2b2b2b >/dev/null 2>&1 &
    pids+=($!)
    wait_for "xdotool search --classname '^panel\$'" >/dev/null \
        || fail "the tray host did not start within $wait_seconds s"
}

# Clicks the app's tray icon once it shows in the tray host's panel.
click_tray_icon() {
    local panel X Y WIDTH HEIGHT
    panel="$(xdotool search --classname '^panel$' | head -1)"
    wait_for "xwininfo -id $panel -tree | grep -q '\"Velmora\"' && echo yes" >/dev/null \
        || fail "the tray icon did not appear within $wait_seconds s"
    eval "$(xdotool getwindowgeometry --shell "$panel")"
    xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
}

# What the app reports of the keyboard focus (VELMORA_TEST_REPORT_FOCUS), its output going
# to $out/app.log: the last control that took it, and how many times it moved.
last_focus() { grep -s '^focus ' "$out/app.log" | tail -1 || true; }
focus_count() { cat "$out/app.log" 2>/dev/null | grep -c '^focus ' || true; }

# Moves the keyboard focus in window $settings with key $1, a press at a time, until it
# is on the control named $2.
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
