#!/usr/bin/env bash
# Installs, by Debian package name, everything the build and the tests need.
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail

# xdg-utils (xdg-mime, xdg-open) and desktop-file-utils (update-desktop-database,
# desktop-file-validate) register the installed app for ostrel: links.
# libcurl4-openssl-dev brings libcurl's headers and, by depending on libcurl4,
# the libcurl.so.4 that the agent opens at run time (the desktop app links it).
packages=(
  g++ cmake make pkg-config git tmux ca-certificates procps
  libgtest-dev libgmock-dev
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libfmt-dev libssl-dev libcurl4-openssl-dev
  libre2-dev libsodium-dev libarchive-dev libwebkit2gtk-4.1-dev libgtk-3-dev
  libayatana-appindicator3-dev libxtst-dev xvfb xauth dbus-daemon minisign python3
  iproute2 curl python3-websocket vim
  xdg-utils desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js and npm install what tests pin from the npm registry: the real
# `claude` and the terminal emulator of the screen tests. A Node.js package
# from elsewhere may bring npm itself (and conflict with Debian's npm), so the
# commands count, not the package names.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
