#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need; skips what is present.
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libgl-dev qcoro-qt6-dev nlohmann-json3-dev libssl-dev openssl
  libsecret-1-dev gnome-keyring dbus dbus-x11 libcpp-httplib-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev fonts-noto-cjk xdg-utils
  # The keyboard pass through the accessibility bridge: an X server, the AT-SPI bus and registry,
  # and the AT-SPI client library for the system's Python.
  xvfb at-spi2-core gir1.2-atspi-2.0 python3-gi
  # The accessibility stress test's AT-SPI client, built from C.
  libatspi2.0-dev libxcb1-dev
  # The installed layout and the Debian package: validators and packaging tools.
  desktop-file-utils appstream dpkg-dev fakeroot
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
