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
#   $powerState              the file bound over the container's
#                            /sys/power/state (on the host), and
#                            $hostPowerState what the host's own said
#   $recorder $suspends      what the container's suspend service runs
#                            instead of sleeping, and the file it appends a
#                            line to at each suspend (in the container)
#   $figures                 where `figure` notes what a scenario measured
# Each scenario runs in a subshell with `set -e`; it passes when it returns,
# and is skipped when it calls `skip`. `afterEachScenario` puts back what a
# failed one may have left. `setUpSystem` runs once, after the boot.
#
# Order matters where noted: the daemon's 60-second idle exit is timed from
# the end of users-setting-during-hold, while the scenarios that use only
# the power tool run.

scenarios=(
  no-suspend
  pmset-g
  socket-unit
  status-as-user
  sandbox
  keep-ctrl-c
  users-own-setting
  users-setting-during-hold
  lid-lock
  pmset-sleepnow
  idle-exit
  round-trip
  desktop-holder
  lid-closed-release
  stop-during-hold
  crash-recovery
  who-may-hold
  session-may-hold
  inactive-session-may-not
  refused-hold-log
  refused-start-flood
)
# The package's own life, last: it ends with the package gone.
[ -z "$package" ] || scenarios+=(group-may-hold package-upgrade package-remove-during-hold package-purge)
scenarios+=(never-suspended)

readonly kLogindDefaults="HandleLidSwitch=suspend HandleLidSwitchExternalPower= HandleLidSwitchDocked=ignore"
readonly kLidIgnored="HandleLidSwitch=ignore HandleLidSwitchExternalPower=ignore HandleLidSwitchDocked=ignore"
# Where the power tool of 1.0.0 wrote its drop-in; nothing writes there now.
readonly kDropInDir=/run/systemd/logind.conf.d
readonly kOldDropIn=$kDropInDir/99-orvale-lid-switch.conf
readonly kService=orvale-power-helper.service
readonly kLockWho="Orvale power helper"
readonly kState=$work/state
readonly kOtherUser=bob
readonly kManager=(org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.login1.Manager)
mkdir -p "$kState"

# ---- Helpers ---------------------------------------------------------------

fail() {
  echo "failed: $*"
  exit 1
}
skip() {
  echo "skipped: $*"
  exit 77
}
saw() { echo "saw: $*"; }
# A measurement, for the run's figures.
figure() {
  saw "$*"
  echo "$*" >>"$figures"
}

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
  mapfile -t values < <(inContainer busctl get-property "${kManager[@]}" "${names[@]}")
  ((${#values[@]} == 3)) || fail "busctl read ${#values[@]} lid-switch properties: ${values[*]}"
  for i in 0 1 2; do
    local value=${values[i]#s }
    out+="${names[i]}=${value//\"/} "
  done
  echo "${out% }"
}
lidPropertiesAre() { [ "$(lidProperties)" = "$1" ]; }

# A line of `pmset -g`, by its name ("SleepDisabled"): its value.
listingValue() {  # name
  inContainer "$pmset" -g | awk -F'\t+' -v name=" $1" '$1 == name { print $2; exit }'
}

# logind's inhibitor locks as busctl prints them, and the power helper's
# among them: one line each, "what" "who" "why" "mode" uid pid. Fails when
# logind's list could not be read.
inhibitors() { inContainer busctl call "${kManager[@]}" ListInhibitors; }
ourLocks() {
  local list
  list=$(inhibitors) || return 1
  grep -oE "\"[^\"]*\" \"$kLockWho\" \"[^\"]*\" \"[a-z]*\" [0-9]+ [0-9]+" <<<"$list" || true
}
ourLocksGone() {
  local locks
  locks=$(ourLocks) && [ -z "$locks" ]
}
lockListed() {  # who
  local list
  list=$(inhibitors) && [[ $list == *"\"$1\""* ]]
}
lockGone() {  # who
  local list
  list=$(inhibitors) && [[ $list != *"\"$1\""* ]]
}
blockInhibited() {
  inContainer busctl get-property "${kManager[@]}" BlockInhibited | sed 's/^s "\(.*\)"$/\1/'
}
daemonPid() { inContainer systemctl show -p MainPID --value "$kService"; }
rssOf() {  # pid
  inContainer sed -n 's/^VmRSS:[[:space:]]*//p' "/proc/$1/status"
}

# The hold's locks, as logind lists them: exactly one, a block lock on sleep
# and the lid switch, taken by the daemon (uid 0), whose why names the
# hold's reason, holder and end: the hold started between STARTED and
# STARTED_BY (seconds since the epoch) and lasts at most MAX seconds. The
# same lock in systemd-inhibit --list, and in BlockInhibited.
expectHeld() {  # reason uid pid started started-by max
  local reason=$1 uid=$2 pid=$3 daemon locks re until earliest latest
  daemon=$(daemonPid)
  locks=$(ourLocks) || fail "logind's list of locks could not be read"
  re="^\"sleep:handle-lid-switch\" \"$kLockWho\" \"$reason \\(uid $uid, pid $pid, until ([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} [A-Z]+)\\)\" \"block\" 0 $daemon\$"
  [[ $locks =~ $re ]] ||
    fail "expected one lock of the daemon (pid $daemon) for '$reason' by uid $uid, pid $pid; logind lists: ${locks:-none}"
  until=$(date -d "${BASH_REMATCH[1]}" +%s)
  earliest=$((($4 + $6) / 60 * 60))
  latest=$((($5 + $6) / 60 * 60))
  ((until >= earliest && until <= latest)) ||
    fail "the lock says until ${BASH_REMATCH[1]}, the hold started $4..$5 and lasts $6 s"
  saw "logind lists: $locks"

  local listed
  listed=$(inContainer systemd-inhibit --list --no-legend)
  grep -E "^ *$kLockWho +0 +root +$daemon +[^ ]+ +sleep:handle-lid-switch +$reason \\(uid $uid, pid $pid, until .*\\) +block$" <<<"$listed" >/dev/null ||
    fail "systemd-inhibit --list does not show the lock: $listed"
  saw "systemd-inhibit --list: $(grep -F "$kLockWho" <<<"$listed")"

  local blocked
  blocked=$(blockInhibited)
  [[ ":$blocked:" == *:sleep:* && ":$blocked:" == *:handle-lid-switch:* ]] ||
    fail "BlockInhibited is '$blocked'"
}

# The suspends that the container's suspend service recorded, and the ones
# the scenarios caused (each counts its own with expectSuspended).
suspendCount() { inContainer sh -c "cat $suspends 2>/dev/null || true" | wc -l; }
suspendCountIs() { [ "$(suspendCount)" -eq "$1" ]; }
expectSuspended() {  # count before
  waitFor 10 "the suspend service did not run" suspendCountIs $(($1 + 1))
  echo $(($(cat "$kState/suspends" 2>/dev/null || echo 0) + 1)) >"$kState/suspends"
}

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
# Whether the daemon's log after MARK has LINE whole. The daemon writes a
# line that repeats one it wrote less than 10 s before only at the end of
# that window, as a count ("LINE (N more times in the last 10 s)"), which
# counts too: wait for it with kLineWait.
readonly kLineWait=12
serviceLogLine() {  # mark line
  local log line
  log=$(journalSince "$1" "$kService")
  while IFS= read -r line; do
    [ "$line" != "$2" ] || return 0
    [[ $line == "$2 ("* && ${line#"$2"} =~ ^\ \([0-9]+\ more\ times?\ in\ the\ last\ 10\ s\)$ ]] && return 0
  done <<<"$log"
  return 1
}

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
# COMMAND as the normal user from a new local login session of its own,
# as a desktop's own calls come from the user's session; its output and
# exit status are the command's.
inSession() {  # command...
  inContainer systemd-run --quiet --pipe --wait --collect "${kLocalLogin[@]}" "$user" \
    -c "$(printf '%q ' "$@")"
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
clientPid() {  # name
  inContainer systemctl show -p MainPID --value "system-test-$1.service"
}
# Signals go to a unit's main process only: inside a container on a
# cgroup-v1 host, systemd cannot signal a unit's other processes
# ("Failed to send signal ... to auxiliary processes").
signalClient() {  # name signal
  inContainer systemctl kill --kill-who=main -s "$2" "system-test-$1.service"
}
clientEnded() { [ -s "$kState/$1.status" ]; }
clientSays() { grep -qF -- "$2" "$kState/$1.out"; }
# keep until it says it holds; fails with what it said otherwise.
# Root by default: polkit lets only root and users of an active local
# session hold; the scenarios about who may hold say who. `started` and
# `startedBy` bracket the hold's start (seconds since the epoch).
startKeep() {  # name reason [root|service|session]
  started=$(date +%s)
  startAsUser "$1" "${3:-root}" "$client" keep "$2" 20 600
  local i
  for ((i = 0; i < 100; i++)); do
    if clientSays "$1" "holding: "; then
      startedBy=$(date +%s)
      return 0
    fi
    clientEnded "$1" && break
    sleep 0.1
  done
  fail "keep did not hold: $(cat "$kState/$1.out")"
}
endedWith() {  # name seconds -> prints its exit status
  waitFor "$2" "$1 did not end" clientEnded "$1"
  cat "$kState/$1.status"
}

# Another program's block lock, as the unit system-test-lock-NAME: taken by
# root, or by the normal user from a local session (as a desktop's power
# manager takes it). `lockPid` is its holder's pid.
takeLock() {  # name what who why [root|session]
  local name=$1 what=$2 who=$3 why=$4 unit="system-test-lock-$1"
  local inhibit=(systemd-inhibit --what="$what" --who="$who" --why="$why" --mode=block sleep infinity)
  case ${5:-root} in
    root) inContainer systemd-run --quiet --collect --unit="$unit" "${inhibit[@]}" ;;
    session) inContainer systemd-run --quiet --collect --unit="$unit" "${kLocalLogin[@]}" "$user" \
               -c "exec $(printf '%q ' "${inhibit[@]}")" ;;
    *) fail "takeLock: no way to take it as '$5'" ;;
  esac
  waitFor 5 "the lock of '$who' was not listed" lockListed "$who"
  lockPid=$(inContainer systemctl show -p MainPID --value "$unit")
  [ "${5:-root}" = root ] || lockPid=$(sessionClientPid "lock-$name")
}
dropLock() {  # name who
  inContainer systemctl stop "system-test-lock-$1.service" 2>/dev/null || true
  inContainer loginctl terminate-user "$user" 2>/dev/null || true
  waitFor 5 "the lock of '$2' is still listed" lockGone "$2"
}

# Reloads logind's configuration: systemd-logind re-reads it on SIGHUP.
reloadLogind() {
  inContainer systemctl kill --kill-who=main -s HUP systemd-logind.service
}

# The resting state the scenarios start from: no lock of the power helper,
# logind's own settings, nothing of ours under /run/systemd, no marker.
expectResting() {
  waitFor 5 "the power helper's locks are still listed" ourLocksGone
  expectEq "$(lidProperties)" "$kLogindDefaults" "logind's lid-switch settings"
  absent "$kDropInDir" || fail "$kDropInDir is there"
  waitFor 5 "$marker is still there" absent "$marker"
}

# An administrator's own logind setting, and logind told.
readonly kOwnSetting=/etc/systemd/logind.conf.d/50-lid.conf
readonly kOwnProperties="HandleLidSwitch=ignore HandleLidSwitchExternalPower= HandleLidSwitchDocked=ignore"
setOwnSetting() {
  inContainer mkdir -p "$(dirname "$kOwnSetting")"
  inContainer sh -c "printf '[Login]\nHandleLidSwitch=ignore\n' >$kOwnSetting"
  reloadLogind
  waitFor 5 "logind did not take the administrator's setting" lidPropertiesAre "$kOwnProperties"
}
removeOwnSetting() {
  inContainer rm "$kOwnSetting"
  reloadLogind
  waitFor 5 "logind did not go back to its defaults" lidPropertiesAre "$kLogindDefaults"
}

# Kills a lock's holder, the main process of UNIT (SIGKILL: by `kill`, or by
# `systemctl kill`), and times how long its lock (who WHO) lasts, from just
# before the kill: to the removal of the lock's state file in /run/systemd/inhibit,
# which logind deletes as it drops the lock (watched in a loop without a
# process per look), and to the first ListInhibitors without it (a busctl
# per look). Prints microseconds to the kill's return, to the file gone
# and to the list without it.
killAndTimeLocks() {  # kill|systemctl unit who
  inContainer env HOW="$1" SERVICE="$2" WHO="$3" sh -c '
    listed() {
      list=$(busctl call org.freedesktop.login1 /org/freedesktop/login1 \
        org.freedesktop.login1.Manager ListInhibitors) || { echo "ListInhibitors failed" >&2; exit 1; }
      case $list in *"\"$WHO\""*) return 0 ;; esac
      return 1
    }
    pid=$(systemctl show -p MainPID --value "$SERVICE")
    file=""
    for f in /run/systemd/inhibit/*; do
      # (Each lock has a FIFO beside its file: never opened here.)
      [ -f "$f" ] && grep -qxF "WHO=$WHO" "$f" && file=$f
    done
    [ -n "$file" ] || { echo "no state file of the lock in /run/systemd/inhibit" >&2; exit 1; }
    # The watch below never waits: at the lowest priority, so that logind
    # and the dying daemon get the CPU first.
    renice -n 19 -p $$ >/dev/null
    start=$(date +%s%N)
    case $HOW in
      kill) kill -KILL "$pid" ;;
      *) systemctl kill --kill-who=main -s KILL "$SERVICE" ;;
    esac || exit 1
    killed=$(date +%s%N)
    spins=0
    while [ -e "$file" ]; do
      spins=$((spins + 1))
      [ $((spins % 10000)) -ne 0 ] || [ $(($(date +%s%N) - start)) -lt 5000000000 ] ||
        { echo "the state file is still there 5 s after the kill" >&2; exit 1; }
    done
    gone=$(date +%s%N)
    renice -n 0 -p $$ >/dev/null
    while listed; do
      [ $(($(date +%s%N) - start)) -lt 5000000000 ] || { echo "still listed 5 s after the kill" >&2; exit 1; }
    done
    unlisted=$(date +%s%N)
    echo "$(((killed - start) / 1000)) $(((gone - start) / 1000)) $(((unlisted - start) / 1000))"'
}
# "1.2" milliseconds from microseconds.
ms() { awk -v us="$1" 'BEGIN { printf "%.1f", us / 1000 }'; }
# "median 1.2 ms, min 1.0, max 1.5 (N)" of microseconds.
spread() {
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 }
    END { printf "median %.1f ms, min %.1f, max %.1f (%d)", v[int((NR + 1) / 2)] / 1000, v[1] / 1000, v[NR] / 1000, NR }'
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
  inContainer sh -c "getent group orvale-power | grep -qw $kOtherUser && deluser --quiet $kOtherUser orvale-power" \
    2>/dev/null || true
  # Stopped first: su passes SIGTERM on to a lock's holder in a session.
  inContainer systemctl stop 'system-test-lock-*.service' 2>/dev/null || true
  inContainer systemctl kill --kill-who=main -s KILL 'system-test-*.service' 2>/dev/null || true
  # A login session's processes are the session's, not the unit's.
  inContainer loginctl terminate-user "$user" "$kOtherUser" 2>/dev/null || true
  inContainer rm -f /run/system-test-gate
  # A socket a failed scenario left failed serves again.
  if [ "$(inContainer systemctl is-failed orvale-power-helper.socket 2>/dev/null)" = failed ]; then
    inContainer systemctl reset-failed orvale-power-helper.socket "$kService" || true
    inContainer systemctl start orvale-power-helper.socket || true
  fi
  if [ -s "$kState/lid-bound" ]; then
    inContainer umount "$(cat "$kState/lid-bound")" || true
    rm -f "$kState/lid-bound"
  fi
  if ! absent /run/systemd/system/systemd-logind.service; then
    inContainer systemctl unmask --runtime systemd-logind.service
    inContainer systemctl start systemd-logind.service
  fi
  if inContainer sh -c 'for f in /etc/systemd/logind.conf.d/*.conf "$0"; do [ -e "$f" ] && exit 0; done; exit 1' \
      "$kOldDropIn"; then
    inContainer sh -c 'rm -f /etc/systemd/logind.conf.d/*.conf "$0"' "$kOldDropIn"
    reloadLogind
  fi
}

# ---- Scenarios ---------------------------------------------------------------

# The guard: nothing in the tier can reach the machine's sleep. The
# container's /sys/power/state is this run's own file (writing to it
# changes that file, not the host's), the rest of /sys/power is read-only,
# a suspend runs only the recorder, and every other kind of sleep is off.
# Then logind answers CanSuspend "yes", as on a laptop.
scenario_no_suspend() {
  local inside host
  inside=$(inContainer stat -c '%d:%i %F' /sys/power/state)
  host=$(stat -c '%d:%i %F' "$powerState")
  saw "the container's /sys/power/state: $inside; the run's file: $host;" \
    "the host's: $(stat -c '%d:%i' /sys/power/state) '$hostPowerState'"
  expectEq "$inside" "$host" "the container's /sys/power/state"
  [ "$(stat -c '%d:%i' /sys/power/state)" != "${host% *}" ] || fail "the run's file is the host's /sys/power/state"
  # Not a sleep state's name: the kernel would refuse it in any case.
  inContainer sh -c 'echo system-test-probe >/sys/power/state'
  expectEq "$(cat "$powerState")" system-test-probe "the run's file after a write in the container"
  expectEq "$(cat /sys/power/state)" "$hostPowerState" "the host's /sys/power/state after that write"
  inContainer sh -c 'echo "freeze mem" >/sys/power/state'

  local entry options
  for entry in /sys/power $(inContainer sh -c 'ls -d /sys/power/*'); do
    [ "$entry" != /sys/power/state ] || continue
    options=$(inContainer findmnt -n -o OPTIONS -T "$entry")
    [[ ,$options, == *,ro,* ]] || fail "$entry is on a writable mount: $options"
  done
  saw "/sys/power: $(inContainer sh -c 'ls /sys/power' | tr '\n' ' ')(all but state on a read-only mount)"

  local exec property
  exec=$(inContainer systemctl show -p ExecStart --value systemd-suspend.service)
  saw "systemd-suspend.service: ExecStart=$exec"
  [[ $exec == "{ path=$recorder ; "*" }" && $exec != *"}"*"{"* ]] ||
    fail "systemd-suspend.service runs more than the recorder: $exec"
  for property in ExecCondition ExecStartPre ExecStartPost ExecStop ExecStopPost; do
    expectEq "$(inContainer systemctl show -p "$property" --value systemd-suspend.service)" "" \
      "systemd-suspend.service's $property"
  done
  local unit
  for unit in hibernate.target hybrid-sleep.target suspend-then-hibernate.target \
              systemd-hibernate.service systemd-hybrid-sleep.service \
              systemd-suspend-then-hibernate.service; do
    expectEq "$(inContainer systemctl is-enabled "$unit" 2>/dev/null || true)" masked "$unit"
  done
  local method answer
  for method in CanHibernate CanHybridSleep CanSuspendThenHibernate; do
    answer=$(inContainer busctl call "${kManager[@]}" "$method")
    [[ $answer == 's "na"' || $answer == 's "no"' ]] || fail "logind would $method: $answer"
  done
  expectEq "$(inContainer busctl call "${kManager[@]}" CanSuspend)" 's "yes"' "CanSuspend as root"
  expectEq "$(suspendCount)" 0 "suspends recorded before any scenario"
  local lids
  lids=$(inContainer sh -c 'cat /proc/acpi/button/lid/*/state 2>/dev/null' || true)
  saw "lid state as the daemon reads it: ${lids:-none}"
}

# pmset -g reads what logind itself says; the tool changes nothing.
scenario_pmset_g() {
  local listing
  listing=$(inContainer "$pmset" -g)
  echo "$listing"
  expectEq "$(lidProperties)" "$kLogindDefaults" "logind's properties"
  expectEq "$listing" "Lid sleep (systemd-logind):
 SleepDisabled		0
 HeldByPowerHelper	0
 HandleLidSwitch		suspend
 HandleLidSwitchExternalPower	(as HandleLidSwitch)
 HandleLidSwitchDocked	ignore
 LidSwitchHandledBy	systemd-logind" "pmset -g"

  local value out status
  for value in 1 0; do
    status=0
    out=$(inContainer "$pmset" -a disablesleep "$value" 2>&1) || status=$?
    saw "disablesleep $value: status $status: $out"
    expectEq "$status" 2 "disablesleep $value's exit status"
    expectContains "$out" "(orvale-power keep)" "disablesleep $value's message"
    expectResting
  done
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
  local mark out json pid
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
  pid=$(daemonPid)
  figure "daemon RSS at ready (two status calls served): $(rssOf "$pid")"
}

# The daemon runs in its unit's sandbox (every scenario after this one holds,
# refuses, releases, crashes and stops it there, other users' clients
# admitted without CAP_KILL): systemd's own score of the unit is at most 2.0, and inside the sandbox the power-source event socket
# (a kernel netlink socket) is open and the readings' files can be read.
scenario_sandbox() {
  local score pid fds inodes found=""
  score=$(inContainer systemd-analyze security --no-pager "$kService" |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  figure "systemd-analyze security $kService: $score"
  [ -n "$score" ] || fail "no exposure level from systemd-analyze security"
  awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "exposure level $score, above 2.0"
  serviceActive || asUser "$client" status >/dev/null
  pid=$(daemonPid)
  ((pid > 0)) || fail "no daemon"
  expectEq "$(inContainer sed -n 's/^NoNewPrivs:[[:space:]]*//p' "/proc/$pid/status")" 1 "no new privileges"
  # Root with one capability: CAP_SYS_PTRACE (bit 19), for admission.
  expectEq "$(inContainer sed -n 's/^CapBnd:[[:space:]]*//p' "/proc/$pid/status")" 0000000000080000 \
    "the daemon's capability bounding set"
  # The uevent socket: a netlink socket of protocol 15 (NETLINK_KOBJECT_UEVENT)
  # among the daemon's descriptors, in the daemon's own network namespace.
  inodes=$(inContainer sh -c "ls -l /proc/$pid/fd" | sed -n 's/.*socket:\[\([0-9]*\)\]$/\1/p')
  while read -r _ protocol _ _ _ _ _ _ _ inode; do
    [ "$protocol" = 15 ] || continue
    grep -qx "$inode" <<<"$inodes" && found=$inode
  done < <(inContainer cat "/proc/$pid/net/netlink" | tail -n +2)
  [ -n "$found" ] || fail "the daemon has no uevent socket: $(inContainer cat "/proc/$pid/net/netlink")"
  saw "uevent socket: inode $found"
  # The readings, as the daemon's mount namespace shows them.
  local path
  for path in /sys/class/power_supply /sys/class/thermal; do
    inContainer nsenter -t "$pid" -m -- test -r "$path" || fail "$path is not readable in the sandbox"
  done
  inContainer nsenter -t "$pid" -m -- sh -c 'test ! -w /etc && test ! -w /usr && test ! -e /home/alice' ||
    fail "the sandbox leaves /etc or /usr writable, or /home visible"
  inContainer nsenter -t "$pid" -m -- test -w /var/lib/orvale || fail "its state directory is not writable"
}

# keep, then Ctrl-C: the daemon's lock while it lasts, listed where Linux
# users look; logind's settings never touched or reloaded; gone after.
scenario_keep_ctrl_c() {
  local mark logindMark keepPid status listing
  mark=$(journalMark "$kService")
  logindMark=$(journalMark systemd-logind.service)
  startKeep keep "watching a film"
  cat "$kState/keep.out"
  keepPid=$(clientPid keep)
  expectHeld "watching a film" 0 "$keepPid" "$started" "$startedBy" 600
  listing=$(inContainer "$pmset" -g)
  expectContains "$listing" $'\n SleepDisabled\t\t1\n HeldByPowerHelper\t1\n' "pmset -g during the hold"
  expectEq "$(lidProperties)" "$kLogindDefaults" "logind's settings during the hold"
  absent "$kDropInDir" || fail "$kDropInDir appeared"
  absent /etc/systemd/logind.conf.d || fail "/etc/systemd/logind.conf.d appeared"
  inContainer test -f "$marker" || fail "no marker during the hold"
  status=$(inContainer "$client" status)
  expectContains "$status" "Holding:    yes" "status during the hold"
  expectContains "$status" "Lid sleep:  off, by the hold" "status during the hold"
  serviceLogHas "$mark" "Holding: lid sleep off (watching a film)" || fail "no hold in the log"
  figure "daemon RSS during a hold: $(rssOf "$(daemonPid)")"

  signalClient keep INT
  expectEq "$(endedWith keep 5)" 0 "keep's exit status after Ctrl-C"
  cat "$kState/keep.out"
  waitFor "$kLineWait" "no release in the log" serviceLogLine "$mark" "Released: lid sleep back on (clientGone)"
  expectResting
  inContainer journalctl --sync
  local logind
  logind=$(journalSince "$logindMark" systemd-logind.service)
  [[ $logind != *"Config file reloaded"* && $logind != *SIGHUP* ]] ||
    fail "logind re-read its configuration during the hold: $logind"
  journalSince "$mark" "$kService" | sed 's/^/    /'
}

# An administrator's own HandleLidSwitch=ignore (all three states: the
# external-power one follows it, docked is ignore already) reads as lid
# sleep off; a hold honours it, takes no lock and leaves it alone, and
# `orvale-power release` ends it saying that lid sleep stays off by it.
scenario_users_own_setting() {
  local json mark listing
  setOwnSetting
  listing=$(inContainer "$pmset" -g)
  expectContains "$listing" $'\n SleepDisabled\t\t1\n HeldByPowerHelper\t0\n' "pmset -g with the setting"

  mark=$(journalMark "$kService")
  startKeep own "user's own setting"
  json=$(asUser "$client" status --json)
  saw "$json"
  expectFields "$json" '"sleepDisabled":true' '"holding":true' '"userDisabled":true'
  ourLocksGone || fail "the daemon took locks over the administrator's setting: $(ourLocks)"
  absent "$marker" || fail "a marker for a hold that changed nothing"
  local releasePid
  releasePid=$(
    inContainer sh -c 'echo $$; exec "$0" release' "$client" >"$kState/own-release.out" 2>&1
    head -n 1 "$kState/own-release.out"
  )
  saw "release: $(tail -n +2 "$kState/own-release.out" | tr '\n' ' ')"
  expectEq "$(endedWith own 5)" 4 "keep's exit status when the hold was released"
  waitFor "$kLineWait" "no release in the log" serviceLogLine "$mark" \
    "Released: lid sleep stays off by the user's own setting (asked), asked by uid 0, pid $releasePid"
  expectEq "$(lidProperties)" "$kOwnProperties" "logind after the hold"
  expectEq "$(inContainer cat "$kOwnSetting")" $'[Login]\nHandleLidSwitch=ignore' "the administrator's file"
  removeOwnSetting
  expectResting
}

# The administrator's setting made during a hold: the release says lid
# sleep stays off by it, removes the marker and nothing is retried; the
# daemon then exits when idle as usual (idle-exit times it from here).
scenario_users_setting_during_hold() {
  local mark keepPid listing log
  mark=$(journalMark "$kService")
  startKeep during "a long copy"
  keepPid=$(clientPid during)
  expectHeld "a long copy" 0 "$keepPid" "$started" "$startedBy" 600
  inContainer test -f "$marker" || fail "no marker during the hold"
  setOwnSetting
  listing=$(inContainer "$pmset" -g)
  expectContains "$listing" $'\n SleepDisabled\t\t1\n HeldByPowerHelper\t1\n' "pmset -g with both"

  signalClient during INT
  expectEq "$(endedWith during 5)" 0 "keep's exit status"
  waitFor 5 "no release in the log" serviceLogHas "$mark" \
    "Released: lid sleep stays off by the user's own setting (clientGone)"
  waitFor 5 "the locks are still listed" ourLocksGone
  waitFor 5 "the marker stayed" absent "$marker"
  log=$(journalSince "$mark" "$kService" -p warning -q)
  [ -z "$log" ] || fail "warnings or errors at the release: $log"
  expectEq "$(inContainer cat "$kOwnSetting")" $'[Login]\nHandleLidSwitch=ignore' "the administrator's file"
  journalSince "$mark" "$kService" -o short-monotonic >"$kState/idle-mark.log"
  journalMark "$kService" >"$kState/idle-mark"
  journalSince "$mark" "$kService" | sed 's/^/    /'
  # Only logind is told; the daemon is not contacted until idle-exit.
  removeOwnSetting
  expectResting
}

# Other programs' locks: pmset -g names each holder of the lid switch and
# each blocker of sleep, with its pid, and their text escaped (an escape
# sequence, a C1 control and a bidi override, which any user can put in a
# lock). Only the power tool: the daemon must stay idle here.
scenario_lid_lock() {
  local listing lidPid sleepPid
  takeLock lid handle-lid-switch "Lid keeper" $'keeps the lid itself\e[2J\xc2\x9b1;1H\xe2\x80\xae'
  lidPid=$lockPid
  takeLock backup sleep "Backup" "copying"
  sleepPid=$lockPid
  listing=$(inContainer "$pmset" -g)
  echo "$listing"
  expectEq "$listing" "Lid sleep (systemd-logind):
 SleepDisabled		0
 HeldByPowerHelper	0
 HandleLidSwitch		suspend
 HandleLidSwitchExternalPower	(as HandleLidSwitch)
 HandleLidSwitchDocked	ignore
 LidSwitchHandledBy	Lid keeper (uid 0, pid $lidPid): keeps the lid itself\\u{1B}[2J\\u{9B}1;1H\\u{202E}
 SleepBlockedBy	Backup (uid 0, pid $sleepPid): copying" "pmset -g with two other locks"
  dropLock lid "Lid keeper"
  dropLock backup "Backup"
  expectEq "$(listingValue LidSwitchHandledBy)" systemd-logind "pmset -g without the locks"
}

# The power tool's sleepnow suspends politely, through logind: not while
# another program blocks sleep (root's lock too, which logind's own check
# skips for root), whatever else is held.
scenario_pmset_sleepnow() {
  local tool=${pmset##*/} uid
  uid=$(inContainer id -u "$user")
  # holder (none, root or session), lock kinds, whether it suspends
  local cases=(
    "none - yes"
    "root sleep no"
    "session sleep no"
    "root shutdown:idle yes"
    "root handle-lid-switch yes"
  )
  local entry how what sleeps before out status who holder
  for entry in "${cases[@]}"; do
    read -r how what sleeps <<<"$entry"
    who="Backup"
    if [ "$how" != none ]; then takeLock sleepnow "$what" "$who" copying "$how"; fi
    holder=$( [ "$how" = session ] && echo "$uid" || echo 0)
    before=$(suspendCount)
    status=0
    out=$(inContainer "$pmset" sleepnow 2>&1) || status=$?
    saw "[$entry] sleepnow: status $status: ${out:-no output}"
    if [ "$sleeps" = yes ]; then
      expectEq "$status" 0 "[$entry] sleepnow's exit status"
      expectEq "$out" "" "[$entry] sleepnow's output"
      expectSuspended "$before"
    else
      expectEq "$status" 1 "[$entry] sleepnow's exit status"
      expectEq "$out" "$tool: Not sleeping: $who (uid $holder, pid $lockPid): copying blocks sleep" \
        "[$entry] sleepnow's output"
      expectEq "$(suspendCount)" "$before" "[$entry] suspends"
    fi
    if [ "$how" != none ]; then dropLock sleepnow "$who"; fi
  done
  # A suspend that had been asked for late would show here.
  sleep 1
  expectEq "$(suspendCount)" "$(cat "$kState/suspends")" "suspends at the end"
}

# The daemon exits 60 s after its last client's release
# (users-setting-during-hold, whose release left lid sleep off by the
# administrator's setting), and the socket starts it again at the next
# connection.
scenario_idle_exit() {
  local mark released idle elapsed pidBefore pidAfter log
  mark=$(cat "$kState/idle-mark")
  waitFor 75 "the daemon did not exit when idle" serviceLogHas "$mark" "Idle, exiting"
  waitFor 5 "the service is still active after its idle exit" serviceInactive
  released=$(awk -F'[][]' '/Released: / { print $2 }' "$kState/idle-mark.log" | tail -n 1)
  idle=$(journalSince "$mark" "$kService" -o short-monotonic |
    awk -F'[][]' '/Idle, exiting/ { print $2; exit }')
  elapsed=$(awk -v a="$released" -v b="$idle" 'BEGIN { printf "%.1f", b - a }')
  saw "idle exit ${elapsed} s after the last client's release"
  awk -v e="$elapsed" 'BEGIN { exit !(e >= 59.5 && e < 65) }' || fail "idle exit after $elapsed s, not 60"
  log=$(journalSince "$mark" "$kService")
  [[ $log != *"didn't turn lid sleep back on"* ]] || fail "an undo was retried: $log"
  expectEq "$(inContainer systemctl show -p Result --value "$kService")" success "the idle exit's result"
  expectEq "$(inContainer systemctl is-active orvale-power-helper.socket)" active "socket after the idle exit"
  pidBefore=$(inContainer systemctl show -p ExecMainPID --value "$kService")
  mark=$(journalMark "$kService")
  asUser "$client" status >/dev/null
  serviceActive || fail "the next connection did not start the daemon again"
  pidAfter=$(daemonPid)
  saw "daemon pid $pidBefore, then $pidAfter"
  [ "$pidAfter" != "$pidBefore" ] || fail "the same daemon process"
  waitFor 5 "no ready line at the next start" serviceLogHas "$mark" "OrvalePowerHelper 1 ready"
}

# Round trips, measured in the container: `keep` started to its "holding:"
# line, and its Ctrl-C to the lock's state file gone from
# /run/systemd/inhibit (see killAndTimeLocks); logind's list has the lock
# while keep holds, and not after.
scenario_round_trip() {
  local rounds=5 out
  out=$(inContainer env CLIENT="$client" ROUNDS="$rounds" WHO="$kLockWho" sh -c '
    fifo=/run/system-test-round-trip
    listed() {
      list=$(busctl call org.freedesktop.login1 /org/freedesktop/login1 \
        org.freedesktop.login1.Manager ListInhibitors) || { echo "ListInhibitors failed"; exit 1; }
      case $list in *"\"$WHO\""*) return 0 ;; esac
      return 1
    }
    i=0
    while [ "$i" -lt "$ROUNDS" ]; do
      i=$((i + 1))
      rm -f "$fifo"
      mkfifo "$fifo"
      start=$(date +%s%N)
      "$CLIENT" keep "round trip" 20 600 >"$fifo" 2>&1 &
      keep=$!
      exec 3<"$fifo"
      holding=""
      while IFS= read -r line <&3; do
        case $line in "holding: "*) holding=$(date +%s%N); break ;; esac
        echo "keep said: $line"
      done
      [ -n "$holding" ] || { echo "round $i: keep did not hold"; exit 1; }
      listed || { echo "round $i: holding, and no lock listed"; exit 1; }
      file=""
      for f in /run/systemd/inhibit/*; do
        [ -f "$f" ] && grep -qxF "WHO=$WHO" "$f" && file=$f
      done
      [ -n "$file" ] || { echo "round $i: no state file of the lock"; exit 1; }
      renice -n 19 -p $$ >/dev/null
      signalled=$(date +%s%N)
      kill -INT "$keep"
      spins=0
      while [ -e "$file" ]; do
        spins=$((spins + 1))
        [ $((spins % 10000)) -ne 0 ] || [ $(($(date +%s%N) - signalled)) -lt 5000000000 ] ||
          { echo "round $i: still held 5 s after Ctrl-C"; exit 1; }
      done
      gone=$(date +%s%N)
      renice -n 0 -p $$ >/dev/null
      ! listed || { echo "round $i: the state file went, and logind still lists the lock"; exit 1; }
      cat <&3 >/dev/null
      exec 3<&-
      status=0
      wait "$keep" || status=$?
      [ "$status" -eq 0 ] || { echo "round $i: keep exited with $status"; exit 1; }
      echo "round $i $(((holding - start) / 1000)) $(((gone - signalled) / 1000))"
    done
    rm -f "$fifo"') || fail "$out"
  echo "$out"
  local hold release
  hold=$(awk '$1 == "round" { print $3 }' <<<"$out")
  release=$(awk '$1 == "round" { print $4 }' <<<"$out")
  # shellcheck disable=SC2086 # one figure a word
  local summary="keep to \"holding:\" $(spread $hold); Ctrl-C to the lock gone $(spread $release)"
  figure "round trips: $summary"
  expectResting
}

# A desktop that handles the lid itself: the normal user's local session
# holds a block lock on the lid switch (as GNOME docked or KDE do). A root
# hold is granted and listed beside it; while it lasts, that user's own
# Suspend() (not interactive, as a desktop's lid or idle suspend) is
# refused, and it suspends once a kill -9 of the daemon has dropped the
# locks.
scenario_desktop_holder() {
  local uid desktopPid keepPid listing before out status timing killUs goneUs listUs
  uid=$(inContainer id -u "$user")
  takeLock desktop handle-lid-switch "Desktop power manager" "handles the lid itself" session
  desktopPid=$lockPid
  saw "the desktop's lock: pid $desktopPid in session $(sessionOf "$desktopPid")"
  expectEq "$(inSession busctl call "${kManager[@]}" CanSuspend)" 's "yes"' "the user's CanSuspend before the hold"

  startKeep desk "presenting"
  keepPid=$(clientPid desk)
  expectHeld "presenting" 0 "$keepPid" "$started" "$startedBy" 600
  listing=$(inContainer "$pmset" -g)
  echo "$listing"
  expectContains "$listing" $'\n SleepDisabled\t\t1\n HeldByPowerHelper\t1\n' "pmset -g during the hold"
  expectContains "$listing" \
    $'\n LidSwitchHandledBy\tDesktop power manager (uid '"$uid, pid $desktopPid): handles the lid itself" \
    "pmset -g during the hold"
  local text json
  text=$(asUser "$client" status)
  echo "$text"
  expectContains "$text" "Holding:    yes" "status during the hold"
  grep -qxF "Lid switch: handled by Desktop power manager (uid $uid, pid $desktopPid): handles the lid itself" \
    <<<"$text" || fail "status does not name the desktop's lock"
  [[ $text != *"$kLockWho"* ]] || fail "status names the power helper's own lock as another program's: $text"
  json=$(asUser "$client" status --json)
  saw "$json"
  expectContains "$json" \
    '"lidSwitchHandledBy":[{"who":"Desktop power manager","why":"handles the lid itself","uid":'"$uid"',"pid":'"$desktopPid"'}]' \
    "status --json during the hold"

  expectEq "$(inSession busctl call "${kManager[@]}" CanSuspend)" 's "challenge"' "the user's CanSuspend during the hold"
  before=$(suspendCount)
  status=0
  out=$(inSession busctl --allow-interactive-authorization=no call "${kManager[@]}" Suspend b false 2>&1) ||
    status=$?
  saw "the user's Suspend(false) during the hold: status $status: $out"
  ((status != 0)) || fail "the user's Suspend(false) succeeded during the hold"
  [[ $out == *"Interactive authentication required."* || $out == *"inhibitor"* ]] ||
    fail "the user's Suspend(false) failed otherwise: $out"
  expectEq "$(suspendCount)" "$before" "suspends after the refused Suspend"

  timing=$(killAndTimeLocks systemctl "$kService" "$kLockWho") || fail "the lock was not dropped after the kill: $timing"
  read -r killUs goneUs listUs <<<"$timing"
  figure "systemctl kill -s KILL to the lock gone, beside a desktop's lock: $(ms "$goneUs") ms" \
    "(systemctl returned after $(ms "$killUs") ms; first ListInhibitors without it after $(ms "$listUs") ms)"
  lockListed "Desktop power manager" || fail "the desktop's own lock went with the daemon's"
  expectEq "$(endedWith desk 10)" 1 "keep's exit status when its daemon died"

  expectEq "$(inSession busctl call "${kManager[@]}" CanSuspend)" 's "yes"' "the user's CanSuspend after the hold"
  out=$(inSession busctl --allow-interactive-authorization=no call "${kManager[@]}" Suspend b false 2>&1) ||
    fail "the user's Suspend(false) after the hold failed: $out"
  expectSuspended "$before"
  saw "the user's Suspend(false) after the hold ran the suspend service"
  waitFor 5 "the restarted daemon left the marker" absent "$marker"
  dropLock desktop "Desktop power manager"
}

# A release with the lid closed sleeps at once, through logind, unless
# another program blocks sleep. The daemon reads the lid from
# /proc/acpi/button/lid/*/state: a file of the scenario's own is bound over
# it. A machine without an ACPI lid has nothing to bind over (procfs makes
# no new files), so there the scenario is skipped.
scenario_lid_closed_release() {
  local state
  state=$(inContainer sh -c 'ls /proc/acpi/button/lid/*/state 2>/dev/null | head -n 1' || true)
  [ -n "$state" ] ||
    skip "no /proc/acpi/button/lid on this machine, and procfs cannot be given one; the release with the lid closed is tested against the stand-in logind"
  inContainer sh -c 'printf "state:      closed\n" >/run/system-test-lid-state'
  # The daemon starts again, in the container's mounts with the lid bound.
  inContainer systemctl stop "$kService"
  inContainer mount --bind /run/system-test-lid-state "$state"
  echo "$state" >"$kState/lid-bound"
  saw "$state reads: $(inContainer cat "$state")"

  # another program's block lock on sleep: none, or root's
  local holder mark before log
  for holder in none root; do
    [ "$holder" = none ] || takeLock lidsleep sleep "Backup" copying root
    mark=$(journalMark "$kService")
    before=$(suspendCount)
    startKeep lid "lid closed, $holder"
    signalClient lid INT
    expectEq "$(endedWith lid 5)" 0 "[$holder] keep's exit status"
    waitFor "$kLineWait" "[$holder] no release in the log" serviceLogLine "$mark" "Lid is closed: sleeping now"
    if [ "$holder" = none ]; then
      expectSuspended "$before"
    else
      waitFor 5 "[$holder] the daemon did not say what kept it from sleeping" serviceLogHas "$mark" \
        "Not sleeping: Backup (uid 0, pid $lockPid): copying blocks sleep"
      expectEq "$(suspendCount)" "$before" "[$holder] suspends"
      dropLock lidsleep Backup
    fi
    log=$(journalSince "$mark" "$kService")
    echo "$log" | sed 's/^/    /'
    [[ $log != *"Couldn't suspend"* ]] || fail "[$holder] the suspend failed: $log"
  done
  inContainer umount "$state"
  rm -f "$kState/lid-bound"
  expectResting
}

# systemctl stop during a hold ends it as a release does ("terminated").
scenario_stop_during_hold() {
  local mark status
  startKeep stopped "compiling"
  expectHeld "compiling" 0 "$(clientPid stopped)" "$started" "$startedBy" 600
  mark=$(journalMark "$kService")
  inContainer systemctl stop "$kService"
  status=$(endedWith stopped 10)
  saw "keep: status $status: $(tr '\n' ' ' <"$kState/stopped.out")"
  expectEq "$status" 1 "keep's exit status when the daemon stopped"
  waitFor "$kLineWait" "no terminated release" serviceLogLine "$mark" "Released: lid sleep back on (terminated)"
  expectEq "$(inContainer systemctl show -p Result --value "$kService")" success "the stop's result"
  expectEq "$(inContainer systemctl show -p ExecMainStatus --value "$kService")" 0 "the daemon's exit status"
  expectResting
  expectEq "$(inContainer systemctl is-active orvale-power-helper.socket)" active "socket after the stop"
  journalSince "$mark" "$kService" | sed 's/^/    /'
}

# SIGKILL during a hold, five times: logind drops the lock as the daemon
# dies (timed); with no client, the daemon that Restart=on-failure starts
# finds its marker, nothing left to undo, and is ready within 2 s. Beside
# each kill, the same measure for the same lock held by systemd-inhibit, so
# the figure shows what is logind's and the machine's.
scenario_crash_recovery() {
  local round mark log timing goneUs listUs gone=() listed=() peer=()
  for round in 1 2 3 4 5; do
    startKeep "crashed$round" "rendering"
    expectHeld "rendering" 0 "$(clientPid "crashed$round")" "$started" "$startedBy" 600
    inContainer test -f "$marker" || fail "no marker during the hold"
    mark=$(journalMark "$kService")
    timing=$(killAndTimeLocks kill "$kService" "$kLockWho") ||
      fail "the lock was not dropped after the kill: $timing"
    read -r _ goneUs listUs <<<"$timing"
    gone+=("$goneUs")
    listed+=("$listUs")
    saw "round $round: lock gone $(ms "$goneUs") ms after the kill;" \
      "keep: status $(endedWith "crashed$round" 10): $(tr '\n' ' ' <"$kState/crashed$round.out")"
    # No client connects: systemd restarts the daemon.
    waitFor 2 "no ready line within 2 s of the kill" serviceLogHas "$mark" "OrvalePowerHelper 1 ready"
    waitFor 5 "the restarted daemon left the marker" absent "$marker"
    log=$(journalSince "$mark" "$kService")
    echo "$log" | sed 's/^/    /'
    [[ $log != *"Recovered: "* ]] || fail "the restarted daemon found lid sleep still off"

    takeLock peer sleep:handle-lid-switch "Peer holder" "the same lock"
    timing=$(killAndTimeLocks kill system-test-lock-peer.service "Peer holder") ||
      fail "systemd-inhibit's lock was not dropped after the kill: $timing"
    read -r _ goneUs _ <<<"$timing"
    peer+=("$goneUs")
    dropLock peer "Peer holder"
  done
  figure "kill -9 to the lock gone, under real logind: the daemon $(spread "${gone[@]}")," \
    "systemd-inhibit with the same lock $(spread "${peer[@]}");" \
    "first ListInhibitors without the daemon's: $(spread "${listed[@]}")"
  expectResting
}

# Last: nothing reached the machine's sleep. Every suspend of the run ran
# the recorder, and each was one a scenario asked for; systemd-sleep never
# ran; the host's /sys/power/state is as it was.
scenario_never_suspended() {
  local count expected sleeps
  inContainer journalctl --sync
  count=$(suspendCount)
  expected=$(cat "$kState/suspends" 2>/dev/null || echo 0)
  saw "suspends recorded: $count, asked for by the scenarios: $expected"
  expectEq "$count" "$expected" "suspends recorded"
  sleeps=$(inContainer journalctl -b -q -o cat _COMM=systemd-sleep)
  [ -z "$sleeps" ] || fail "systemd-sleep ran: $sleeps"
  expectEq "$(cat /sys/power/state)" "$hostPowerState" "the host's /sys/power/state"
  expectEq "$(cat "$powerState")" "freeze mem" "the run's own /sys/power/state"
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

# The package's group (--debs only): a member may hold with no session at
# all, through the packaged polkit rule; a user outside it may not. (user is
# bash's dynamic scope: the helpers below start the client as that user.)
scenario_group_may_hold() {
  local mark status json memberUid
  inContainer getent group orvale-power >/dev/null || fail "the package made no group orvale-power"
  inContainer test -f /usr/share/polkit-1/rules.d/50-orvale-power.rules || fail "no packaged polkit rule"
  inContainer adduser --quiet "$kOtherUser" orvale-power
  memberUid=$(inContainer id -u "$kOtherUser")
  (
    user=$kOtherUser
    startKeep member "a member of the group" service
  )
  json=$(inContainer "$client" status --json)
  saw "a member without a session: $json"
  expectFields "$json" '"holding":true'
  expectContains "$json" '"heldBy":{"uid":'"$memberUid"',' "the holder"
  signalClient member INT
  expectEq "$(endedWith member 5)" 0 "the member's keep after Ctrl-C"
  expectResting

  mark=$(journalMark "$kService")
  startAsUser outsider service "$client" keep "not a member" 20 600
  status=$(endedWith outsider 15)
  saw "a user outside the group, without a session: status $status"
  expectEq "$status" 3 "keep of a user outside the group"
  expectPolkitRefused "$mark" "$(inContainer id -u "$user")"
  inContainer deluser --quiet "$kOtherUser" orvale-power
  expectResting
}

# A user with an active local session may hold: keep from the normal user's
# login session on seat0, which logind says is active; the hold is the
# user's, the lock and status name the user, and Ctrl-C releases it.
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
  expectHeld "in a session" "$uid" "$keepPid" "$started" "$startedBy" 600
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
  waitFor "$kLineWait" "no release in the log" serviceLogLine "$mark" "Released: lid sleep back on (clientGone)"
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

# What refuses a hold that root asks for: no logind to hold a lock with.
# logind stopped (and masked, so that no bus call starts it again): pmset -g
# says so, keep exits 3, the daemon's error line carries the power tool's
# words, and nothing is left; logind started again after.
scenario_refused_hold_log() {
  local mark status line listing
  inContainer systemctl mask --runtime systemd-logind.service
  inContainer systemctl stop systemd-logind.service
  listing=$(inContainer "$pmset" -g)
  echo "$listing"
  [[ $(head -n 1 <<<"$listing") == "Lid sleep: systemd-logind is not running ("*"); nothing can hold lid sleep off" ]] ||
    fail "pmset -g without logind: $listing"
  expectEq "$(tail -n +2 <<<"$listing")" $' SleepDisabled\t\t0\n HeldByPowerHelper\t0' "pmset -g without logind"
  mark=$(journalMark "$kService")
  startAsUser refused root "$client" keep "no logind" 20 600
  status=$(endedWith refused 15)
  cat "$kState/refused.out"
  expectEq "$status" 3 "keep's exit status when refused"
  clientSays refused "no hold: " || fail "keep did not say that it holds nothing"
  waitFor 5 "no refusal in the log" serviceLogHas "$mark" "pmset didn't turn lid sleep off"
  line=$(journalSince "$mark" "$kService" | grep -F "pmset didn't turn lid sleep off")
  saw "$line"
  [[ $line == "pmset didn't turn lid sleep off: pmset: systemd-logind is not running ("*"): nothing can hold lid sleep off" ]] ||
    fail "the refusal's log line: $line"
  waitFor 5 "the marker stayed" absent "$marker"
  absent "$kDropInDir" || fail "$kDropInDir appeared"

  inContainer systemctl unmask --runtime systemd-logind.service
  inContainer systemctl start systemd-logind.service
  expectResting
}

# While the daemon refuses to start (here: the one-daemon lock is held by
# another process), a user floods the socket with connections. Each start
# turns its waiting clients away before it ends, so systemd starts it at most
# about once a second and the socket never reaches its trigger limit: it
# stays active, and serves again as soon as the cause is gone, without root.
scenario_refused_start_flood() {
  local mark starts out lock=${marker%/*}/PowerHelper.lock
  # The lock's file as the daemon makes it, then no daemon.
  asUser "$client" status >/dev/null
  inContainer systemctl stop "$kService"
  inContainer test -f "$lock" || fail "no $lock after a daemon ran"
  inContainer systemd-run --quiet --collect --unit=system-test-lock-instance \
    flock "$lock" sleep infinity
  waitFor 5 "the one-daemon lock was not taken" \
    inContainer sh -c "test -f $lock && ! flock -n $lock true"
  mark=$(journalMark "$kService")
  asUser sh -c "end=\$((\$(date +%s) + 5))
    while [ \$(date +%s) -lt \$end ]; do
      for i in \$(seq 32); do timeout 3 $client status >/dev/null 2>&1 & done
      wait
    done"
  starts=$(journalSince "$mark" "$kService" | grep -c "Another OrvalePowerHelper is running; exiting" || true)
  figure "refused start-ups under a 5 s connect flood: $starts"
  ((starts > 0)) || fail "the flood started no daemon"
  expectEq "$(inContainer systemctl is-active orvale-power-helper.socket)" active "socket under the flood"
  expectEq "$(inContainer systemctl show -p Result --value orvale-power-helper.socket)" success \
    "the socket's result"
  # The last refused start-up ends its second of turning clients away.
  waitFor 3 "a refused daemon still runs" serviceInactive
  inContainer systemctl stop system-test-lock-instance.service
  out=$(asUser "$client" status) || fail "status once the lock was free: $out"
  expectContains "$out" "Holding:    no" "status once the lock was free"
  expectResting
}

# A reinstall during a hold (what an upgrade does): the daemon is stopped
# and releases the hold first, the socket goes on serving, and the next
# connection starts the daemon again. Then the drop-in that 1.0.0 left
# while it held lid sleep off: configuring the package removes it (and the
# directory 1.0.0 made for it) and tells logind, so lid sleep is back on.
scenario_package_upgrade() {
  local mark status
  startKeep upgrade "upgrading"
  expectHeld "upgrading" 0 "$(clientPid upgrade)" "$started" "$startedBy" 600
  mark=$(journalMark "$kService")
  inContainer env DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall "$package"
  status=$(endedWith upgrade 10)
  saw "keep: status $status: $(tr '\n' ' ' <"$kState/upgrade.out")"
  waitFor "$kLineWait" "no release before the upgrade" serviceLogLine "$mark" \
    "Released: lid sleep back on (terminated)"
  expectResting
  expectEq "$(inContainer systemctl is-active orvale-power-helper.socket)" active "socket after the upgrade"
  expectContains "$(asUser "$client" status)" "Holding:    no" "status after the upgrade"
  serviceActive || fail "no daemon started after the upgrade"

  inContainer mkdir -m 0755 "$kDropInDir"
  inContainer sh -c "printf '%s\n' '# Written by the Orvale power helper while it keeps the machine awake with' \
    '# the lid closed; removed when the hold ends.' '[Login]' 'HandleLidSwitch=ignore' \
    'HandleLidSwitchExternalPower=ignore' 'HandleLidSwitchDocked=ignore' \
    '# Its directory was made for it and goes with it.' >$kOldDropIn"
  reloadLogind
  waitFor 5 "logind did not take 1.0.0's drop-in" lidPropertiesAre "$kLidIgnored"
  inContainer env DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall "$package"
  waitFor 5 "lid sleep stayed off by 1.0.0's drop-in" lidPropertiesAre "$kLogindDefaults"
  absent "$kOldDropIn" || fail "1.0.0's drop-in stayed"
  expectResting
}

# Removal during a hold: the hold is released, and nothing of the package
# is left running or under /run.
scenario_package_remove_during_hold() {
  local status
  startKeep removed "removing"
  expectHeld "removing" 0 "$(clientPid removed)" "$started" "$startedBy" 600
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
  expectResting
}
