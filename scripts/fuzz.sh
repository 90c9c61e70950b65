#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed time, as
# many at once as the machine has cores.
#   scripts/fuzz.sh [seconds per target, default 20]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"

scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_all

# fuzz_one <target>: runs one target on a copy of its corpus; prints the tail
# of its log and fails when it finds a fault.
fuzz_one() {
  local target=$1 name work status=0
  name=$(basename "$target")
  work=$(mktemp -d)
  [ -d "Tests/fuzz/corpus/${name#fuzz_}" ] && cp -r "Tests/fuzz/corpus/${name#fuzz_}"/. "$work"/
  echo "fuzzing $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -print_final_stats=0 "$work" 2>"$work.log" || status=$?
  if ((status)); then
    echo "$name failed:"
    tail -n 40 "$work.log"
  fi
  rm -rf "$work" "$work.log"
  return "$status"
}
export -f fuzz_one
export seconds

targets=()
for target in build/fuzz/Tests/fuzz/fuzz_*; do
  [ -x "$target" ] && targets+=("$target")
done
((${#targets[@]})) || { echo "no fuzz targets were built" >&2; exit 1; }
printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'fuzz_one "$1"' _ {}
