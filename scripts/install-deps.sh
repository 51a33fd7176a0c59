#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for building and testing.
# Idempotent: packages already present are not touched.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
updated=0

install_missing() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    if ((!updated)); then apt-get update -q; updated=1; fi
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# clang: the Release build with clang; dpkg-dev and file: cpack's
# dpkg-shlibdeps; man-db: the package test's man -w (and groff for the
# man pages' tests); toml++, libmosquitto and mosquitto: the MQTT gateway
# and its tests; libmodbus, mbpoll and pymodbus: the gateway's Modbus TCP
# server and the clients its tests talk to it with (pymodbus imports
# serial_asyncio even for TCP: its recommends are not installed here).
packages=(cmake ninja-build g++ clang libgtest-dev libgmock-dev libcli11-dev python3 pkg-config
  ser2net socat dpkg-dev file man-db
  libtomlplusplus-dev libmosquitto-dev mosquitto mosquitto-clients
  libmodbus-dev mbpoll python3-pymodbus python3-serial-asyncio
  "$@")
install_missing "${packages[@]}"
