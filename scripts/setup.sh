#!/usr/bin/env bash
# Installs what building, running and testing Lumivane need on Debian 12:
# the Debian packages (as root, or through sudo) and the UI's npm packages.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libsqlite3-dev sqlite3 nlohmann-json3-dev libspdlog-dev libfmt-dev
  libzstd-dev libbz2-dev zlib1g-dev libzopfli-dev libbrotli-dev brotli
  libvips-dev libvips-tools libjpeg62-turbo-dev libpng-dev libwebp-dev imagemagick
  libgtest-dev libgmock-dev libbenchmark-dev bindfs
  libgtk-3-dev libwebkit2gtk-4.1-dev libgl1-mesa-dri webkit2gtk-driver xvfb xauth x11-utils xdotool
  python3-gi gir1.2-gtk-3.0
  ffmpeg zip unzip python3 nodejs npm chromium fonts-noto-cjk
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  fonts-noto-cjk
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from outside Debian on some machines; only ask apt when they are absent.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
read -ra missing <<<"${missing[*]}"

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f ui/package-lock.json ]; then
  if [ ! -d ui/node_modules ] || [ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]; then
    (cd ui && npm ci --no-audit --no-fund)
  fi
fi
