#!/usr/bin/env bash
# Installs the Debian packages the project needs, when any is missing: run it, or source it
# for qb_install_packages (scripts/test and scripts/demo do). Quiet and idempotent.
set -euo pipefail

QB_PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config
  clang libclang-rt-14-dev
  zlib1g-dev librsync-dev rdiff
  libssl-dev openssl ca-certificates
  libcurl4-openssl-dev
  qt6-base-dev fonts-dejavu-core
  libnautilus-extension-dev libgtk-4-dev
  nautilus xvfb dbus-daemon gtk-update-icon-cache desktop-file-utils
  libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xfsprogs btrfs-progs
  procps util-linux
)

qb_install_packages() {
  local missing=()
  local p
  for p in "${QB_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Run rather than sourced: install now.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  qb_install_packages
fi
