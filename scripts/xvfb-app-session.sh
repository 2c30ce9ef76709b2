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

# A picture of window $1 ("root": the screen) once it has stopped changing (two pictures
# 100 ms apart alike), to $2; with $3, also only once it differs from the picture $3
# (the window has shown what a key or click asked for).
settled_picture() {
    local window="$1" file="$2" unlike="${3:-}" previous="$2.prev.png" deadline=$((SECONDS + wait_seconds))
    import -window "$window" "$previous"
    while ((SECONDS < deadline)); do
        sleep 0.1
        import -window "$window" "$file"
        if [[ "$(compare -metric AE "$previous" "$file" null: 2>&1 || true)" == "0" ]] &&
            [[ -z "$unlike" || "$(compare -metric AE "$unlike" "$file" null: 2>&1 || true)" != "0" ]]; then
            rm -f "$previous"
            return 0
        fi
        mv "$file" "$previous"
    done
    fail "the picture $file did not ${unlike:+change and }settle within $wait_seconds s"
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
