#!/usr/bin/env bash
# One hold end to end on Linux: the daemon started on demand by
# systemd-socket-activate, the real power tool (its test flavour, rooted in
# the build tree) writing and removing the logind drop-in.
#   hold_with_power_tool.sh <daemon> <client> <power tool> <power tool root> <dir> <socket path>
#                           <systemd-socket-activate>
set -euo pipefail
# The daemon refuses to run unless root.
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
daemon=$1 client=$2 pmset=$3 toolRoot=$4 dir=$5
socket=$6 socketActivate=$7
run=$(dirname "$socket")
dropIn=$toolRoot/run/systemd/logind.conf.d/99-orvale-lid-switch.conf
log=$dir/daemon.log

fail() {
  echo "FAIL: $*"
  echo "--- daemon log"; cat "$log" 2>/dev/null || true
  exit 1
}
sleepDisabled() { "$pmset" -g | awk '$1 == "SleepDisabled" { print $2; exit }'; }

rm -rf "$dir" "$toolRoot" "$run"
mkdir -p "$dir/state" "$toolRoot"
# The socket's directory is short and under /tmp; nobody else may write it.
mkdir -p -m 0755 "$(dirname "$run")" "$run"
for d in "$(dirname "$run")" "$run"; do
  [ -d "$d" ] && [ ! -L "$d" ] && [ "$(stat -c %u:%A "$d")" = 0:drwxr-xr-x ] || fail "$d is not ours"
done
# A laptop on mains at 80 %, lid open.
supply=$dir/sysfs/sys/class/power_supply
mkdir -p "$supply/AC" "$supply/BAT0" "$dir/sysfs/proc/acpi/button/lid/LID0"
printf 'Mains\n' >"$supply/AC/type"; printf '1\n' >"$supply/AC/online"
printf 'Battery\n' >"$supply/BAT0/type"; printf 'Charging\n' >"$supply/BAT0/status"
printf '80\n' >"$supply/BAT0/capacity"
printf 'state:      open\n' >"$dir/sysfs/proc/acpi/button/lid/LID0/state"

"$socketActivate" -l "$socket" "$daemon" 2>"$log" &
activator=$!
trap 'kill "$activator" 2>/dev/null || true; wait "$activator" 2>/dev/null || true; rm -rf "$toolRoot" "$run"' EXIT
for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || fail "systemd-socket-activate did not listen on $socket"
! grep -q "ready" "$log" || fail "the daemon ran before any client connected"

[ "$(sleepDisabled)" = 0 ] || fail "lid sleep off before the hold"

# A hold lasts while its client stays connected: `keep` holds until SIGTERM.
"$client" keep "integration test" 20 600 >"$dir/keep.out" 2>&1 &
keeper=$!
trap 'kill "$keeper" "$activator" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$toolRoot" "$run"' EXIT
for _ in $(seq 50); do grep -q . "$dir/keep.out" && break; sleep 0.1; done
grep -q '^holding: ' "$dir/keep.out" || fail "keep answered '$(cat "$dir/keep.out")'"
grep -q "OrvalePowerHelper 1 ready" "$log" || fail "the daemon was not started on demand"
[ -f "$dropIn" ] || fail "no logind drop-in during the hold"
grep -qx 'HandleLidSwitch=ignore' "$dropIn" || fail "drop-in without HandleLidSwitch=ignore"
[ "$(sleepDisabled)" = 1 ] || fail "the power tool does not report lid sleep off during the hold"
status=$("$client" status --json) || fail "status: $status"
[[ $status == *'"holding":true'* && $status == *'"sleepDisabled":true'* ]] || fail "status during the hold: $status"

out=$("$client" release 2>&1) || fail "release: $out"
[ "$out" = released ] || fail "release answered '$out'"
[ ! -e "$dropIn" ] || fail "the drop-in outlived the hold"
[ ! -e "$(dirname "$dropIn")" ] || fail "the directory made for the drop-in outlived the hold"
[ "$(sleepDisabled)" = 0 ] || fail "lid sleep still off after the release"
status=$("$client" status --json) || fail "status: $status"
[[ $status == *'"holding":false'* && $status == *'"sleepDisabled":false'* ]] || fail "status after the release: $status"
grep -q "Released: lid sleep back on (asked)" "$log" || fail "no release line in the log"
kill -TERM "$keeper"
wait "$keeper" || fail "keep ended with status $?"
echo "hold and release went through the real power tool"
