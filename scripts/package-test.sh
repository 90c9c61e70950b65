#!/usr/bin/env bash
# Installs the packages that scripts/package.sh left in build/package/ into a
# fresh Debian 12 chroot (no systemd as PID 1) and checks, as root:
# - the files: user-facing programs only in /usr/bin, nothing outside the
#   packages' paths but what their maintainer scripts make at run time;
# - the man page and every program's --version;
# - `orvale-power status` through the socket server and the installed daemon;
# - a hold refused: no systemd-logind runs in the chroot, so nothing can hold
#   lid sleep off; the daemon's log says so and no marker is left;
# - a reinstall (an upgrade's prerm and postinst configure) over a drop-in
#   left by 1.0.0: the drop-in is removed, its directory only when 1.0.0 made
#   it and nothing else is in it; the socket keeps serving;
# - the maintainer scripts run for another root (DPKG_ROOT set, as by
#   dpkg --root): no process stopped, the marker, the socket and a drop-in
#   left, no path of the chroot made or removed; a purge empties the other
#   root's /var/lib/orvale only;
# - removal: no process, no /run/orvale and no marker of a crashed daemon
#   left, even with the daemon's program gone;
# - removal when start-stop-daemon fails (exit 2: a program it cannot stat, a
#   process that outlives KILL): the package goes all the same, without its
#   marker and /run/orvale;
# - purge: nothing of the packages left, /var/lib/orvale gone (the group
#   orvale-power stays, as system groups do).
# Holds during an upgrade and a removal need the real logind: the booted
# system's scenarios (scripts/system-test.sh --debs) cover them.
# The chroot's base is built once with mmdebstrap and cached in
# /var/cache/orvale-package-test; each run unpacks a fresh copy under /tmp
# and deletes it, so the machine itself is never touched.
#   scripts/package-test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "scripts/package-test.sh: run as root (chroot, mounts)"; exit 1; }

# Mounts made below vanish with this private mount namespace.
if [ -z "${ORVALE_PACKAGE_TEST_NS:-}" ]; then
  ORVALE_PACKAGE_TEST_NS=1 exec unshare --mount --propagation private "$0" "$@"
fi

packages=(orvale-power-helper orvale-now-playing orvale-now-playing-dev)
debs=()
for p in "${packages[@]}"; do
  deb=$(ls build/package/"${p}"_*.deb 2>/dev/null | head -n 1 || true)
  [ -n "$deb" ] || { echo "no $p package in build/package: run scripts/package.sh"; exit 1; }
  debs+=("$deb")
done

# The base: minbase plus what the packages and this test need.
include=man-db,libutf8proc2,init-system-helpers,libsystemd0,procps
cache=/var/cache/orvale-package-test
base=$cache/bookworm-$(printf '%s' "$include" | md5sum | cut -c1-8).tar
if [ ! -s "$base" ]; then
  sources=/etc/apt/sources.list.d/debian.sources
  [ -s "$sources" ] || sources=/etc/apt/sources.list
  mkdir -p "$cache"
  echo "== Building the chroot's base once: $base"
  mmdebstrap --quiet --variant=minbase --include="$include" \
    --aptopt='Acquire::Check-Valid-Until "false"' bookworm "$cache/partial.tar" "$sources" </dev/null
  mv "$cache/partial.tar" "$base"
fi

root=$(mktemp -d /tmp/orvale-package-test-XXXXXX)
log=$root.apt.log
inRoot() {  # the processes whose root directory is the chroot
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && echo "${p#/proc/}"
  done
  return 0
}
cleanup() {
  local pids
  pids=$(inRoot)
  [ -z "$pids" ] || kill -9 $pids 2>/dev/null || true
  umount -R "$root/proc" 2>/dev/null || true
  rm -rf "$root" "$root".*
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
run() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
          HOME=/root LANG=C.UTF-8 "$@"; }

tar -C "$root" -xf "$base"
mount -t proc proc "$root/proc"
mkdir -p "$root/tmp/debs"
cp "${debs[@]}" "$root/tmp/debs/"
# A mains-powered machine at rest, for the daemon's readings.
supply=$root/sys/class/power_supply/AC
mkdir -p "$supply"
printf 'Mains\n' >"$supply/type"
printf '1\n' >"$supply/online"

# Every path outside the volatile places, to compare before and after.
snapshot() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./tmp \
     -o -path ./var/lib/dpkg -o -path ./var/lib/apt -o -path ./var/cache -o -path ./var/log \) -prune \
     -o -print | sed 's|^\.||' | sort)
}
snapshot >"$root.before"

marker=/var/lib/orvale/PowerHelper.marker
dropInDir=/run/systemd/logind.conf.d
dropIn=$dropInDir/99-orvale-lid-switch.conf
socket=/run/orvale/com.orvale.Orvale.PowerHelper

install() {
  # Offline first (the base has the dependencies); with fresh lists if not.
  if ! run sh -c 'cd /tmp/debs && apt-get install -y -q ./*.deb' >"$log" 2>&1; then
    run apt-get update -q >>"$log" 2>&1
    run sh -c 'cd /tmp/debs && apt-get install -y -q ./*.deb' >>"$log" 2>&1 ||
      { cat "$log"; echo "FAIL: apt-get install"; exit 1; }
  fi
}
startSocketServer() {
  run /usr/sbin/orvale-power-helper-socket 2>>"$root.server.log" &
  for _ in $(seq 50); do [ -S "$root$socket" ] && return 0; sleep 0.1; done
  fail "the socket server does not listen on $socket"
  cat "$root.server.log"
  return 1
}
checkRemoved() {  # <when>
  [ ! -e "$root$marker" ] || fail "$1: the marker is left"
  [ ! -e "$root/run/orvale" ] || fail "$1: /run/orvale is left"
  local left
  left=$(inRoot)
  [ -z "$left" ] || fail "$1: processes left: $(ps -o pid=,args= -p $left | tr '\n' ';')"
}
waitGone() {  # until no process runs in the chroot, 20 s at most
  for _ in $(seq 200); do [ -z "$(inRoot)" ] && break; sleep 0.1; done
  wait 2>/dev/null || true
}

echo "== apt-get install ./${packages[0]}_*.deb ./${packages[1]}_*.deb ./${packages[2]}_*.deb"
install
grep -E '^(Setting up|Unpacking) orvale' "$log" || true

echo "== Files"
files=$(run dpkg -L "${packages[@]}" | sort -u)
bin=$(grep -E '^/usr/bin/.' <<<"$files" | tr '\n' ' ')
[ "$bin" = "/usr/bin/OrvaleMediaRemoteHost /usr/bin/orvale-power " ] || fail "in /usr/bin: $bin"
outside=$(grep -vE '^/(\.|usr|usr/(bin|sbin|libexec|lib|include|share|share/(man|man/man[18]|doc|bash-completion|bash-completion/completions|polkit-1|polkit-1/actions|polkit-1/rules.d)))$' <<<"$files" |
  grep -vE '^/(lib|lib/systemd|lib/systemd/system)$' |
  grep -vE '^/usr/(bin/(orvale-power|OrvaleMediaRemoteHost)|sbin/orvale-power-helper-socket|libexec/orvale(/.*)?|lib/orvale(/.*)?|lib/libOrvaleMediaRemoteHelper\.so(\.1(\.0\.0)?)?|include/OrvaleMediaRemote(/.*)?|share/man/man[18]/(orvale-|OrvaleMediaRemoteHost|OrvalePowerHelper)[^/]*|share/doc/orvale-(power-helper|now-playing|now-playing-dev)(/.*)?|share/bash-completion/completions/orvale-power|share/polkit-1/actions/com\.orvale\.Orvale\.PowerHelper\.policy|share/polkit-1/rules\.d/50-orvale-power\.rules|share/lintian(/overrides(/orvale-[a-z-]+)?)?)$' |
  grep -vE '^/lib/systemd/system/orvale-power-helper\.(socket|service)$' || true)
[ -z "$outside" ] || fail "files outside the packages' paths: $outside"
snapshot >"$root.after"
# /lib is /usr/lib in a merged-/usr system: the packages' /lib files show there.
made=$(comm -13 "$root.before" "$root.after" |
  grep -vxF -f <(printf '%s\n' "$files" | sed -E 'p; s|^/lib(/.*)?$|/usr/lib\1|') || true)
echo "-- made by the maintainer scripts:"
printf '    %s\n' $made
unexpected=$(grep -vE '^/etc/(group|gshadow)-$|^/run/adduser$|^/etc/systemd/system(/sockets\.target\.wants(/orvale-power-helper\.socket)?)?$|^/var/lib/systemd(/deb-systemd-helper-enabled(/.*orvale-power-helper.*|/sockets\.target\.wants)?)?$' <<<"$made" || true)
[ -z "$unexpected" ] || fail "made at install outside the expected paths: $unexpected"
run getent group orvale-power >/dev/null || fail "no group orvale-power after install"

echo "== man orvale-power"
page=$(run env MANPAGER=cat MANWIDTH=80 man orvale-power 2>&1) || fail "man orvale-power: $page"
sed -n '1,12p' <<<"$page"
grep -q 'orvale-power - keep the machine awake with its lid closed' <<<"$page" || fail "man orvale-power shows no NAME"
for section in 8:OrvalePowerHelper 8:orvale-power-helper-socket 8:orvale-pmset 1:OrvaleMediaRemoteHost; do
  run man -w "${section#*:}" >/dev/null 2>&1 || fail "no man page ${section#*:}(${section%%:*})"
done

echo "== --version"
for program in orvale-power /usr/sbin/orvale-power-helper-socket /usr/libexec/orvale/pmset OrvaleMediaRemoteHost; do
  out=$(run "$program" --version) || fail "$program --version: status $?"
  echo "    $out"
  [ "$out" = "$(basename "$program") $(sed -nE 's/^orvale \(([^)-]+).*/\1/p' debian/changelog | head -n 1)" ] ||
    fail "$program --version printed '$out'"
done

echo "== orvale-power status through the socket server"
startSocketServer
status=$(run orvale-power status 2>&1) || fail "status: $status"
sed 's/^/    /' <<<"$status"
grep -q '^Holding:    no$' <<<"$status" || fail "status before any hold: $status"

echo "== a hold is refused: no systemd-logind"
status=0
out=$(run orvale-power keep "package test" 20 600 2>&1) || status=$?
echo "    keep: status $status: $out"
[ "$status" = 3 ] || fail "keep without logind: status $status, not 3: $out"
grep -q "pmset didn't turn lid sleep off: pmset: systemd-logind is not running" "$root.server.log" ||
  fail "the daemon's log does not say that systemd-logind is not running: $(cat "$root.server.log")"
[ ! -e "$root$marker" ] || fail "a refused hold left its marker"
listing=$(run /usr/libexec/orvale/pmset -g)
sed 's/^/    /' <<<"$listing"
grep -q '^Lid sleep: systemd-logind is not running (.*); nothing can hold lid sleep off$' <<<"$listing" ||
  fail "pmset -g without logind: $listing"
grep -qxP ' SleepDisabled\t+0' <<<"$listing" || fail "pmset -g without logind: SleepDisabled is not 0"

# A drop-in as 1.0.0 left it; its last line when it had made the directory.
writeOldDropIn() {  # <made its directory: yes|no>
  mkdir -p "$root$dropInDir"
  {
    printf '%s\n' "# Written by the Orvale power helper while it keeps the machine awake with" \
      "# the lid closed; removed when the hold ends." "[Login]" "HandleLidSwitch=ignore" \
      "HandleLidSwitchExternalPower=ignore" "HandleLidSwitchDocked=ignore"
    [ "$1" = no ] || printf '%s\n' "# Its directory was made for it and goes with it."
  } >"$root$dropIn"
}

echo "== reinstall (an upgrade's prerm and postinst) over a drop-in left by 1.0.0"
madeRunSystemd=""
[ -d "$root/run/systemd" ] || madeRunSystemd=1
# 1.0.0 made the directory | another file in it | the directory afterwards
while read -r made other expected; do
  writeOldDropIn "$made"
  [ "$other" = - ] || printf '[Login]\n' >"$root$dropInDir/$other"
  run sh -c 'cd /tmp/debs && apt-get install -y -q --reinstall ./orvale-power-helper_*.deb' >"$log" 2>&1 ||
    { cat "$log"; fail "apt-get install --reinstall"; }
  [ ! -e "$root$dropIn" ] || fail "made=$made other=$other: the 1.0.0 drop-in is left"
  if [ -d "$root$dropInDir" ]; then actual=kept; else actual=gone; fi
  [ "$actual" = "$expected" ] || fail "made=$made other=$other: $dropInDir $actual, expected $expected"
  [ "$other" = - ] || [ -e "$root$dropInDir/$other" ] || fail "made=$made: the administrator's $other went"
  [ -d "$root/run/systemd" ] || fail "made=$made other=$other: /run/systemd went"
  echo "    1.0.0 made the directory: $made, another file: $other: drop-in removed, $dropInDir $actual"
  rm -rf "$root$dropInDir"
done <<'CASES'
yes - gone
no - kept
yes 10-admin.conf kept
CASES
# The test's own /run/systemd (the scripts never remove it).
[ -z "$madeRunSystemd" ] || rmdir "$root/run/systemd"
status=$(run orvale-power status 2>&1) || fail "status after the reinstalls: $status"
grep -q '^Holding:    no$' <<<"$status" || fail "status after the reinstalls: $status"

echo "== the maintainer scripts for another root act on nothing here"
# As dpkg --root or --force-script-chrootless runs them: DPKG_ROOT names the
# root being changed, not the running system, whose processes, marker,
# socket, drop-in and files stay as they are.
otherRoot=/tmp/other-root
mkdir -p "$root$otherRoot/var/lib/orvale"
: >"$root$otherRoot$marker"
run orvale-power status >/dev/null 2>&1 || fail "another root: status before the scripts"
# Their programs were replaced by the reinstalls: " (deleted)" follows.
running=$(for pid in $(inRoot); do
  case $(readlink "/proc/$pid/exe") in
    */OrvalePowerHelper* | */orvale-power-helper-socket*) echo "$pid $(readlink "/proc/$pid/exe")" ;;
  esac
done)
grep -qE '/OrvalePowerHelper( \(deleted\))?$' <<<"$running" || fail "another root: no daemon runs before the scripts"
grep -qE '/orvale-power-helper-socket( \(deleted\))?$' <<<"$running" || fail "another root: no socket server runs before the scripts"
mkdir -p "$root${marker%/*}"
: >"$root$marker"
writeOldDropIn yes
snapshot >"$root.scripts-before"
failuresBefore=$failures
for script in "prerm remove" "postrm remove" "postrm purge" "postinst configure"; do
  status=0
  out=$(run env DPKG_ROOT="$otherRoot" "/var/lib/dpkg/info/orvale-power-helper.${script% *}" "${script#* }" 2>&1) ||
    status=$?
  [ "$status" = 0 ] || fail "DPKG_ROOT=$otherRoot $script: status $status: $out"
done
while read -r pid exe; do
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$exe" ] || fail "another root: $exe ($pid) was stopped"
done <<<"$running"
[ -e "$root$marker" ] || fail "another root: the running system's marker went"
[ -S "$root$socket" ] || fail "another root: $socket went"
[ -e "$root$dropIn" ] || fail "another root: the running system's drop-in went"
[ ! -e "$root$otherRoot/var/lib/orvale" ] || fail "another root: a purge for it left its /var/lib/orvale"
snapshot >"$root.scripts-after"
changed=$(diff "$root.scripts-before" "$root.scripts-after" | grep '^[<>]' || true)
[ -z "$changed" ] || fail "another root: the running system changed: $changed"
status=$(run orvale-power status 2>&1) || fail "another root: status after the scripts: $status"
grep -q '^Holding:    no$' <<<"$status" || fail "another root: status after the scripts: $status"
((failures > failuresBefore)) ||
  echo "    prerm remove, postrm remove and purge, postinst configure: $(wc -l <<<"$running") processes, the marker, the socket and a drop-in left as they were"
rm -rf "$root$dropInDir" "$root$otherRoot" "$root.scripts-before" "$root.scripts-after"
[ -z "$madeRunSystemd" ] || rmdir "$root/run/systemd"

echo "== apt-get remove"
run apt-get remove -y -q orvale-power-helper >"$log" 2>&1 || { cat "$log"; fail "apt-get remove"; }
waitGone
checkRemoved "removal"

echo "== apt-get remove after a crash, with the daemon's program gone"
install
startSocketServer
run orvale-power status >/dev/null 2>&1 || fail "status before the crash"
for pid in $(inRoot); do
  case $(readlink "/proc/$pid/exe") in
    */OrvalePowerHelper | */orvale-power-helper-socket) kill -KILL "$pid" ;;
  esac
done
waitGone
# The marker a daemon killed during a hold leaves.
mkdir -p "$root${marker%/*}"
: >"$root$marker"
rm -f "$root/usr/libexec/orvale/OrvalePowerHelper"
run apt-get remove -y -q orvale-power-helper >"$log" 2>&1 || { cat "$log"; fail "apt-get remove"; }
checkRemoved "removal after a crash"

echo "== apt-get remove when start-stop-daemon fails"
# start-stop-daemon exits 2 when it cannot stat a program (removed since the
# script looked) or when a process outlives its KILL. A stand-in that fails
# so, first in dpkg's PATH for one removal, keeps neither the package nor its
# marker: with no process running, and with the processes it left running.
fake=/usr/local/sbin/start-stop-daemon
calls=/tmp/start-stop-daemon.calls
# the package's processes during the removal | what start-stop-daemon says
while IFS='|' read -r processes said; do
  failuresBefore=$failures
  install
  startSocketServer
  run orvale-power status >/dev/null 2>&1 || fail "$processes: status before the removal"
  if [ "$processes" = none ]; then
    left=$(inRoot)
    [ -z "$left" ] || kill -TERM $left
    waitGone
  fi
  mkdir -p "$root${marker%/*}"
  : >"$root$marker"
  # It records its arguments, says what the real one would of its last (the
  # program) and exits 2.
  printf '#!/bin/sh\neval "program=\\${$#}"\necho "$*" >>%s\nprintf "%s\\n" "$program" >&2\nexit 2\n' \
    "$calls" "$said" >"$root$fake"
  chmod 755 "$root$fake"
  rm -f "$root$calls"
  run apt-get remove -y -q -o DPkg::Path=/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin orvale-power-helper >"$log" 2>&1 ||
    { cat "$log"; fail "$processes: apt-get remove"; }
  rm -f "$root$fake"
  stopped=$(sed -n 's/^--stop .* --exec //p' "$root$calls" 2>/dev/null | sort | tr '\n' ' ' || true)
  [ "$stopped" = "/usr/libexec/orvale/OrvalePowerHelper /usr/sbin/orvale-power-helper-socket " ] ||
    { cat "$log"; fail "$processes: start-stop-daemon was asked to stop: '$stopped'"; }
  state=$(run dpkg-query -W -f '${db:Status-Status}' orvale-power-helper)
  [ "$state" = config-files ] || fail "$processes: orvale-power-helper is $state after its removal"
  [ ! -e "$root$marker" ] || fail "$processes: the marker is left"
  [ ! -e "$root/run/orvale" ] || fail "$processes: /run/orvale is left"
  left=$(inRoot)
  if [ "$processes" = running ]; then
    [ -n "$left" ] || fail "running: no process outlived the failed stop"
    kill -KILL $left 2>/dev/null || true
    waitGone
  fi
  ((failures > failuresBefore)) ||
    echo "    $processes: start-stop-daemon failed ($(grep -m 1 -F "${said%%%s*}" "$log" || echo "said nothing")): removed, no marker"
done <<'CASES'
none|start-stop-daemon: unable to stat %s (No such file or directory)
running|Program %s, 1 process(es), refused to die.
CASES
checkRemoved "removal when start-stop-daemon fails"

echo "== apt-get purge"
run apt-get purge -y -q "${packages[@]}" >"$log" 2>&1 || { cat "$log"; fail "apt-get purge"; }
[ ! -e "$root/var/lib/orvale" ] || fail "/var/lib/orvale is left after purge"
snapshot >"$root.after"
# The group orvale-power stays, as system groups do (an administrator put
# users in it); only the group files' backups and adduser's lock file are
# new files.
left=$(comm -13 "$root.before" "$root.after" | grep -vE '^/etc/(group|gshadow)-$|^/run/adduser$' || true)
[ -z "$left" ] || fail "left after purge: $left"
checkRemoved "purge"
rm -f "$root.after"

((failures == 0)) || { echo "package test: $failures failures"; exit 1; }
echo "package test: install, status, a refused hold, reinstall over a 1.0.0 drop-in, scripts for another root, removal, removal after a crash, removal when start-stop-daemon fails, purge: passed"
