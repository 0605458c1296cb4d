#!/usr/bin/env bash
# Builds and runs the host-program (kvcomm), media (serial, USB, line
# settings) and PC-file tests as a user that is not root. Such a user can
# write nothing under /dev or /etc, so a test that aims at the machine's own
# files fails here instead of harming it; and the paths only an ordinary
# user takes run (a tty held in exclusive mode refuses a second open with
# EBUSY, a folder without write permission refuses a file).
# Run as root, it makes the user ($KVTEST_USER, default kvtest) with
# useradd when missing and gives it a copy of the sources in a folder of its
# own; run as another user, it builds into $BUILD_DIR (default
# build-unprivileged) and runs the tests as that user.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then
  user=${KVTEST_USER:-kvtest}
  id -u "$user" >/dev/null 2>&1 ||
    useradd --system --user-group --no-create-home --shell /usr/sbin/nologin "$user"
  work=$(mktemp -d "${TMPDIR:-/tmp}/kvcmu-unprivileged.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -C "$work" -xf -
  else
    tar --exclude='./build*' -cf - . | tar -C "$work" -xf -
  fi
  chown -R "$user:" "$work"
  runuser -u "$user" -- env -i PATH="$PATH" HOME="$work" TMPDIR="$work" LANG=C.UTF-8 \
    bash "$work/tests/run-unprivileged.sh"
  exit
fi
tests=$(ls tests/cli/*_test.cpp | xargs -n1 basename | sed 's/\.cpp$//')
tests+=" serial_test dcb_test usb_test usb_channel_test port_lock_test pcfile_safety_test upload_test download_test kv715_upload_test"
build=${BUILD_DIR:-build-unprivileged}
echo "as $(id -un) (uid $(id -u)): $(echo $tests | wc -w) test programs"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVCMU_BENCH=OFF -DKVCMU_EXAMPLES=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j"$(nproc)" --target kvcomm kvsim-run $tests >/dev/null
cd "$build"
ctest -j"$(nproc)" --output-on-failure --timeout 900 -E '_NOT_BUILT$'
