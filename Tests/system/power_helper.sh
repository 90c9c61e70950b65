# The power helper's scenarios on a booted system, sourced by
# scripts/system-test.sh, which provides:
#   inContainer COMMAND...   runs it in the container as root
#   $user                    a normal user of the container
#   $client $pmset $socket $marker   the installed client, power tool,
#                            socket and marker paths (in the container)
#   $package                 the orvale-power-helper package in the
#                            container, or "" when the install component was
#                            copied in instead
#   $work                    a scratch directory of this run (on the host)
# Each scenario runs in a subshell with `set -e`; it passes when it returns.
# `afterEachScenario` puts back what a failed one may have left.
# `setUpSystem` runs once, after the boot.
#
# Order matters where noted: the daemon's 60-second idle exit is timed from
# the end of keep-ctrl-c, while the scenarios that use only the power tool run.

scenarios=(
  no-suspend
  pmset-g
  socket-unit
  status-as-user
  keep-ctrl-c
  disablesleep-1-0
  lid-lock
  admin-drop-in
  idle-exit
  refused-hold-log
  users-own-setting
  stop-during-hold
  crash-recovery
  who-may-hold
  session-may-hold
  inactive-session-may-not
)
# The package's own life, last: it ends with the package gone.
[ -z "$package" ] || scenarios+=(package-upgrade package-remove-during-hold package-purge)
scenarios+=(never-suspended)

readonly kLogindDefaults="HandleLidSwitch=suspend HandleLidSwitchExternalPower= HandleLidSwitchDocked=ignore"
readonly kLidIgnored="HandleLidSwitch=ignore HandleLidSwitchExternalPower=ignore HandleLidSwitchDocked=ignore"
readonly kDropInDir=/run/systemd/logind.conf.d
readonly kDropIn=$kDropInDir/99-orvale-lid-switch.conf
readonly kService=orvale-power-helper.service
readonly kLockUnit=system-test-lid-lock.service
readonly kState=$work/state
readonly kOtherUser=bob
mkdir -p "$kState"

# ---- Helpers ---------------------------------------------------------------

fail() {
  echo "failed: $*"
  exit 1
}
saw() { echo "saw: $*"; }

expectEq() {  # actual expected what
  [ "$1" = "$2" ] || fail "$3: got '$1', expected '$2'"
}
expectContains() {  # text part what
  [[ $1 == *"$2"* ]] || fail "$3: '$2' not in: $1"
}
# The status record has each "key":value given (others may follow).
expectFields() {  # json field...
  local json=$1 field
  shift
  for field in "$@"; do
    [[ $json == *"$field"[,}]* ]] || fail "status record without $field: $json"
  done
}

# waitFor SECONDS WHAT COMMAND...: until COMMAND succeeds, every 0.1 s.
waitFor() {
  local tenths=$(($1 * 10)) what=$2 i
  shift 2
  for ((i = 0; i < tenths; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  "$@" >/dev/null 2>&1 || fail "$what (waited ${tenths}00 ms)"
}

asUser() {
  inContainer setpriv --reuid="$user" --regid="$user" --init-groups \
    env HOME="/home/$user" USER="$user" LOGNAME="$user" "$@"
}

# The three lid-switch properties of the running logind, over D-Bus.
lidProperties() {
  local names=(HandleLidSwitch HandleLidSwitchExternalPower HandleLidSwitchDocked) values i out=""
  mapfile -t values < <(inContainer busctl get-property org.freedesktop.login1 \
    /org/freedesktop/login1 org.freedesktop.login1.Manager "${names[@]}")
  ((${#values[@]} == 3)) || fail "busctl read ${#values[@]} lid-switch properties: ${values[*]}"
  for i in 0 1 2; do
    local value=${values[i]#s }
    out+="${names[i]}=${value//\"/} "
  done
  echo "${out% }"
}
lidPropertiesAre() { [ "$(lidProperties)" = "$1" ]; }

sleepDisabled() { inContainer "$pmset" -g | awk '$1 == "SleepDisabled" { print $2; exit }'; }

# The last entry of UNIT's journal, and UNIT's journal after it. A mark is
# an entry of its own unit: journalctl 252 skips the first match after a
# cursor that does not match its filter.
journalMark() {  # unit
  { inContainer journalctl -u "$1" -n 1 --show-cursor -o cat --quiet || true; } |
    sed -n 's/^-- cursor: //p'
}
journalSince() {  # mark unit [journalctl arguments]
  local mark=$1 unit=$2
  shift 2
  inContainer journalctl -u "$unit" ${mark:+--after-cursor="$mark"} -o cat "$@"
}
# Whether UNIT's journal after MARK has TEXT. (Read whole: a grep -q that
# stops early would fail the pipe.)
journalHas() {  # mark unit text
  local log
  log=$(journalSince "$1" "$2")
  [[ $log == *"$3"* ]]
}
serviceLogHas() { journalHas "$1" "$kService" "$2"; }
logindReloaded() { journalHas "$1" systemd-logind.service "Config file reloaded"; }

# A hold refused by polkit's own answer: the daemon logged the refusal, and
# nothing about failing to ask (an unregistered action, no authority, no
# answer), which would refuse everyone alike.
expectPolkitRefused() {  # mark uid [pid]
  waitFor 5 "no refusal in the log" serviceLogHas "$1" "Refused a hold (uid $2, pid ${3:-}"
  local log
  log=$(journalSince "$1" "$kService")
  [[ $log != *polkit* ]] || fail "polkit gave no answer: $(grep -F polkit <<<"$log")"
}

serviceActive() { [ "$(inContainer systemctl is-active "$kService")" = active ]; }
serviceInactive() { ! serviceActive; }
absent() { ! inContainer test -e "$1"; }

# A client in the background as the unit system-test-NAME: as root, as the
# normal user's service (no login session), or in a login session of the
# normal user (startSession). Its output goes to $kState/NAME.out, its exit
# status to $kState/NAME.status when it ends. Its Ctrl-C is
# signalClient NAME INT, or for one in a session a SIGINT to its own
# process (sessionClientPid).
startAsUser() {  # name root|service|session command...
  local name=$1 how=$2
  shift 2
  local run=(systemd-run --quiet --pipe --wait --collect --unit="system-test-$name")
  case $how in
    root) ;;
    service) run+=(--uid="$user") ;;
    session) run+=("${kLocalLogin[@]}" "$user" -c "exec $(printf '%q ' "$@")"); set -- ;;
    *) fail "startAsUser: no way to start as '$how'" ;;
  esac
  rm -f "$kState/$name.status"
  : >"$kState/$name.out"
  (
    status=0
    inContainer "${run[@]}" "$@" </dev/null >"$kState/$name.out" 2>&1 || status=$?
    echo "$status" >"$kState/$name.status"
  ) &
}
# A login session of USER on seat0 that lasts until its command ends
# (startSession: a unit system-test-NAME of its own), as a local login makes
# one: su's PAM stack has pam_systemd, which registers it with logind. The
# container has no virtual terminals, so a login gets no seat from its
# terminal; XDG_SEAT names it, as a login manager does (polkit counts only
# a session with a seat as local), and XDG_SESSION_CLASS makes it a user's
# session, as a login's is. On a seat without terminals logind makes the
# newest session the active one. (Commands go through systemd-run: no "$".)
readonly kLocalLogin=(env XDG_SEAT=seat0 XDG_SESSION_CLASS=user su -l)
startSession() {  # name user
  inContainer systemd-run --quiet --collect --unit="system-test-$1" \
    "${kLocalLogin[@]}" "$2" -c "exec sleep infinity"
}
# The process su started for a client in a session (the client, once it
# is exec'd).
sessionClientPid() {  # name
  local main
  main=$(inContainer systemctl show -p MainPID --value "system-test-$1.service")
  ((main > 0)) && inContainer pgrep -P "$main"
}
# The logind session a process runs in ("" for none), from its cgroup.
sessionOf() {  # pid
  inContainer cat "/proc/$1/cgroup" | sed -n 's|^0::.*/session-\(.*\)\.scope$|\1|p'
}
sessionActive() { [ "$(inContainer loginctl show-session -p Active --value "$1")" = "$2" ]; }
signalClient() {  # name signal
  inContainer systemctl kill --kill-who=main -s "$2" "system-test-$1.service"
}
clientEnded() { [ -s "$kState/$1.status" ]; }
clientSays() { grep -qF -- "$2" "$kState/$1.out"; }
# keep until it says it holds; fails with what it said otherwise.
# Root by default: polkit lets only root and users of an active local
# session hold; the scenarios about who may hold say who.
startKeep() {  # name reason [root|service|session]
  startAsUser "$1" "${3:-root}" "$client" keep "$2" 20 600
  local i
  for ((i = 0; i < 100; i++)); do
    clientSays "$1" "holding: " && return 0
    clientEnded "$1" && break
    sleep 0.1
  done
  fail "keep did not hold: $(cat "$kState/$1.out")"
}
endedWith() {  # name seconds -> prints its exit status
  waitFor "$2" "$1 did not end" clientEnded "$1"
  cat "$kState/$1.status"
}

# Another program's lid-switch lock (as a desktop's power manager takes it).
takeLidLock() {
  inContainer systemd-run --quiet --unit="$kLockUnit" systemd-inhibit --what=handle-lid-switch \
    --who="Lid keeper" --why="keeps the lid itself" --mode=block sleep infinity
  waitFor 5 "the lid-switch lock was not listed" lidLockListed
  lockPid=$(inContainer systemctl show -p MainPID --value "$kLockUnit")
}
lidLockListed() { [[ $(inContainer systemd-inhibit --list --no-legend) == *"Lid keeper"* ]]; }
dropLidLock() { inContainer systemctl stop "$kLockUnit" 2>/dev/null || true; }

# Signals go to a unit's main process only: inside a container on a
# cgroup-v1 host, systemd cannot signal a unit's other processes
# ("Failed to send signal ... to auxiliary processes").
reloadLogind() {
  inContainer systemctl kill --kill-who=main -s HUP systemd-logind.service
}

# The resting state the scenarios start from: no hold, logind's defaults,
# nothing of ours under /run/systemd, no marker.
expectResting() {
  waitFor 5 "logind's lid-switch properties are not back to its defaults" \
    lidPropertiesAre "$kLogindDefaults"
  absent "$kDropIn" || fail "$kDropIn is still there"
  absent "$kDropInDir" || fail "$kDropInDir is still there"
  absent "$marker" || fail "$marker is still there"
}

setUpSystem() {
  inContainer useradd --create-home --shell /bin/bash "$user"
  inContainer useradd --create-home --shell /bin/bash "$kOtherUser"
  if [ -n "$package" ]; then
    # Offline: everything it depends on is in the root filesystem.
    inContainer env DEBIAN_FRONTEND=noninteractive apt-get install -y "$package"
    return
  fi
  inContainer systemctl daemon-reload
  inContainer systemctl enable --now orvale-power-helper.socket
}

afterEachScenario() {
  inContainer systemctl kill --kill-who=main -s KILL 'system-test-*.service' 2>/dev/null || true
  # A login session's processes are the session's, not the unit's.
  inContainer loginctl terminate-user "$user" "$kOtherUser" 2>/dev/null || true
  inContainer rm -f /run/system-test-gate
  dropLidLock
  if ! absent "$kDropIn"; then inContainer "$pmset" -a disablesleep 0; fi
  if inContainer sh -c 'ls /etc/systemd/logind.conf.d/*.conf' >/dev/null 2>&1; then
    inContainer sh -c 'rm -f /etc/systemd/logind.conf.d/*.conf'
    reloadLogind
  fi
}

# ---- Scenarios ---------------------------------------------------------------

# Nothing in the tier may suspend: logind in the container must refuse to.
scenario_no_suspend() {
  local can
  can=$(inContainer busctl call org.freedesktop.login1 /org/freedesktop/login1 \
    org.freedesktop.login1.Manager CanSuspend)
  saw "CanSuspend: $can"
  [[ $can == 's "na"' || $can == 's "no"' ]] || fail "logind would suspend (CanSuspend $can)"
  local target
  for target in suspend.target sleep.target; do
    expectEq "$(inContainer systemctl is-enabled "$target" 2>/dev/null || true)" masked "$target"
  done
  local lids
  lids=$(inContainer sh -c 'cat /proc/acpi/button/lid/*/state 2>/dev/null' || true)
  saw "lid state as the daemon reads it: ${lids:-none}"
}

# pmset -g reads what logind itself says.
scenario_pmset_g() {
  local listing
  listing=$(inContainer "$pmset" -g)
  echo "$listing"
  expectEq "$(lidProperties)" "$kLogindDefaults" "logind's properties"
  expectContains "$listing" "Lid-switch settings (systemd-logind):" "source"
  expectContains "$listing" $'\n SleepDisabled\t\t0\n' "SleepDisabled"
  expectContains "$listing" $'\n HandleLidSwitch\t\tsuspend\n' "HandleLidSwitch"
  expectContains "$listing" $'\n HandleLidSwitchExternalPower\t(as HandleLidSwitch)\n' "ExternalPower"
  expectContains "$listing" $'\n HandleLidSwitchDocked\tignore\n' "Docked"
  expectContains "$listing" $'\n LidSwitchHandledBy\tsystemd-logind' "LidSwitchHandledBy"
}

# The shipped socket unit, enabled as the README says: listening with mode 0666 in a directory
# only root can write; the daemon not started yet.
scenario_socket_unit() {
  local socketMode dirMode
  expectEq "$(inContainer systemctl is-enabled orvale-power-helper.socket)" enabled "socket unit"
  socketMode=$(inContainer stat -c '%F %U:%G %a' "$socket")
  dirMode=$(inContainer stat -c '%F %U:%G %a' "$(dirname "$socket")")
  saw "socket: $socketMode; directory: $dirMode"
  expectEq "$socketMode" "socket root:root 666" "socket"
  expectEq "$dirMode" "directory root:root 755" "socket directory"
  expectEq "$(inContainer systemctl is-active orvale-power-helper.socket)" active "socket unit"
  serviceInactive || fail "the daemon runs before any client connected"
}

# A normal user's status starts the daemon through the socket.
scenario_status_as_user() {
  local mark out json
  mark=$(journalMark "$kService")
  out=$(asUser "$client" status)
  echo "$out"
  expectContains "$out" "Holding:    no" "status"
  expectContains "$out" "Lid sleep:  on" "status"
  json=$(asUser "$client" status --json)
  saw "$json"
  expectFields "$json" '"version":1' '"sleepDisabled":false' '"holding":false' '"userDisabled":false'
  [[ $json != *lastRelease* ]] || fail "a last release before any hold: $json"
  serviceActive || fail "the daemon is not running after a client connected"
  waitFor 5 "no ready line" serviceLogHas "$mark" "OrvalePowerHelper 1 ready"
  expectEq "$(inContainer systemctl show -p User --value "$kService")" root "the daemon's user"
}

# keep, then Ctrl-C: lid sleep off while it lasts, back on after.
scenario_keep_ctrl_c() {
  local mark logindMark status
  mark=$(journalMark "$kService")
  logindMark=$(journalMark systemd-logind.service)
  startKeep keep "watching a film"
  cat "$kState/keep.out"
  expectEq "$(lidProperties)" "$kLidIgnored" "logind during the hold"
  expectEq "$(sleepDisabled)" 1 "pmset -g during the hold"
  expectEq "$(inContainer stat -c '%U:%G %a' "$kDropIn")" "root:root 644" "drop-in"
  inContainer test -f "$marker" || fail "no marker during the hold"
  status=$(inContainer "$client" status)
  expectContains "$status" "Holding:    yes" "status during the hold"
  expectContains "$status" "Lid sleep:  off, by the hold" "status during the hold"
  serviceLogHas "$mark" "Holding: lid sleep off (watching a film)" || fail "no hold in the log"
  waitFor 5 "logind did not log that it re-read its configuration" logindReloaded "$logindMark"

  signalClient keep INT
  expectEq "$(endedWith keep 5)" 0 "keep's exit status after Ctrl-C"
  cat "$kState/keep.out"
  waitFor 5 "no release in the log" serviceLogHas "$mark" "Released: lid sleep back on (clientGone)"
  expectResting
  journalSince "$mark" "$kService" -o short-monotonic >"$kState/idle-mark.log"
  journalMark "$kService" >"$kState/idle-mark"
  journalSince "$mark" "$kService" | sed 's/^/    /'
}

# The power tool alone: the drop-in, logind's reload, the properties read back.
scenario_disablesleep_1_0() {
  local mark out
  absent "$kDropInDir" || fail "$kDropInDir exists before the test"
  mark=$(journalMark systemd-logind.service)
  out=$(inContainer "$pmset" -a disablesleep 1 2>&1) || fail "disablesleep 1 failed: $out"
  expectEq "$out" "" "disablesleep 1 output"
  expectEq "$(lidProperties)" "$kLidIgnored" "logind after disablesleep 1"
  expectEq "$(sleepDisabled)" 1 "pmset -g after disablesleep 1"
  waitFor 5 "logind did not log that it re-read its configuration" logindReloaded "$mark"
  saw "logind: $(journalSince "$mark" systemd-logind.service | tr '\n' '|')"
  out=$(inContainer "$pmset" -a disablesleep 0 2>&1) || fail "disablesleep 0 failed: $out"
  expectResting
  expectEq "$(sleepDisabled)" 0 "pmset -g after disablesleep 0"

  # A directory that was there before stays.
  inContainer mkdir -m 0755 "$kDropInDir"
  inContainer "$pmset" -a disablesleep 1
  inContainer "$pmset" -a disablesleep 0
  absent "$kDropIn" || fail "the drop-in stayed"
  inContainer test -d "$kDropInDir" || fail "a directory that was there before went"
  inContainer rmdir "$kDropInDir"
}

# Another program's lid-switch lock: pmset -g names it, a change is refused
# and undone.
scenario_lid_lock() {
  local listing out status=0
  takeLidLock
  listing=$(inContainer "$pmset" -g)$'\n'
  echo "$listing"
  expectContains "$listing" $'\n SleepDisabled\t\t0\n' "SleepDisabled under the lock"
  expectContains "$listing" \
    $'\n LidSwitchHandledBy\tLid keeper (uid 0, pid '"$lockPid"$'): keeps the lid itself\n' \
    "LidSwitchHandledBy"
  out=$(inContainer "$pmset" -a disablesleep 1 2>&1) || status=$?
  saw "disablesleep 1 under the lock: status $status: $out"
  expectEq "$status" 1 "disablesleep 1 under the lock"
  expectContains "$out" "lid sleep stays on: Lid keeper (uid 0, pid $lockPid)" "its message"
  expectResting
  dropLidLock
  expectEq "$(sleepDisabled)" 0 "pmset -g without the lock"
}

# An administrator's drop-in that sorts after ours wins: refused, nothing
# left, and logind never asked to re-read.
scenario_admin_drop_in() {
  local mark out status=0
  inContainer mkdir -p /etc/systemd/logind.conf.d
  inContainer sh -c 'printf "[Login]\nHandleLidSwitch=suspend\n" >/etc/systemd/logind.conf.d/zz-admin.conf'
  mark=$(journalMark systemd-logind.service)
  out=$(inContainer "$pmset" -a disablesleep 1 2>&1) || status=$?
  saw "disablesleep 1: status $status: $out"
  expectEq "$status" 1 "disablesleep 1 under the administrator's drop-in"
  expectContains "$out" "a logind setting that sorts after ours overrides it" "its message"
  expectResting
  # Everything logged so far is in the journal: systemd logs a SIGHUP it
  # sends for a client before it answers that client.
  inContainer journalctl --sync
  ! journalHas "$mark" systemd-logind.service "SIGHUP" ||
    fail "logind was made to re-read a drop-in that could not take"
  inContainer rm /etc/systemd/logind.conf.d/zz-admin.conf
}

# The daemon exits 60 s after its last client (keep-ctrl-c), and the socket
# starts it again at the next connection.
scenario_idle_exit() {
  local mark released idle elapsed pidBefore pidAfter
  mark=$(cat "$kState/idle-mark")
  waitFor 75 "the daemon did not exit when idle" serviceLogHas "$mark" "Idle, exiting"
  waitFor 5 "the service is still active after its idle exit" serviceInactive
  released=$(awk -F'[][]' '/Released: lid sleep back on \(clientGone\)/ { print $2 }' "$kState/idle-mark.log" | tail -n 1)
  idle=$(journalSince "$mark" "$kService" -o short-monotonic |
    awk -F'[][]' '/Idle, exiting/ { print $2; exit }')
  elapsed=$(awk -v a="$released" -v b="$idle" 'BEGIN { printf "%.1f", b - a }')
  saw "idle exit ${elapsed} s after the last client's release"
  awk -v e="$elapsed" 'BEGIN { exit !(e >= 59.5 && e < 65) }' || fail "idle exit after $elapsed s, not 60"
  expectEq "$(inContainer systemctl show -p Result --value "$kService")" success "the idle exit's result"
  expectEq "$(inContainer systemctl is-active orvale-power-helper.socket)" active "socket after the idle exit"
  pidBefore=$(inContainer systemctl show -p ExecMainPID --value "$kService")
  mark=$(journalMark "$kService")
  asUser "$client" status >/dev/null
  serviceActive || fail "the next connection did not start the daemon again"
  pidAfter=$(inContainer systemctl show -p MainPID --value "$kService")
  saw "daemon pid $pidBefore, then $pidAfter"
  [ "$pidAfter" != "$pidBefore" ] || fail "the same daemon process"
  waitFor 5 "no ready line at the next start" serviceLogHas "$mark" "OrvalePowerHelper 1 ready"
}

# A hold refused because another program holds the lid: the daemon's log
# carries the power tool's own words next to its error.
scenario_refused_hold_log() {
  local mark status line
  takeLidLock
  mark=$(journalMark "$kService")
  startAsUser refused root "$client" keep "watching a film" 20 600
  status=$(endedWith refused 10)
  cat "$kState/refused.out"
  expectEq "$status" 3 "keep's exit status when refused"
  clientSays refused "no hold: " || fail "keep did not say that it holds nothing"
  waitFor 5 "no refusal in the log" serviceLogHas "$mark" "pmset didn't turn lid sleep off"
  line=$(journalSince "$mark" "$kService" | grep -F "pmset didn't turn lid sleep off")
  saw "$line"
  expectContains "$line" "pmset didn't turn lid sleep off: pmset: lid sleep stays on: Lid keeper (uid 0, pid $lockPid)" \
    "the refusal's log line"
  expectEq "$(lidProperties)" "$kLogindDefaults" "logind after the refusal"
  absent "$kDropIn" || fail "the drop-in stayed"
  absent "$kDropInDir" || fail "the drop-in's directory stayed"
  absent "$marker" || fail "the marker stayed"
  dropLidLock
}

# The user's own HandleLidSwitch=ignore reads as lid sleep off; a hold
# honours it and leaves it alone.
scenario_users_own_setting() {
  local own=/etc/systemd/logind.conf.d/50-lid.conf json mark
  inContainer mkdir -p /etc/systemd/logind.conf.d
  inContainer sh -c "printf '[Login]\nHandleLidSwitch=ignore\n' >$own"
  reloadLogind
  local ownProperties="HandleLidSwitch=ignore HandleLidSwitchExternalPower= HandleLidSwitchDocked=ignore"
  waitFor 5 "logind did not take the user's setting" lidPropertiesAre "$ownProperties"
  expectEq "$(sleepDisabled)" 1 "pmset -g with the user's own setting"

  mark=$(journalMark "$kService")
  startKeep own "user's own setting"
  json=$(asUser "$client" status --json)
  saw "$json"
  expectFields "$json" '"sleepDisabled":true' '"holding":true' '"userDisabled":true'
  absent "$kDropIn" || fail "the daemon wrote its drop-in over the user's own setting"
  absent "$marker" || fail "a marker for a hold that changed nothing"
  signalClient own INT
  expectEq "$(endedWith own 5)" 0 "keep's exit status"
  waitFor 5 "no release in the log" serviceLogHas "$mark" \
    "Released: lid sleep stays off by the user's own setting (clientGone)"
  expectEq "$(lidProperties)" "$ownProperties" "logind after the hold"
  expectEq "$(inContainer cat "$own")" $'[Login]\nHandleLidSwitch=ignore' "the user's file"
  inContainer rm "$own"
  reloadLogind
  expectResting
}

# systemctl stop during a hold ends it as a release does ("terminated").
scenario_stop_during_hold() {
  local mark status
  startKeep stopped "compiling"
  expectEq "$(lidProperties)" "$kLidIgnored" "logind during the hold"
  mark=$(journalMark "$kService")
  inContainer systemctl stop "$kService"
  status=$(endedWith stopped 10)
  saw "keep: status $status: $(tr '\n' ' ' <"$kState/stopped.out")"
  expectEq "$status" 1 "keep's exit status when the daemon stopped"
  serviceLogHas "$mark" "Released: lid sleep back on (terminated)" || fail "no terminated release"
  expectEq "$(inContainer systemctl show -p Result --value "$kService")" success "the stop's result"
  expectEq "$(inContainer systemctl show -p ExecMainStatus --value "$kService")" 0 "the daemon's exit status"
  expectResting
  expectEq "$(inContainer systemctl is-active orvale-power-helper.socket)" active "socket after the stop"
  journalSince "$mark" "$kService" | sed 's/^/    /'
}

# SIGKILL during a hold: within 2 s and with no client, the restarted daemon
# recovers, and logs its recovery before it is ready.
scenario_crash_recovery() {
  local mark log recovered ready
  startKeep crashed "rendering"
  mark=$(journalMark "$kService")
  inContainer systemctl kill --kill-who=main -s KILL "$kService"
  saw "keep: status $(endedWith crashed 10): $(tr '\n' ' ' <"$kState/crashed.out")"
  # No client connects: systemd restarts the daemon, which recovers.
  waitFor 2 "no recovery within 2 s of the kill" serviceLogHas "$mark" "Recovered: lid sleep was left off by an earlier hold, turned it back on"
  waitFor 5 "no ready line after the recovery" serviceLogHas "$mark" "OrvalePowerHelper 1 ready"
  log=$(journalSince "$mark" "$kService")
  echo "$log" | sed 's/^/    /'
  recovered=$(echo "$log" | grep -n "Recovered: " | head -n 1 | cut -d: -f1)
  ready=$(echo "$log" | grep -n "OrvalePowerHelper 1 ready" | head -n 1 | cut -d: -f1)
  ((recovered < ready)) || fail "ready (line $ready) came before the recovery (line $recovered)"
  expectResting
}

# Last: nothing asked to suspend during the whole run.
scenario_never_suspended() {
  local hits
  inContainer journalctl --sync
  hits=$(inContainer journalctl -b -o cat | grep -E "Lid is closed: sleeping now|Suspending system|system will suspend|suspend.target" || true)
  [ -z "$hits" ] || fail "something asked to suspend: $hits"
  saw "no suspend request in the journal of this boot"
}

# Who may hold, as polkit decides: the normal user as a service, without a
# login session, may not (and nothing changes); root may, and the status
# names the holder.
scenario_who_may_hold() {
  local mark status json uid
  uid=$(inContainer id -u "$user")
  mark=$(journalMark "$kService")
  startAsUser nosession service "$client" keep "no session" 20 600
  status=$(endedWith nosession 15)
  saw "without a session: status $status: $(tr '\n' ' ' <"$kState/nosession.out")"
  expectEq "$status" 3 "keep without a session"
  expectPolkitRefused "$mark" "$uid"
  expectResting

  startKeep root "as root"
  json=$(inContainer "$client" status --json)
  saw "as root: $json"
  expectFields "$json" '"holding":true'
  expectContains "$json" '"heldBy":{"uid":0,' "the holder"
  signalClient root INT
  expectEq "$(endedWith root 5)" 0 "keep's exit status"
  expectResting
}

# A user with an active local session may hold: keep from the normal user's
# login session on seat0, which logind says is active; the hold is the
# user's, status names the user, and Ctrl-C releases it.
scenario_session_may_hold() {
  local mark uid keepPid id session text json
  uid=$(inContainer id -u "$user")
  mark=$(journalMark "$kService")
  startKeep session "in a session" session
  keepPid=$(sessionClientPid session)
  id=$(sessionOf "$keepPid")
  [ -n "$id" ] || fail "keep (pid $keepPid) is in no session: $(inContainer cat "/proc/$keepPid/cgroup")"
  session=$(inContainer loginctl show-session "$id" -p Name -p Seat -p Active -p Remote -p Class)
  saw "keep (pid $keepPid) in session $id: $(tr '\n' ' ' <<<"$session")"
  local property
  for property in "Name=$user" Seat=seat0 Active=yes Remote=no Class=user; do
    expectContains "$session" "$property" "session $id"
  done
  expectEq "$(lidProperties)" "$kLidIgnored" "logind during the user's hold"
  serviceLogHas "$mark" "Holding: lid sleep off (in a session), asked by uid $uid, pid $keepPid" ||
    fail "no hold by uid $uid in the log"
  text=$(inContainer "$client" status)
  expectContains "$text" "Holding:    yes" "status during the user's hold"
  expectContains "$text" "Held by:    uid $uid, pid $keepPid" "status during the user's hold"
  json=$(asUser "$client" status --json)
  saw "$json"
  expectFields "$json" '"holding":true' '"sleepDisabled":true'
  expectContains "$json" '"heldBy":{"uid":'"$uid"',"pid":'"$keepPid"'}' "the holder"

  inContainer kill -INT "$keepPid"
  expectEq "$(endedWith session 5)" 0 "keep's exit status after Ctrl-C"
  cat "$kState/session.out"
  waitFor 5 "no release in the log" serviceLogHas "$mark" "Released: lid sleep back on (clientGone)"
  expectResting
}

# A user none of whose sessions is active may not: the normal user's
# session on seat0, then another user's, which logind makes the active one;
# keep, started in the first only then, is refused and nothing changes.
# (Another user's: polkit asks whether the user has an active session, so
# a second session of the same user would make the first one's keep hold.)
scenario_inactive_session_may_not() {
  local mark uid gate=/run/system-test-gate waitingPid id status
  uid=$(inContainer id -u "$user")
  inContainer mkfifo -m 0644 "$gate"
  startAsUser inactive session sh -c "read -r _ <$gate; exec $client keep inactive 20 600"
  waitFor 5 "the user's session did not open" clientInSession inactive
  waitingPid=$(sessionClientPid inactive)
  id=$(sessionOf "$waitingPid")
  startSession other "$kOtherUser"
  waitFor 5 "session $id stayed active after another user's opened" sessionActive "$id" no
  saw "session $id of $user: $(inContainer loginctl show-session "$id" -p Seat -p Active -p State | tr '\n' ' ');" \
    "$kOtherUser: $(inContainer loginctl show-user "$kOtherUser" -p State)"
  mark=$(journalMark "$kService")
  inContainer timeout 5 sh -c "echo >$gate"
  status=$(endedWith inactive 15)
  saw "keep from the inactive session: status $status: $(tr '\n' ' ' <"$kState/inactive.out")"
  expectEq "$status" 3 "keep from an inactive session"
  expectPolkitRefused "$mark" "$uid" "$waitingPid)"
  expectResting
  # Its su closes the session when its command ends.
  inContainer kill "$(sessionClientPid other)"
  inContainer rm "$gate"
}
clientInSession() {
  local pid
  pid=$(sessionClientPid "$1") && [ -n "$(sessionOf "$pid")" ]
}

# A reinstall during a hold (what an upgrade does): the daemon is stopped
# and releases the hold first, the socket goes on serving, and the next
# connection starts the daemon again.
scenario_package_upgrade() {
  local mark status
  startKeep upgrade "upgrading"
  mark=$(journalMark "$kService")
  inContainer env DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall "$package"
  status=$(endedWith upgrade 10)
  saw "keep: status $status: $(tr '\n' ' ' <"$kState/upgrade.out")"
  waitFor 5 "no release before the upgrade" serviceLogHas "$mark" "Released: lid sleep back on (terminated)"
  expectResting
  expectEq "$(inContainer systemctl is-active orvale-power-helper.socket)" active "socket after the upgrade"
  expectContains "$(asUser "$client" status)" "Holding:    no" "status after the upgrade"
  serviceActive || fail "no daemon started after the upgrade"
}

# Removal during a hold: the hold is released, and nothing of the package
# is left running or under /run.
scenario_package_remove_during_hold() {
  local status
  startKeep removed "removing"
  expectEq "$(lidProperties)" "$kLidIgnored" "logind during the hold"
  inContainer env DEBIAN_FRONTEND=noninteractive apt-get remove -y orvale-power-helper
  status=$(endedWith removed 10)
  saw "keep: status $status: $(tr '\n' ' ' <"$kState/removed.out")"
  expectResting
  absent "$(dirname "$socket")" || fail "$(dirname "$socket") is still there"
  absent "$client" || fail "$client is still installed"
  [ -z "$(inContainer sh -c 'pgrep -x OrvalePowerHelp || true')" ] || fail "a daemon still runs"
  expectEq "$(inContainer systemctl is-active orvale-power-helper.socket || true)" inactive "the socket after removal"
  inContainer test -d "$(dirname "$marker")" || fail "removal took the state directory (only purge may)"
}

# Purge: nothing of the package is left.
scenario_package_purge() {
  inContainer env DEBIAN_FRONTEND=noninteractive apt-get purge -y orvale-power-helper
  absent "$(dirname "$marker")" || fail "$(dirname "$marker") is still there"
  local state
  state=$(inContainer dpkg-query -W -f='${db:Status-Abbrev}' orvale-power-helper 2>/dev/null || true)
  saw "dpkg status after purge: '${state:-not known}'"
  [ -z "$state" ] || [[ $state == un* ]] || fail "dpkg still knows the package: $state"
  expectEq "$(lidProperties)" "$kLogindDefaults" "logind after the purge"
}
