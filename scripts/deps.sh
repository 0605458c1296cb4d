#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail
pkgs=(build-essential cmake pkg-config libsqlite3-dev uuid-dev libgtest-dev libgmock-dev libbenchmark-dev)
pkgs+=(python3)  # the symbol check and the ctypes example
pkgs+=(libudev-dev)  # USB medium: the udev device monitor
pkgs+=(umockdev libumockdev-dev)  # tests: a udev test bed of USB cradles
pkgs+=(libsystemd-dev libinih-dev)  # kvcomm dock: readiness, watchdog, journal; its configuration file
pkgs+=(lrzsz)  # XMODEM and ZMODEM peers of the tests and the line benchmark
if [ "${1:-}" = "--fuzz" ]; then pkgs+=(clang libclang-rt-dev); fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
