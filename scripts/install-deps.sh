#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds and tests with. Does nothing when all of
# them are already there, so a second run costs nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev openssl
  nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev
  qt6-base-dev qcoro-qt6-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xdg-utils
  nettle-dev rapidjson-dev
  libp11-kit-dev p11-kit opensc gnutls-bin libengine-pkcs11-openssl curl openssh-client
  libnss3-dev libnss3-tools openssh-server firefox-esr chromium
  xvfb openbox trayer xdotool x11-utils at-spi2-core python3-pyatspi
  clang libclang-rt-14-dev llvm
  gdb linux-perf
  debhelper dpkg-dev fakeroot lintian man-db
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null

# The SSH test starts an sshd of its own in a private namespace. The package's own service,
# which its installation starts and enables for the whole machine, is stopped and disabled
# again when this run is what installed it.
if [[ " ${missing[*]} " == *" openssh-server "* ]]; then
  if [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now ssh.service >/dev/null 2>&1 || true
  elif command -v invoke-rc.d >/dev/null 2>&1; then
    $SUDO invoke-rc.d ssh stop >/dev/null 2>&1 || true
    $SUDO update-rc.d ssh disable >/dev/null 2>&1 || true
  fi
fi
