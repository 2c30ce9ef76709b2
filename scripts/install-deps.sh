#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, skipping what is there.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libgl-dev
  liblcms2-dev icc-profiles-free
  libgtest-dev libgmock-dev libbenchmark-dev
  time faketime
  xvfb xauth xdotool x11-apps imagemagick trayer xdg-utils libglib2.0-bin desktop-file-utils
  fonts-noto-cjk fonts-material-design-icons-iconfont
  edid-decode libplist-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
