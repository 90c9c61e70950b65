#!/usr/bin/env bash
# Builds the Debian packages from this source tree and checks them with
# lintian. Debian 12, as root or with sudo (to install what it needs).
#   scripts/package.sh
# Leaves orvale-power-helper, orvale-now-playing and orvale-now-playing-dev
# (.deb, with their -dbgsym .ddeb) in build/package/, lintian's report in
# build/package/lintian.txt. scripts/package-test.sh installs them.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

version=$(sed -nE 's/^project\([A-Za-z]+ VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
Tests/integration/programs/changelog_version.sh debian/changelog "$version"

out=build/package
rm -rf "$out"
mkdir -p "$out/src"
# dpkg-buildpackage writes its results beside the source directory, so it
# builds a copy: the files git knows (tracked, and new ones not ignored), or
# the tree without build/ outside a git checkout.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$out/src" -xf -
else
  tar --exclude=./build --exclude=./.git -cf - . | tar -C "$out/src" -xf -
fi

echo "== dpkg-buildpackage (orvale $version)"
(
  cd "$out/src"
  DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage --build=binary --no-sign
) >"$out/build.log" 2>&1 || { grep -E -B2 -A8 "error|FAILED" "$out/build.log" | tail -n 40; echo "package build failed: $out/build.log"; exit 1; }
rm -rf "$out/src"

echo "== lintian"
changes=$(ls "$out"/orvale_*.changes)
# Overridden tags are shown (O:) with their reasons. lintian fails on an
# error (or on its own failure); a warning left is read from its output.
status=0
lintian --info --show-overrides "$changes" >"$out/lintian.txt" 2>&1 || status=$?
cat "$out/lintian.txt"
((status == 0)) || { echo "lintian failed (status $status)"; exit 1; }
! grep -qE '^[EW]: ' "$out/lintian.txt" || { echo "lintian found warnings"; exit 1; }

echo "== packages in $out"
ls -l "$out"/*.deb
