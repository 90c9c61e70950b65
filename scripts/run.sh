#!/usr/bin/env bash
# Shows one hold of the power helper end to end: the daemon started on
# demand through its socket, a client's hold, the daemon's logind lock,
# status and release. A hold is a lock of systemd-logind, so:
# - where logind runs, it installs the power helper on this machine and
#   holds here;
# - where it does not (a container without systemd), nothing here can hold
#   lid sleep off: it shows the hold in the Debian 12 that
#   scripts/system-test.sh boots with systemd-nspawn, and installs no
#   power helper on this machine.
# Then the now-playing bridge, installed. Debian 12, as root or with sudo;
# safe to run again. scripts/uninstall.sh removes what it installed.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

scripts/install-deps.sh

echo "== Building (release preset)"
cmake --preset release >/dev/null

# Why logind cannot hold here; nothing when it can.
whyNoLogind() {
  [ -d /run/systemd/system ] || { echo "systemd is not PID 1"; return; }
  busctl --system status org.freedesktop.login1 >/dev/null 2>&1 ||
    echo "org.freedesktop.login1 does not answer on the system bus"
}
noLogind=$(whyNoLogind)

if [ -n "$noLogind" ]; then
  echo
  echo "== systemd-logind is not running on this machine ($noLogind):"
  echo "   nothing can hold lid sleep off here. The hold, end to end, in a Debian 12"
  echo "   booted with systemd-nspawn (its own systemd, logind, D-Bus and polkit):"
  echo "   scripts/system-test.sh -v no-suspend keep-ctrl-c"
  # no-suspend first: it proves that nothing in the container can suspend.
  scripts/system-test.sh -v no-suspend keep-ctrl-c
else
  cmake --build --preset release --target OrvalePowerHelper orvale-power orvale-pmset \
    orvale-power-helper-socket orvale-man-pages

  echo "== Installing (prefix $(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' build/release/CMakeCache.txt))"
  $sudo cmake --install build/release --component PowerHelper

  cache() { sed -n "s/^$1:[A-Z]*=//p" build/release/CMakeCache.txt; }
  client=$(cache CMAKE_INSTALL_PREFIX)/bin/orvale-power
  pmset=$(cache ORVALE_PMSET_PATH)

  work=$(mktemp -d)
  keeper=""
  cleanup() {
    [ -z "$keeper" ] || kill "$keeper" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
  }
  trap cleanup EXIT

  showLocks() {
    echo "-- systemd-inhibit --list"
    systemd-inhibit --list | sed 's/^/    /'
    echo "-- $pmset -g"
    "$pmset" -g | sed 's/^/    /'
  }

  echo
  echo "== systemd-logind runs this machine: enabling orvale-power-helper.socket"
  $sudo systemctl daemon-reload
  $sudo systemctl enable --now orvale-power-helper.socket
  mark=$(date '+%Y-%m-%d %H:%M:%S')

  echo "== Before the hold"
  showLocks

  echo
  echo "== $client keep \"run.sh demo\" 20 600   (a hold lasts while its client is connected)"
  $sudo "$client" keep "run.sh demo" 20 600 >"$work/keep.out" 2>&1 &
  keeper=$!
  for _ in $(seq 50); do grep -q . "$work/keep.out" && break; sleep 0.1; done
  cat "$work/keep.out"
  grep -q '^holding: ' "$work/keep.out" || exit 1

  echo
  echo "== During the hold: the daemon's lock"
  showLocks
  echo "-- $client status"
  $sudo "$client" status

  echo
  echo "== $client release"
  $sudo "$client" release
  showLocks
  echo "-- $client status"
  $sudo "$client" status

  kill -TERM "$keeper"
  wait "$keeper" || true
  keeper=""

  echo
  echo "== Daemon log"
  $sudo journalctl -u orvale-power-helper.service --since "$mark" -o cat | sed 's/^/    /'
fi

# ---- The now-playing bridge --------------------------------------------
# Installs the bridge with its MPRIS framework and shows real records: a
# private session bus, mpv playing two generated tracks, the installed host
# for a few seconds with pause, play, next and seek on its standard input.
(
  set -euo pipefail
  echo
  echo "== Now-playing bridge: building and installing (component MediaRemoteHelper)"
  cmake --build --preset release --target OrvaleMediaRemoteHelper OrvaleMediaRemoteHost \
    OrvaleMprisMediaRemote orvale-man-pages
  $sudo cmake --install build/release --component MediaRemoteHelper >/dev/null
  host=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' build/release/CMakeCache.txt)/bin/OrvaleMediaRemoteHost

  demo=$(mktemp -d /tmp/orvale-run-XXXXXX)
  busPid=""
  mpvPid=""
  stopDemo() {
    [ -z "$mpvPid" ] || kill "$mpvPid" 2>/dev/null || true
    [ -z "$busPid" ] || kill "$busPid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$demo"
  }
  trap stopDemo EXIT

  # A PCM WAV of silence with a RIFF LIST/INFO title, artist and album.
  le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) \
    $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
  infoEntry() {  # id text: the entry, text NUL-terminated and padded to even length
    local size=$((${#2} + 1))
    printf '%s' "$1"; printf "$(le32 $size)"; printf '%s\0' "$2"
    if ((size % 2)); then printf '\0'; fi
  }
  track() {  # file title artist album seconds
    local data=$((8000 * 2 * $5)) info
    info=$(mktemp "$demo/info-XXXXXX")
    { printf 'INFO'; infoEntry INAM "$2"; infoEntry IART "$3"; infoEntry IPRD "$4"; } >"$info"
    local infoSize
    infoSize=$(stat -c %s "$info")
    {
      printf 'RIFF'; printf "$(le32 $((4 + 24 + 8 + infoSize + 8 + data)))"; printf 'WAVE'
      printf 'fmt '; printf "$(le32 16)"; printf '\x01\x00\x01\x00'
      printf "$(le32 8000)"; printf "$(le32 16000)"; printf '\x02\x00\x10\x00'
      printf 'LIST'; printf "$(le32 "$infoSize")"; cat "$info"
      printf 'data'; printf "$(le32 $data)"; head -c "$data" /dev/zero
    } >"$1"
  }
  track "$demo/one.wav" "Morning Light" "The Orvale Quartet" "Run Script Demo" 60
  track "$demo/two.wav" "Evening Tide" "The Orvale Quartet" "Run Script Demo" 60

  dbus-daemon --session --nofork --print-address=3 --address="unix:dir=$demo" \
    3>"$demo/bus" 2>/dev/null &
  busPid=$!
  for _ in $(seq 50); do [ -s "$demo/bus" ] && break; sleep 0.1; done
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$demo/bus")
  export DBUS_SESSION_BUS_ADDRESS
  echo "== Private session bus: $DBUS_SESSION_BUS_ADDRESS"

  mpv --no-config --ao=null --vo=null --idle=no --really-quiet --no-terminal \
    --script=/usr/lib/mpv-mpris/mpris.so "$demo/one.wav" "$demo/two.wav" &
  mpvPid=$!
  sleep 1

  echo "== $host   (stdin: pause, play, next, seek 20; artwork cut short here)"
  {
    sleep 1; echo pause
    sleep 1; echo play
    sleep 1; echo next
    sleep 1; echo "seek 20"
    sleep 1
  } | "$host" | sed -E 's/("artwork":"[^"]{0,24})[^"]*"/\1..."/'
)

echo
echo "== To remove what this installed (files, socket unit, state): scripts/uninstall.sh"
