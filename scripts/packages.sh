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
  qb_apt_get "${sudo[@]}" -- update -qq
  qb_apt_get "${sudo[@]}" -- install -y -qq --no-install-recommends "${missing[@]}"
}

# apt-get with the arguments after "--" (run through what comes before it, e.g. sudo); while
# another package install holds the package lock (a desktop's daily update does), it says so
# and tries again, for QB_APT_LOCK_WAIT seconds at most (default 600).
qb_apt_get() {
  local runner=()
  while [ "$1" != "--" ]; do
    runner+=("$1")
    shift
  done
  shift
  local deadline=$((SECONDS + ${QB_APT_LOCK_WAIT:-600})) told= errors
  while :; do
    if errors=$("${runner[@]}" apt-get -o DPkg::Lock::Timeout=5 "$@" 2>&1 >/dev/null); then
      [ -z "$errors" ] || printf '%s\n' "$errors" >&2
      return 0
    fi
    if ! grep -qE 'Could not get lock|Unable to (acquire|lock)' <<<"$errors" || [ "$SECONDS" -ge "$deadline" ]; then
      printf '%s\n' "$errors" >&2
      return 1
    fi
    if [ -z "$told" ]; then
      echo "Another package install holds the package lock; waiting for it to finish (at most ${QB_APT_LOCK_WAIT:-600} s)..."
      told=1
    fi
    sleep 5
  done
}

# Run rather than sourced: install now.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  qb_install_packages
fi
