#!/usr/bin/env bash
# One hold end to end on Linux: the daemon started on demand by
# systemd-socket-activate holds a logind lock of its own, which
# systemd-inhibit --list shows while the hold lasts. Its system bus is a
# private dbus-daemon at the address it was built with, the stand-in logind
# on it.
#   hold_with_logind_locks.sh <daemon> <client> <power tool> <stand-in logind> <dbus-daemon>
#                             <systemd-inhibit> <dir> <socket path> <bus dir>
#                             <systemd-socket-activate>
set -euo pipefail
# The daemon refuses to run unless root.
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
daemon=$1 client=$2 pmset=$3 logind=$4 dbusDaemon=$5 systemdInhibit=$6 dir=$7
socket=$8 busDir=$9 socketActivate=${10}
run=$(dirname "$socket")
bus=unix:path=$busDir/bus
log=$dir/daemon.log
calls=$dir/calls

fail() {
  echo "FAIL: $*"
  echo "--- daemon log"; cat "$log" 2>/dev/null || true
  echo "--- logind calls"; cat "$calls" 2>/dev/null || true
  exit 1
}
sleepDisabled() {
  ORVALE_TEST_SYSTEM_BUS=$bus "$pmset" -g | awk '$1 == "SleepDisabled" { print $2; exit }'
}
# What a user sees: WHO, UID, PID, WHAT, WHY and MODE of every lock.
inhibitors() {
  DBUS_SYSTEM_BUS_ADDRESS=$bus "$systemdInhibit" --list --no-pager --no-legend
}

rm -rf "$dir" "$run" "$busDir"
mkdir -p "$dir/state" "$dir/logind"
# The socket's and the bus's directories are short and under /tmp; nobody
# else may write them.
mkdir -p -m 0755 "$(dirname "$run")" "$run" "$busDir"
for d in "$(dirname "$run")" "$run" "$busDir"; do
  [ -d "$d" ] && [ ! -L "$d" ] && [ "$(stat -c %u:%A "$d")" = 0:drwxr-xr-x ] || fail "$d is not ours"
done
# A laptop on mains at 80 %, lid open.
supply=$dir/sysfs/sys/class/power_supply
mkdir -p "$supply/AC" "$supply/BAT0" "$dir/sysfs/proc/acpi/button/lid/LID0"
printf 'Mains\n' >"$supply/AC/type"; printf '1\n' >"$supply/AC/online"
printf 'Battery\n' >"$supply/BAT0/type"; printf 'Charging\n' >"$supply/BAT0/status"
printf '80\n' >"$supply/BAT0/capacity"
printf 'state:      open\n' >"$dir/sysfs/proc/acpi/button/lid/LID0/state"

pids=()
cleanup() {
  kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$run" "$busDir"
}
trap cleanup EXIT
cat >"$busDir/bus.conf" <<EOF
<busconfig><type>session</type><listen>$bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/>
<allow receive_sender="*"/></policy></busconfig>
EOF
"$dbusDaemon" --nofork --nopidfile --config-file="$busDir/bus.conf" &
pids+=($!)
for _ in $(seq 50); do [ -S "$busDir/bus" ] && break; sleep 0.1; done
[ -S "$busDir/bus" ] || fail "dbus-daemon did not listen on $bus"
coproc LOGIND { exec "$logind" "$bus" "$dir/logind" "$calls"; }
pids+=($LOGIND_PID)
read -r -t 10 ready <&"${LOGIND[0]}" && [ "$ready" = ready ] || fail "the stand-in logind did not start"

"$socketActivate" -l "$socket" "$daemon" 2>"$log" &
pids+=($!)
for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || fail "systemd-socket-activate did not listen on $socket"
! grep -q "ready" "$log" || fail "the daemon ran before any client connected"

[ "$(sleepDisabled)" = 0 ] || fail "lid sleep off before the hold"
[ -z "$(inhibitors)" ] || fail "locks before the hold: $(inhibitors)"

# A hold lasts while its client stays connected: `keep` holds until SIGTERM.
"$client" keep "integration test" 20 600 >"$dir/keep.out" 2>&1 &
keeper=$!
pids+=($keeper)
for _ in $(seq 50); do grep -q . "$dir/keep.out" && break; sleep 0.1; done
grep -q '^holding: ' "$dir/keep.out" || fail "keep answered '$(cat "$dir/keep.out")'"
grep -q "OrvalePowerHelper 1 ready" "$log" || fail "the daemon was not started on demand"
daemonPid=$(pgrep -xf "$daemon") || fail "no daemon running"
# WHO UID USER PID COMM WHAT WHY MODE; WHO and WHY hold spaces.
locks=$(inhibitors)
[ "$(wc -l <<<"$locks")" = 1 ] || fail "not one lock during the hold: $locks"
[[ $locks =~ ^"Orvale power helper"\ +0\ +root\ +$daemonPid\ +[^\ ]+\ +sleep:handle-lid-switch\ +"integration test (uid 0, pid $keeper, until "[0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9]{2}:[0-9]{2}\ [^\)]+\)\ +block$ ]] ||
  fail "the lock during the hold: $locks"
[ "$(sleepDisabled)" = 1 ] || fail "the power tool does not report lid sleep off during the hold"
status=$("$client" status --json) || fail "status: $status"
[[ $status == *'"holding":true'* && $status == *'"sleepDisabled":true'* ]] || fail "status during the hold: $status"

out=$("$client" release 2>&1) || fail "release: $out"
[ "$out" = released ] || fail "release answered '$out'"
[ -z "$(inhibitors)" ] || fail "the lock outlived the hold: $(inhibitors)"
[ "$(sleepDisabled)" = 0 ] || fail "lid sleep still off after the release"
status=$("$client" status --json) || fail "status: $status"
[[ $status == *'"holding":false'* && $status == *'"sleepDisabled":false'* ]] || fail "status after the release: $status"
grep -q "Released: lid sleep back on (asked" "$log" || fail "no release line in the log"
# Nothing of logind's configuration was written.
[ -z "$(find "$dir/logind" -mindepth 1)" ] || fail "files under logind's root: $(find "$dir/logind" -mindepth 1)"
kill -TERM "$keeper"
wait "$keeper" || fail "keep ended with status $?"
echo "hold and release went through the daemon's own logind lock"
