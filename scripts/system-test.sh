#!/usr/bin/env bash
# The power helper on a booted Debian 12: real systemd as PID 1, real
# systemd-logind and D-Bus. Builds (or reuses) a cached root filesystem,
# installs the power helper into a throw-away overlay of it, boots it with
# systemd-nspawn, runs the scenarios of Tests/system/ as root and as a
# normal user, and shuts it down.
#
#   scripts/system-test.sh [-v] [--build-dir DIR] [--debs DIR] [SCENARIO ...]
#
# With --debs it installs the Debian packages that scripts/package.sh left in
# DIR (apt-get install ./orvale-power-helper_*.deb) and adds the package
# scenarios (upgrade, remove and purge); without it, the build directory's
# PowerHelper install component.
#
# Prints "PASS name", "FAIL name" or "SKIP name: why" per scenario, then
# "N passed, N failed, N skipped" and the figures the scenarios measured;
# exits 0 when none failed, 1 when one failed, 2 when the tier could not run
# (the message says what is missing). -v prints every scenario's log; the
# logs are kept in <build dir>/system-test/ either way. Needs root.
#
# The root filesystem is kept in $ORVALE_SYSTEM_TEST_CACHE
# (/var/cache/orvale-system-test), one directory per package list; a new
# list builds a new one (mmdebstrap, about two minutes, needs the Debian
# mirror). Nothing in the container can reach the machine's sleep: logind
# there sees a file of the run's own as /sys/power/state, and its suspend
# service only records that it ran; the first scenario checks both before
# any other runs.
set -euo pipefail
self=$(realpath "$0")
arguments=("$@")
cd "$(dirname "$self")/.."
source=$(pwd)

cannot() {
  echo "system-test: cannot run: $*" >&2
  exit 2
}

verbose=0
build=build/debug
debs=""
selected=()
while (($#)); do
  case $1 in
    -v) verbose=1 ;;
    --build-dir) build=${2:?--build-dir needs a directory}; shift ;;
    --debs) debs=${2:?--debs needs a directory}; shift ;;
    -h|--help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    -*) cannot "unknown option $1" ;;
    *) selected+=("$1") ;;
  esac
  shift
done
build=$(realpath -m "$build")
[ -z "$debs" ] || debs=$(realpath -m "$debs")

if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || cannot "needs root (systemd-nspawn, mmdebstrap, mounts)"
  exec sudo -E "$self" "${arguments[@]}"
fi
for tool in mmdebstrap:mmdebstrap systemd-nspawn:systemd-container nsenter:util-linux \
            unshare:util-linux flock:util-linux cmake:cmake; do
  command -v "${tool%%:*}" >/dev/null ||
    cannot "${tool%%:*} is missing (Debian package ${tool#*:}; scripts/install-deps.sh installs it)"
done
grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null ||
  cannot "the kernel has no overlay file system"

# Every mount of the run lives in a mount namespace of its own, so none
# outlives the run, however it ends.
if [ -z "${ORVALE_SYSTEM_TEST_UNSHARED:-}" ]; then
  ORVALE_SYSTEM_TEST_UNSHARED=1 exec unshare --mount --propagation private "$self" \
    "${arguments[@]}"
fi

# ---- The root filesystem --------------------------------------------------
suite=bookworm
packages=systemd,systemd-sysv,dbus,libsystemd0,libutf8proc2,procps,sudo,polkitd,libpam-systemd
cache=${ORVALE_SYSTEM_TEST_CACHE:-/var/cache/orvale-system-test}
key=$(printf '%s\n' "$suite" minbase "$packages" | sha256sum | cut -c1-16)
rootfs=$cache/rootfs-$key

mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
if [ ! -f "$rootfs/.complete" ]; then
  echo "system-test: building the root filesystem ($suite, $packages) in $rootfs"
  rm -rf "$rootfs" "$rootfs.partial"
  started=$SECONDS
  mmdebstrap --variant=minbase --include="$packages" "$suite" "$rootfs.partial" \
    >"$cache/mmdebstrap.log" 2>&1 ||
    cannot "mmdebstrap failed (it needs the Debian mirror); see $cache/mmdebstrap.log"
  touch "$rootfs.partial/.complete"
  mv "$rootfs.partial" "$rootfs"
  echo "system-test: root filesystem built in $((SECONDS - started)) s"
fi
# Shared for reading: a concurrent run may boot the same root filesystem.
flock -s 9

# ---- The project, installed as the PowerHelper component ----------------
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset debug >/dev/null
  build=$source/build/debug
fi
logs=$build/system-test
rm -rf "$logs"
mkdir -p "$logs"
# The whole build: the install component takes more than the programs (man
# pages). A no-op after scripts/test.sh; not needed for packages.
if [ -z "$debs" ]; then
  cmake --build "$build" >"$logs/build.log" 2>&1 ||
    cannot "the project does not build in $build ($logs/build.log)"
fi

work=$(mktemp -d /tmp/orvale-system-test.XXXXXX)
nspawn=""
container=""
running=""

stopContainer() {
  [ -n "$nspawn" ] || return 0
  if [ -n "$container" ] && kill -0 "$container" 2>/dev/null; then
    timeout 5 nsenter -t "$container" -a systemctl poweroff --no-block >/dev/null 2>&1 || true
  fi
  for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$nspawn" 2>/dev/null; then
    kill -TERM "$nspawn" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
  fi
  kill -KILL "$nspawn" 2>/dev/null || true
  wait "$nspawn" 2>/dev/null || true
  nspawn=""
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP ERR
  if [ -n "$running" ]; then
    kill -TERM "$running" 2>/dev/null || true
    wait "$running" 2>/dev/null || true
  fi
  stopContainer
  wait 2>/dev/null || true
  if mountpoint -q "$work/root"; then umount "$work/root" 2>/dev/null || umount -l "$work/root"; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'echo "system-test: cannot run: line $LINENO: $BASH_COMMAND failed" >&2' ERR
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

mkdir -p "$work/upper" "$work/overlay-work" "$work/root" "$work/stage"
mount -t overlay overlay \
  -o "lowerdir=$rootfs,upperdir=$work/upper,workdir=$work/overlay-work" "$work/root" ||
  cannot "couldn't mount an overlay of $rootfs"
# Where the scenarios find what was installed.
if [ -n "$debs" ]; then
  package=$(ls "$debs"/orvale-power-helper_*.deb 2>/dev/null | head -n 1 || true)
  [ -n "$package" ] || cannot "no orvale-power-helper package in $debs (scripts/package.sh makes it)"
  mkdir -p "$work/root/var/cache/system-test"
  cp "$package" "$work/root/var/cache/system-test/"
  package=/var/cache/system-test/${package##*/}
  listing=$(dpkg-deb --contents "$work/root$package")
  fromPackage() { grep -oE "\./[^ ]*$1\$" <<<"$listing" | head -n 1 | cut -c2-; }
  client=$(fromPackage /bin/orvale-power)
  pmset=$(fromPackage /libexec/orvale/pmset)
  socket=$(dpkg-deb --fsys-tarfile "$work/root$package" |
    tar -xO ./lib/systemd/system/orvale-power-helper.socket | sed -n 's/^ListenStream=//p')
  marker=/var/lib/orvale/PowerHelper.marker
  [ -n "$client" ] && [ -n "$pmset" ] && [ -n "$socket" ] ||
    cannot "$package lacks the client, the power tool or the socket unit"
else
  package=""
  DESTDIR=$work/stage cmake --install "$build" --component PowerHelper >"$logs/install.log"
  cp -a "$work/stage/." "$work/root/"
  setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
  client=$(setting CMAKE_INSTALL_PREFIX)/bin/orvale-power
  pmset=$(setting ORVALE_PMSET_PATH)
  socket=$(setting ORVALE_SOCKET_DIR)/$(setting ORVALE_BUNDLE_ID).PowerHelper
  marker=$(setting ORVALE_MARKER_PATH)
fi

# Sleep in the container reaches nothing. logind offers suspend only when
# /sys/power/state lists a state and can be written: the container's is a
# file of this run's own, bound over it, so logind answers CanSuspend and
# Suspend as on a laptop. A suspend starts systemd-suspend.service, whose
# only command records that it ran; every other kind of sleep is off in
# sleep.conf and its units are masked. The rest of /sys is read-only.
powerState=$work/power-state
printf 'freeze mem\n' >"$powerState"
hostPowerState=$(cat /sys/power/state)
mkdir -p "$work/root/etc/systemd/sleep.conf.d"
cat >"$work/root/etc/systemd/sleep.conf.d/suspend-only.conf" <<'EOF'
[Sleep]
AllowSuspend=yes
AllowHibernation=no
AllowHybridSleep=no
AllowSuspendThenHibernate=no
EOF
recorder=/usr/local/sbin/system-test-record-suspend
suspends=/run/system-test-suspends
mkdir -p "$work/root/usr/local/sbin"
cat >"$work/root$recorder" <<EOF
#!/bin/sh
# Runs instead of systemd-sleep: notes the suspend, and nothing else.
echo "suspend \$(date +%s.%N)" >>$suspends
EOF
chmod 0755 "$work/root$recorder"
mkdir -p "$work/root/etc/systemd/system/systemd-suspend.service.d"
cat >"$work/root/etc/systemd/system/systemd-suspend.service.d/record-only.conf" <<EOF
[Service]
ExecStart=
ExecStart=$recorder
EOF
for unit in hibernate.target hybrid-sleep.target suspend-then-hibernate.target \
            systemd-hibernate.service systemd-hybrid-sleep.service \
            systemd-suspend-then-hibernate.service; do
  ln -sf /dev/null "$work/root/etc/systemd/system/$unit"
done

# ---- Boot ---------------------------------------------------------------
machine=orvale-st-$$
systemd-nspawn --boot --directory="$work/root" --machine="$machine" --register=no --keep-unit \
  --private-network --console=pipe --bind="$powerState:/sys/power/state" \
  >"$logs/boot.log" 2>&1 </dev/null &
nspawn=$!

bootFailed() {
  echo "system-test: cannot run: $* (systemd-nspawn --boot on $rootfs; its output:)" >&2
  sed 's/^/    /' "$logs/boot.log" >&2
  exit 2
}
for _ in $(seq 300); do
  kill -0 "$nspawn" 2>/dev/null || bootFailed "the container exited while booting"
  # (ps fails while nspawn has no child yet.)
  pid=$( (ps -o pid= --ppid "$nspawn" || true) | tr -d ' ' | head -n 1)
  if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ]; then
    container=$pid
    break
  fi
  sleep 0.1
done
[ -n "$container" ] || bootFailed "no systemd started in the container within 30 s"

inContainer() {
  nsenter -t "$container" -a env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 "$@"
}
booted=""
for _ in $(seq 300); do
  booted=$(inContainer systemctl is-system-running 2>/dev/null || true)
  case $booted in running|degraded) break ;; esac
  kill -0 "$nspawn" 2>/dev/null || bootFailed "the container exited while booting"
  sleep 0.1
done
case $booted in
  running) ;;
  degraded) inContainer systemctl --failed --no-legend >"$logs/failed-units.log" 2>&1 || true ;;
  *) bootFailed "the container's systemd did not finish booting (state '$booted')" ;;
esac

# ---- Scenarios ----------------------------------------------------------
user=alice
# shellcheck source=Tests/system/power_helper.sh
source "$source/Tests/system/power_helper.sh"
setUpSystem >"$logs/setup.log" 2>&1 || {
  sed 's/^/    /' "$logs/setup.log" >&2
  cannot "setting up the booted system failed"
}

# From here on a failure is a scenario's, reported as such.
trap - ERR
passed=0
failed=0
skipped=0
ran=0
figures=$logs/figures.log
: >"$figures"
for scenario in "${scenarios[@]}"; do
  if ((${#selected[@]})) && [[ " ${selected[*]} " != *" $scenario "* ]]; then continue; fi
  ran=$((ran + 1))
  log=$logs/$scenario.log
  set +e
  # In the background, so that a signal to this script is handled at once.
  (
    set -eEuo pipefail
    trap 'echo "failed: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND"' ERR
    trap 'exit 143' TERM
    "scenario_${scenario//-/_}"
  ) >"$log" 2>&1 &
  running=$!
  wait "$running"
  status=$?
  running=""
  afterEachScenario >>"$log" 2>&1 || true
  set -e
  if ((status == 0)); then
    passed=$((passed + 1))
    echo "PASS $scenario"
    ((verbose)) && sed 's/^/    /' "$log"
  elif ((status == 77)); then
    skipped=$((skipped + 1))
    echo "SKIP $scenario: $(sed -n 's/^skipped: //p' "$log" | tail -n 1)"
    ((verbose)) && sed 's/^/    /' "$log"
  else
    failed=$((failed + 1))
    echo "FAIL $scenario"
    sed 's/^/    /' "$log"
  fi
  # A guard that does not hold ends the run: nothing else may go on.
  if [ "$scenario" = no-suspend ] && ((status != 0)); then
    echo "system-test: the no-suspend guard failed; no other scenario runs" >&2
    break
  fi
done
if ((${#selected[@]})) && ((ran == 0)); then
  cannot "no scenario named ${selected[*]} (there are: ${scenarios[*]})"
fi
inContainer journalctl -b -o short-monotonic >"$logs/journal.log" 2>&1 || true
echo "$passed passed, $failed failed, $skipped skipped"
if [ -s "$figures" ]; then
  echo "Figures:"
  sed 's/^/    /' "$figures"
fi
((failed == 0))
