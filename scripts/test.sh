#!/usr/bin/env bash
# Installs what the project needs, builds it and runs the test suite.
#   scripts/test.sh [preset]     preset: debug (default), asan, tsan
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"

scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
