#!/usr/bin/env bash
# The docking service's deployment files as cmake --install lays them out:
# the systemd unit through systemd-analyze verify, the udev rule through
# udevadm verify. Each check is skipped, saying so, where the installed
# systemd has no such verb (udevadm verify came with systemd 253).
#
#   bash scripts/check-deploy.sh          # uses build/ (BUILD_DIR), builds it if needed
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
[ -f "$build/CMakeCache.txt" ] || bash scripts/build.sh
cmake --build "$build" -j"${JOBS:-6}" --target kvcomm >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/kvcmu-deploy.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
unit=$prefix/lib/systemd/system/kvcomm-dock.service
rules=$prefix/lib/udev/rules.d/70-kvcomm-cradles.rules
for f in "$unit" "$rules" "$prefix/lib/sysusers.d/kvcomm-dock.conf"; do
  [ -f "$f" ] || { echo "check-deploy: not installed: $f"; exit 1; }
done
grep -q "^ExecStart=$prefix/bin/kvcomm dock " "$unit" || { echo "check-deploy: $unit does not start $prefix/bin/kvcomm"; exit 1; }
if command -v systemd-analyze >/dev/null && systemd-analyze verify --help >/dev/null 2>&1; then
  echo "== systemd-analyze verify $(basename "$unit")"
  # The manual page is not installed where man looks: not checked here.
  systemd-analyze verify --man=no "$unit"
else
  echo "== systemd-analyze verify: skipped (no systemd-analyze here)"
fi
if command -v udevadm >/dev/null && udevadm verify --help >/dev/null 2>&1; then
  echo "== udevadm verify $(basename "$rules")"
  udevadm verify "$rules"
else
  echo "== udevadm verify: skipped (this udevadm has no verify verb: $(udevadm --version 2>/dev/null || echo none))"
fi
echo "check-deploy: ok"
