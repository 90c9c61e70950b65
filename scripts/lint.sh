#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy, all as errors) over the project's
# sources, using the debug build's compile commands.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset debug >/dev/null
mapfile -t sources < <(git ls-files 'Sources/*.cpp' 'Helpers/*.cpp' 'Platform/*.cpp' 'Tools/*.cpp')
printf '%s\n' "${sources[@]}" | xargs -P 2 -n 4 clang-tidy -p build/debug --quiet
