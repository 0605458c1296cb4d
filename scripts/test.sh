#!/usr/bin/env bash
# Builds everything with the tests and runs every test. The build folder is
# configured here with the tests on, whatever an earlier configuration
# (such as an install build with -DKVCMU_TESTS=OFF) left in it; a run that
# finds no test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh -DKVCMU_TESTS=ON
cd "${BUILD_DIR:-build}"
ctest --output-on-failure --no-tests=error -j"$(nproc)" --timeout 600
