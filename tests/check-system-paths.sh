#!/usr/bin/env bash
# Keeps the tests away from the machine's own files: every literal path
# under /dev, /etc, /run, /var or /tmp in the tests, their helpers, the
# simulator and the soak must be listed in tests/system-paths.allow with the
# reason it cannot harm the machine (read only, a name that is only stored,
# a missing name, a folder made for the run). A test that needs a device,
# a link or a file makes its own in its temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
allow=tests/system-paths.allow
found=$(grep -rnoE '"/(dev|etc|run|var|tmp)(/[^"]*)?"' tests sim bench/soak.cpp --include='*.cpp' --include='*.h' |
  sed -E 's/^([^:]+):[0-9]+:/\1 /' | sort -u)
bad=0
while read -r file literal; do
  [ -n "$file" ] || continue
  if ! grep -qxF "$file $literal" <(sed -E 's/[[:space:]]+#.*$//' "$allow"); then
    echo "check-system-paths: $file names $literal, a path of the machine (make one in the test's folder, or list it in $allow with the reason)" >&2
    bad=1
  fi
done <<<"$found"
exit $bad
