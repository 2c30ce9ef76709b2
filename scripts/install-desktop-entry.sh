#!/usr/bin/env bash
# Installs the desktop app's user-level launcher: a .desktop entry that also handles
# "velmora" URLs (x-scheme-handler/velmora) and the app icon, all under the user's own
# folders. Safe to run again; it rewrites the same files.
#
#   bash scripts/install-desktop-entry.sh [path-to-VelmoraApp]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
app="$(realpath -m "${1:-$root/build/VelmoraApp}")"
# An entry for a program that is not there (a typo, a build not made yet) would only fail
# later, when a URL is opened.
if [[ ! -f "$app" || ! -x "$app" ]]; then
    echo "install-desktop-entry: $app is not an executable file; nothing was installed" >&2
    exit 1
fi
# An XDG base folder: the variable's value when it is an absolute path; the XDG rules
# make a relative one invalid, so it is ignored as the programs ignore it.
xdg_base() { if [[ "$1" == /* ]]; then printf '%s' "$1"; else printf '%s' "$HOME/$2"; fi; }
data="$(xdg_base "${XDG_DATA_HOME:-}" .local/share)"
config="$(xdg_base "${XDG_CONFIG_HOME:-}" .config)"
applications="$data/applications"
icons="$data/icons/hicolor/256x256/apps"
mkdir -p "$applications" "$icons" "$config"

install -m 644 "$root/src/VelmoraApp/Resources/AppIcon.png" "$icons/velmora.png"

# How the entry names the program. Launchers without a desktop environment (the generic
# xdg-open) take the first word of Exec literally, quotes included, and glib looks the
# program up without undoing the "%%" escape; so Exec should name a path that needs
# neither quoting nor escaping. When the program's own path does, the entry names a link
# to it under the data folder instead (the login item's autostart entry names the same
# link for such a program, and re-points it when registered).
plain() { [[ "$1" != *[!A-Za-z0-9_./+,:@=-]* ]]; }
# A string value of a desktop entry: backslashes doubled.
string_value() { printf '%s' "${1//\\/\\\\}"; }
# The program word of Exec: quoted when the path needs it (with the characters that are
# special inside the quotes escaped), "%" doubled, then written as a string value.
exec_word() {
    local word="$1"
    if ! plain "$word"; then
        word="${word//\\/\\\\}"
        word="${word//\"/\\\"}"
        word="${word//\`/\\\`}"
        word="${word//\$/\\\$}"
        word="\"$word\""
    fi
    string_value "${word//%/%%}"
}
case "$app" in *$'\n'* | *$'\r'* | *$'\t'*)
    echo "The program's path holds a line break or tab; move the build folder first: $app" >&2
    exit 1 ;;
esac
link="$data/velmora/VelmoraApp"
program="$app"
if ! plain "$app" && plain "$link"; then
    mkdir -p "$(dirname "$link")"
    ln -sfn "$app" "$link"
    program="$link"
elif [ -L "$link" ] && ! grep -qxF "TryExec=$link" "$config/autostart/velmora.desktop" 2>/dev/null; then
    # Not needed here any more, and the login item's autostart entry does not name it.
    rm -f "$link"
fi
if ! plain "$program"; then
    {
        echo "Note: the generic xdg-open cannot use this entry: the program's path needs quoting in Exec,"
        echo "  and so does the data folder where a plain link to it would go ($data)."
        echo "  Desktop environments and 'gio open' start it; for xdg-open, move the build to a plain path"
        echo "  or set XDG_DATA_HOME to one (letters, digits and _ . / + , : @ = - only) and run this again."
    } >&2
fi

entry="$applications/velmora.desktop"
tmp="$(mktemp "$applications/.velmora.desktop.XXXXXX")"
cat >"$tmp" <<DESKTOP
[Desktop Entry]
Type=Application
Version=1.4
Name=Velmora
GenericName=Display control centre
Comment=Resolutions, brightness, DDC/CI, arrangement and virtual displays
Exec=$(exec_word "$program") %u
TryExec=$(string_value "$program")
Icon=velmora
Terminal=false
Categories=Settings;HardwareSettings;
MimeType=x-scheme-handler/velmora;
StartupNotify=false
DESKTOP
chmod 644 "$tmp"
mv -f "$tmp" "$entry"

if command -v xdg-mime >/dev/null; then
    xdg-mime default velmora.desktop x-scheme-handler/velmora
else
    # What xdg-mime writes, for machines without it.
    list="$config/mimeapps.list"
    touch "$list"
    grep -v '^x-scheme-handler/velmora=' "$list" >"$list.tmp" || true
    if ! grep -q '^\[Default Applications\]' "$list.tmp"; then
        printf '[Default Applications]\n' >>"$list.tmp"
    fi
    sed -i '/^\[Default Applications\]/a x-scheme-handler/velmora=velmora.desktop' "$list.tmp"
    mv -f "$list.tmp" "$list"
fi
if command -v update-desktop-database >/dev/null; then
    update-desktop-database -q "$applications" || true
fi
echo "Installed $entry (handles velmora:// URLs)"
