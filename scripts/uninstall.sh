#!/usr/bin/env bash
# Removes what scripts/run.sh installed on this machine: stops the power
# helper (its hold, if any, is released) and disables its socket where
# systemd runs, then deletes every file the release build installed (CMake's
# install manifests in build/release), the project's own directories left
# empty, the daemon's state directory and its socket's directory. A file
# that belongs to a Debian package is the package's and stays (apt-get
# remove removes those). As root or with sudo; safe to run again.
#   scripts/uninstall.sh
set -euo pipefail
cd "$(dirname "$0")/.."

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
build=build/release

manifests=()
for component in PowerHelper MediaRemoteHelper; do
  [ ! -f "$build/install_manifest_$component.txt" ] ||
    manifests+=("$build/install_manifest_$component.txt")
done
if ((${#manifests[@]} == 0)); then
  echo "uninstall: nothing was installed from $build (no install manifest there)"
  exit 0
fi
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix=$(cache CMAKE_INSTALL_PREFIX)

if [ -f "$build/install_manifest_PowerHelper.txt" ]; then
  if [ -d /run/systemd/system ]; then
    # The daemon releases its hold on SIGTERM; its logind lock ends with it.
    $sudo systemctl disable --now orvale-power-helper.socket 2>/dev/null || true
    $sudo systemctl stop orvale-power-helper.service 2>/dev/null || true
  fi
  # A socket server started by hand stops its daemon on SIGTERM.
  for program in "$prefix/sbin/orvale-power-helper-socket" \
    "$prefix/$(cache ORVALE_DAEMON_INSTALL_DIR)/OrvalePowerHelper"; do
    [ ! -e "$program" ] ||
      $sudo start-stop-daemon --stop --quiet --oknodo --retry TERM/15/KILL/5 --exec "$program" || true
  done
fi

directories=()
while IFS= read -r file; do
  [ -e "$file" ] || [ -L "$file" ] || continue
  if dpkg-query -S "$file" >/dev/null 2>&1; then
    echo "kept $file (a Debian package's)"
    continue
  fi
  $sudo rm -f -- "$file"
  echo "removed $file"
  directories+=("$(dirname "$file")")
done < <(for manifest in "${manifests[@]}"; do cat "$manifest"; echo; done)  # no final newline

# The project's own directories left empty, deepest first. Directories of
# the prefix's (lib/systemd, libexec, share/doc, ...) stay, empty or not.
while IFS= read -r directory; do
  case ${directory##*/} in
    orvale | orvale-* | Orvale*) $sudo rmdir -- "$directory" 2>/dev/null || true ;;
  esac
done < <(printf '%s\n' "${directories[@]}" | sort -ru)

if [ -f "$build/install_manifest_PowerHelper.txt" ]; then
  marker=$(cache ORVALE_MARKER_PATH)
  for directory in "${marker%/*}" "$(cache ORVALE_SOCKET_DIR)"; do
    if [ -d "$directory" ] && ! dpkg-query -S "$directory" >/dev/null 2>&1 &&
      ! dpkg-query -W -f='${Status}' orvale-power-helper 2>/dev/null | grep -q installed; then
      $sudo rm -rf -- "$directory"
      echo "removed $directory"
    fi
  done
  [ ! -d /run/systemd/system ] || $sudo systemctl daemon-reload
fi
rm -f -- "${manifests[@]}"
echo "uninstall: done"
