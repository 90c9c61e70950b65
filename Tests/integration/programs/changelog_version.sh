#!/usr/bin/env bash
# The packages' version is the project's: debian/changelog's newest entry
# carries project(... VERSION), as the upstream part of a Debian revision or
# alone (a native package).
#   changelog_version.sh <debian/changelog> <project version>
set -euo pipefail
changelog=$1 version=$2
line=$(head -n 1 "$changelog")
[[ $line =~ ^[a-z0-9.+-]+\ \(([^\)]+)\)\  ]] || { echo "FAIL: no version on '$line'"; exit 1; }
packaged=${BASH_REMATCH[1]}
upstream=${packaged%-*}
[ "$upstream" = "$version" ] ||
  { echo "FAIL: debian/changelog has $packaged; project(... VERSION) is $version"; exit 1; }
echo "debian/changelog: $packaged"
