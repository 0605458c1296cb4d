#!/usr/bin/env bash
# Builds everything and runs the demo: a simulated portable on a
# pseudo-terminal, and the library's main job against it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
exec "${BUILD_DIR:-build}/tools/kvcomm" demo "$@"
