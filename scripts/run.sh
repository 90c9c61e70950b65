#!/usr/bin/env bash
# Installs the power helper on this machine and shows one hold end to end:
# the daemon started on demand through its socket, a client's hold, status
# and release, and the power tool's effect on systemd-logind's lid-switch
# setting. Debian 12, as root or with sudo; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

scripts/install-deps.sh

echo "== Building (release preset)"
cmake --preset release >/dev/null
cmake --build --preset release --target OrvalePowerHelper orvale-power orvale-pmset orvale-power-helper-socket

echo "== Installing (prefix $(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' build/release/CMakeCache.txt))"
$sudo cmake --install build/release --component PowerHelper

cache() { sed -n "s/^$1:[A-Z]*=//p" build/release/CMakeCache.txt; }
prefix=$(cache CMAKE_INSTALL_PREFIX)
client=$prefix/bin/orvale-power
pmset=$(cache ORVALE_PMSET_PATH)
socket=$(cache ORVALE_SOCKET_DIR)/$(cache ORVALE_BUNDLE_ID).PowerHelper
daemon=$prefix/$(cache ORVALE_DAEMON_INSTALL_DIR)/OrvalePowerHelper
socketServer=$prefix/sbin/orvale-power-helper-socket
dropIn=/run/systemd/logind.conf.d/99-orvale-lid-switch.conf

work=$(mktemp -d)
log=$work/daemon.log
activator=""
keeper=""
cleanup() {
  [ -z "$keeper" ] || kill "$keeper" 2>/dev/null || true
  [ -z "$activator" ] || $sudo kill "$activator" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

showDropIn() {
  if [ -e "$dropIn" ]; then
    ls -l "$dropIn"
    sed 's/^/    /' "$dropIn"
  else
    echo "$dropIn: not there"
  fi
}

echo
if [ -d /run/systemd/system ]; then
  echo "== systemd runs this machine: enabling orvale-power-helper.socket"
  $sudo systemctl daemon-reload
  $sudo systemctl enable --now orvale-power-helper.socket
  log=""
else
  echo "== No systemd as PID 1: $socketServer serves $socket"
  # Replaces a socket nobody serves; leaves one that is served alone.
  $sudo "$socketServer" "$daemon" "$socket" 2>"$log" &
  activator=$!
  for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done
  [ -S "$socket" ] || { echo "nothing listens on $socket"; exit 1; }
  ls -l "$socket"
  echo "-- log so far (no daemon process yet; it starts at the first connection):"
  [ -z "$activator" ] || sed 's/^/    /' "$log"
fi

echo "== $pmset -g, before the hold"
"$pmset" -g
showDropIn

echo
echo "== $client keep \"run.sh demo\" 20 600   (a hold lasts while its client is connected)"
$sudo "$client" keep "run.sh demo" 20 600 >"$work/keep.out" 2>&1 &
keeper=$!
for _ in $(seq 50); do grep -q . "$work/keep.out" && break; sleep 0.1; done
cat "$work/keep.out"
grep -q '^holding: ' "$work/keep.out" || exit 1

echo
echo "== During the hold"
showDropIn
"$pmset" -g
echo "-- $client status"
$sudo "$client" status

echo
echo "== $client release"
$sudo "$client" release
showDropIn
"$pmset" -g
echo "-- $client status"
$sudo "$client" status

kill -TERM "$keeper"
wait "$keeper" || true
keeper=""

if [ -n "$activator" ]; then
  echo
  echo "== Daemon log"
  sed 's/^/    /' "$log"
fi
