#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Installing needs root or sudo; with everything present neither is needed.
# -q: apt's and dpkg's progress is kept out of sight (shown on a failure).
set -euo pipefail
quiet=false
fuzz=false
for a in "$@"; do
  case $a in
    -q) quiet=true ;;
    --fuzz) fuzz=true ;;
    *) echo "usage: scripts/deps.sh [-q] [--fuzz]" >&2; exit 2 ;;
  esac
done
pkgs=(build-essential cmake pkg-config libsqlite3-dev uuid-dev libgtest-dev libgmock-dev libbenchmark-dev)
pkgs+=(python3)  # the symbol check and the ctypes example
pkgs+=(libudev-dev)  # USB medium: the udev device monitor
pkgs+=(umockdev libumockdev-dev)  # tests: a udev test bed of USB cradles
pkgs+=(libsystemd-dev libinih-dev)  # kvcomm dock: readiness, watchdog, journal; the dock's configuration file
pkgs+=(nlohmann-json3-dev)  # kvcomm's JSON and the dock's reports
pkgs+=(lrzsz)  # XMODEM and ZMODEM peers of the tests and the line benchmark
if $fuzz; then pkgs+=(clang libclang-rt-dev clang-format); fi  # CI: the fuzz build and the format check
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "scripts/deps.sh: these packages are missing: ${missing[*]}" >&2
    echo "scripts/deps.sh: installing them needs root or sudo (not found): run this script as root, or" >&2
    echo "  apt-get install ${missing[*]}" >&2
    exit 1
  fi
  SUDO=(sudo)
fi
echo "Installing: ${missing[*]}"
run() {
  if $quiet; then
    local log
    log=$(mktemp)
    if ! "$@" >"$log" 2>&1; then
      cat "$log" >&2
      rm -f "$log"
      return 1
    fi
    rm -f "$log"
  else
    "$@"
  fi
}
run "${SUDO[@]}" apt-get update -qq
run "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
