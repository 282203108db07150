#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need.
# Checks first, so a second run on a ready machine is quick.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git python3
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsqlite3-dev libsqlitecpp-dev sqlite3
  nlohmann-json3-dev libfmt-dev
  libcurl4-openssl-dev libssl-dev openssl zlib1g-dev curl ca-certificates
  libarchive-dev 7zip
  nginx-light aria2 liblnk-utils procps util-linux
  clang-14 libclang-rt-14-dev
  python3-cryptography python3-dbus python3-gi dbus jwm
  libcairo2-dev libpango1.0-dev libpugixml-dev libx11-dev libnotify-dev libgdk-pixbuf-2.0-dev
  zenity xdg-utils
  fonts-wqy-microhei fontconfig xvfb xdotool x11-utils x11-apps imagemagick
  libnl-3-dev libnl-genl-3-dev systemd
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
