#!/usr/bin/env bash
# Builds everything and runs the demo: a simulated portable on a
# pseudo-terminal, and the library's main job against it. The package
# installation and the build keep their progress to themselves.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh -q
echo "Building (about two minutes the first time)..."
bash scripts/build.sh
exec "${BUILD_DIR:-build}/tools/kvcomm" demo "$@"
