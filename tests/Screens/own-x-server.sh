# Sourced first by the tests that drive the real VelmoraApp on an X server of their own,
# with $name, $root, $app and $out set and the script's arguments passed on ("$@").
# Skips the test (status 77) where an X tool is missing and fails it where the app is not
# built. In the first run it runs the script again inside a fresh Xvfb, with a home of
# its own ($SANDBOX) and its pictures in a folder of this run's own that takes the place
# of the last run's at the end (runs side by side never read each other's), and ends
# with that run's status; inside the X server it returns, with $out that folder.
for tool in Xvfb trayer xdotool xwininfo import compare convert; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIPPED: $tool is missing (bash scripts/install-deps.sh)"
        exit 77
    fi
done
[[ -x "$app" ]] || { echo "$name: $app is not built" >&2; exit 1; }

if [[ -z "${VELMORA_OWN_X_SERVER_OUT:-}" ]]; then
    work="$(mktemp -d "$out.run.XXXXXX")"
    sandbox="$(bash "$root/scripts/short-folder.sh")"
    trap 'rm -rf "$sandbox"; rm -rf "$out"; mv -T "$work" "$out" 2>/dev/null || rm -rf "$work"' EXIT
    VELMORA_OWN_X_SERVER_OUT="$work" SANDBOX="$sandbox" \
        bash "$root/scripts/with-xvfb.sh" 1600x1000 bash "$0" "$@"
    exit $?
fi
out="$VELMORA_OWN_X_SERVER_OUT"
unset VELMORA_OWN_X_SERVER_OUT
