#!/usr/bin/env bash
# Installs the packages that scripts/package.sh left in build/package/ into a
# fresh Debian 12 chroot (no systemd as PID 1) and checks, as root:
# - the files: user-facing programs only in /usr/bin, nothing outside the
#   packages' paths but what their maintainer scripts make at run time;
# - the man page and every program's --version;
# - `orvale-power status` through the socket server and the installed daemon;
# - a reinstall (prerm upgrade, postinst configure) during a hold: the socket
#   keeps serving and the hold goes on;
# - removal during a hold: the daemon releases it (lid sleep back on, no
#   marker, no drop-in), no process and no /run/orvale left;
# - removal after a crash during a hold: the marker is undone;
# - purge: nothing of the packages left, /var/lib/orvale gone.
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

# The power tool, kept outside the packages, reads lid sleep after removal.
dpkg-deb --fsys-tarfile "${debs[0]}" | tar -xO ./usr/libexec/orvale/pmset >"$root/tmp/pmset"
chmod 0755 "$root/tmp/pmset"
sleepDisabled() { run /tmp/pmset -g | awk '$1 == "SleepDisabled" { print $2; exit }'; }

marker=/var/lib/orvale/PowerHelper.marker
dropIn=/run/systemd/logind.conf.d/99-orvale-lid-switch.conf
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
startHold() {
  run orvale-power keep "package test" 20 600 >"$root/tmp/keep.out" 2>&1 &
  for _ in $(seq 100); do grep -q . "$root/tmp/keep.out" && break; sleep 0.1; done
  grep -q '^holding: ' "$root/tmp/keep.out" || { fail "keep answered '$(cat "$root/tmp/keep.out")'"; return 1; }
  [ -e "$root$marker" ] || fail "no marker during the hold"
  [ -e "$root$dropIn" ] || fail "no logind drop-in during the hold"
  [ "$(sleepDisabled)" = 1 ] || fail "lid sleep not off during the hold"
}
checkReleased() {  # <when>
  [ ! -e "$root$marker" ] || fail "$1: the marker is left"
  [ ! -e "$root$dropIn" ] || fail "$1: the logind drop-in is left"
  [ "$(sleepDisabled)" = 0 ] || fail "$1: lid sleep is left off"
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
outside=$(grep -vE '^/(\.|usr|usr/(bin|sbin|libexec|lib|include|share|share/(man|man/man[18]|doc|bash-completion|bash-completion/completions|polkit-1|polkit-1/actions)))$' <<<"$files" |
  grep -vE '^/(lib|lib/systemd|lib/systemd/system)$' |
  grep -vE '^/usr/(bin/(orvale-power|OrvaleMediaRemoteHost)|sbin/orvale-power-helper-socket|libexec/orvale(/.*)?|lib/orvale(/.*)?|lib/libOrvaleMediaRemoteHelper\.so(\.1(\.0\.0)?)?|include/OrvaleMediaRemote(/.*)?|share/man/man[18]/(orvale-|OrvaleMediaRemoteHost|OrvalePowerHelper)[^/]*|share/doc/orvale-(power-helper|now-playing|now-playing-dev)(/.*)?|share/bash-completion/completions/orvale-power|share/polkit-1/actions/com\.orvale\.Orvale\.PowerHelper\.policy|share/lintian(/overrides(/orvale-[a-z-]+)?)?)$' |
  grep -vE '^/lib/systemd/system/orvale-power-helper\.(socket|service)$' || true)
[ -z "$outside" ] || fail "files outside the packages' paths: $outside"
snapshot >"$root.after"
# /lib is /usr/lib in a merged-/usr system: the packages' /lib files show there.
made=$(comm -13 "$root.before" "$root.after" |
  grep -vxF -f <(printf '%s\n' "$files" | sed -E 'p; s|^/lib(/.*)?$|/usr/lib\1|') || true)
echo "-- made by the maintainer scripts:"
printf '    %s\n' $made
unexpected=$(grep -vE '^/etc/systemd/system(/sockets\.target\.wants(/orvale-power-helper\.socket)?)?$|^/var/lib/systemd(/deb-systemd-helper-enabled(/.*orvale-power-helper.*|/sockets\.target\.wants)?)?$' <<<"$made" || true)
[ -z "$unexpected" ] || fail "made at install outside the expected paths: $unexpected"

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

echo "== reinstall (an upgrade's maintainer-script steps) during a hold"
startHold
run sh -c 'cd /tmp/debs && apt-get install -y -q --reinstall ./orvale-power-helper_*.deb' >"$log" 2>&1 ||
  { cat "$log"; fail "apt-get install --reinstall"; }
status=$(run orvale-power status 2>&1) || fail "status after the reinstall: $status"
grep -q '^Holding:    yes$' <<<"$status" || fail "the hold did not outlast the reinstall: $status"
[ "$(cat "$root/tmp/keep.out")" = "holding: lid sleep is off until this command ends (Ctrl-C)" ] ||
  fail "keep after the reinstall: $(cat "$root/tmp/keep.out")"

echo "== apt-get remove during a hold"
run apt-get remove -y -q orvale-power-helper >"$log" 2>&1 || { cat "$log"; fail "apt-get remove"; }
waitGone
checkReleased "removal during a hold"
grep -q "Released: lid sleep back on (terminated)" "$root.server.log" ||
  fail "the daemon did not release on SIGTERM: $(cat "$root.server.log")"

echo "== apt-get remove after a crash during a hold"
install
startSocketServer
startHold
for pid in $(inRoot); do
  case $(readlink "/proc/$pid/exe") in
    */OrvalePowerHelper | */orvale-power-helper-socket) kill -KILL "$pid" ;;
  esac
done
waitGone
[ -e "$root$marker" ] && [ -e "$root$dropIn" ] || fail "the crash left no marker or drop-in to undo"
run apt-get remove -y -q orvale-power-helper >"$log" 2>&1 || { cat "$log"; fail "apt-get remove"; }
checkReleased "removal after a crash"

echo "== apt-get purge"
run apt-get purge -y -q "${packages[@]}" >"$log" 2>&1 || { cat "$log"; fail "apt-get purge"; }
[ ! -e "$root/var/lib/orvale" ] || fail "/var/lib/orvale is left after purge"
snapshot >"$root.after"
left=$(comm -13 "$root.before" "$root.after")
[ -z "$left" ] || fail "left after purge: $left"
checkReleased "purge"
rm -f "$root.after"

((failures == 0)) || { echo "package test: $failures failures"; exit 1; }
echo "package test: install, status, reinstall during a hold, removal during a hold and after a crash, purge: passed"
