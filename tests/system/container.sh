# A booted Debian 12 for tests: a cached root under build/, booted with systemd as PID 1
# under systemd-nspawn, commands run inside with nsenter. Source it from a bash script
# that runs as root:
#
#   . tests/system/container.sh
#   container_ensure_root                     # builds build/system/root once (about 3 min)
#   container_boot --bind-ro="$PWD/build/bin:/opt/pelicor"   # extra arguments go to nspawn
#   container_exec systemctl is-system-running
#   container_copy_in build/bin/pelicor-agent /usr/local/bin/pelicor-agent
#   container_journal pelicor-agent.service   # that unit's journal, on standard error
#   container_stop                            # also runs on exit, error, Ctrl-C
#
# The root is read-only to the container (--volatile=overlay): whatever a test changes lives
# in memory and is gone when the container stops, so every boot starts from the same system.
# The container shares the host's network, so a service listening on 127.0.0.1 on the host
# is reachable from inside. Nothing of the host is changed but the cached root.
#
# Settings (environment, read when the library is sourced):
#   CONTAINER_ROOT     the root's directory (default: build/system/root below the repository)
#   CONTAINER_MIRROR   the Debian mirror for debootstrap (default http://deb.debian.org/debian)
#   CONTAINER_VERBOSE  1: print the container's console as it boots and stops
#
# Cleanups: `container_on_exit CMD...` adds a command run when the script ends (in reverse
# order of adding, the container's stop last): use it for whatever else a test starts, so
# that one trap covers everything. The library owns the EXIT, INT and TERM traps.

container_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# What the root holds besides debootstrap's minimal base: systemd as init, the bus that
# systemctl talks to, the CA certificates and the OpenSSL the agent loads, and man for the
# package's manual page. Changing this list rebuilds the root.
container_packages=systemd,systemd-sysv,dbus,ca-certificates,libssl3,man-db

CONTAINER_ROOT=${CONTAINER_ROOT:-$container_repo/build/system/root}
CONTAINER_MIRROR=${CONTAINER_MIRROR:-http://deb.debian.org/debian}
CONTAINER_PID=""          # the container's init, as the host sees it, while booted
container_nspawn_pid=""   # the systemd-nspawn process
container_console=""      # the container's console output
container_cleanups=()

container_log() { printf 'container: %s\n' "$*" >&2; }

container_on_exit() {
  container_cleanups+=("$(printf '%q ' "$@")")
}

container_run_cleanups() {
  local status=$? i
  trap - EXIT INT TERM
  for ((i = ${#container_cleanups[@]} - 1; i >= 0; i--)); do
    eval "${container_cleanups[i]}" || true
  done
  container_cleanups=()
  container_stop || true
  return "$status"
}
trap 'container_run_cleanups' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Builds the root unless a complete one with the same package list is there. A lock keeps
# two runs from building it at once; a half-built root is never used (it is built beside
# and renamed when complete).
container_ensure_root() {
  local lock stamp="$CONTAINER_ROOT.packages" building="$CONTAINER_ROOT.building"
  local log="$CONTAINER_ROOT.debootstrap.log"
  mkdir -p "$(dirname "$CONTAINER_ROOT")"
  exec {lock}>"$CONTAINER_ROOT.lock"
  flock "$lock"
  if [ -x "$CONTAINER_ROOT/lib/systemd/systemd" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$container_packages" ]; then
    exec {lock}>&-
    return 0
  fi
  container_log "building the Debian 12 root in $CONTAINER_ROOT (about 3 minutes; log in $log)"
  rm -rf --one-file-system "$building" "$CONTAINER_ROOT" "$stamp"
  if ! debootstrap --variant=minbase --include="$container_packages" bookworm "$building" \
    "$CONTAINER_MIRROR" >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    rm -rf --one-file-system "$building"
    exec {lock}>&-
    container_log "debootstrap failed"
    return 1
  fi
  container_prepare_root "$building"
  mv "$building" "$CONTAINER_ROOT"
  printf '%s\n' "$container_packages" >"$stamp"
  exec {lock}>&-
}

# Settles what a first boot would otherwise ask or wait for: an empty machine id (made at
# each boot), no getty on the console, no login prompt, and a quiet, fast journal.
container_prepare_root() {
  local root=$1
  : >"$root/etc/machine-id"
  echo pelicor-test >"$root/etc/hostname"
  ln -sf /dev/null "$root/etc/systemd/system/console-getty.service"
  ln -sf /dev/null "$root/etc/systemd/system/getty@.service"
  ln -sf /dev/null "$root/etc/systemd/system/systemd-networkd-wait-online.service"
  mkdir -p "$root/etc/systemd/journald.conf.d"
  printf '[Journal]\nStorage=volatile\n' >"$root/etc/systemd/journald.conf.d/volatile.conf"
}

# Boots the root; the arguments go to systemd-nspawn (for example --bind-ro=HOST:INSIDE).
# Returns when systemd has finished starting the system (at most 60 s).
container_boot() {
  [ -z "$CONTAINER_PID" ] || { container_log "already booted"; return 1; }
  [ -x "$CONTAINER_ROOT/lib/systemd/systemd" ] || { container_log "no root: run container_ensure_root"; return 1; }
  container_console=$(mktemp /tmp/pelicor-container.XXXXXX)
  # --keep-unit and --register=no: no machined and no transient unit on the host, which may
  # have no systemd at all; the container's init is nspawn's own child.
  # In a session of its own, so that a Ctrl-C reaches only this script, whose trap then
  # powers the container off in order.
  setsid systemd-nspawn --quiet -D "$CONTAINER_ROOT" --volatile=overlay \
    --boot --register=no --keep-unit --console=passive --machine=pelicor-test "$@" \
    >"$container_console" 2>&1 </dev/null &
  container_nspawn_pid=$!
  local deadline=$((SECONDS + 60)) state
  while [ -z "$CONTAINER_PID" ]; do
    CONTAINER_PID=$(container_find_init)
    if ! kill -0 "$container_nspawn_pid" 2>/dev/null; then
      container_log "systemd-nspawn ended during the boot:"
      cat "$container_console" >&2
      container_nspawn_pid=""
      CONTAINER_PID=""
      return 1
    fi
    [ -n "$CONTAINER_PID" ] || sleep 0.1
    [ "$SECONDS" -lt "$deadline" ] || { container_log "no init after 60 s"; container_stop; return 1; }
  done
  until state=$(container_exec systemctl is-system-running 2>/dev/null) || [ "$state" = degraded ]; do
    case "$state" in
      starting | initializing | "" | offline | unknown) ;;
      *) break ;;
    esac
    if [ "$SECONDS" -ge "$deadline" ]; then
      container_log "the system did not finish booting in 60 s (state: $state)"
      container_exec systemctl list-jobs >&2 || true
      container_stop
      return 1
    fi
    sleep 0.2
  done
  if [ "$state" != running ]; then
    container_log "booted with state $state:"
    container_exec systemctl --failed --no-legend >&2 || true
  fi
  [ "${CONTAINER_VERBOSE:-0}" != 1 ] || cat "$container_console" >&2
  return 0
}

# The container's PID 1 as the host sees it: the descendant of nspawn whose own PID in its
# namespace is 1.
container_find_init() {
  local pid nspid
  for pid in $(container_descendants "$container_nspawn_pid"); do
    nspid=$(awk '/^NSpid:/ { print $NF }' "/proc/$pid/status" 2>/dev/null) || continue
    if [ "$nspid" = 1 ]; then
      echo "$pid"
      return 0
    fi
  done
}

container_descendants() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    echo "$child"
    container_descendants "$child"
  done
}

# Runs a command inside the booted container, in all its namespaces, with a clean
# environment; its exit status is the command's. Standard input is passed through.
container_exec() {
  [ -n "$CONTAINER_PID" ] || { container_log "not booted"; return 1; }
  nsenter --target "$CONTAINER_PID" --all --root --wd -- \
    /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 HOME=/root SYSTEMD_COLORS=0 SYSTEMD_PAGER= "$@"
}

# Copies a host file into the running container (kept only until it stops); MODE defaults
# to the source's.
container_copy_in() {
  local source=$1 target=$2 mode=${3:-}
  [ -n "$mode" ] || mode=$(stat -c %a "$source")
  container_exec mkdir -p "$(dirname "$target")" &&
    container_exec sh -c 'cat >"$1" && chmod "$2" "$1"' sh "$target" "$mode" <"$source"
}

# The journal of one unit since the boot (the last LINES lines, 200 by default), on
# standard error.
container_journal() {
  local unit=$1 lines=${2:-200}
  {
    echo "---- journal of $unit ----"
    container_exec journalctl --no-pager -b -o short-precise -n "$lines" -u "$unit" || true
    echo "---- end of journal ----"
  } >&2
}

# Powers the container off (at most 20 s) and waits for nspawn to end; kills it if it does
# not. Safe to call when not booted.
container_stop() {
  local pid=$container_nspawn_pid
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    # nspawn turns SIGTERM into an orderly poweroff of the container.
    kill -TERM "$pid" 2>/dev/null || true
    local deadline=$((SECONDS + 20))
    while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
      container_log "the container did not stop in 20 s; killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  fi
  if [ -n "$container_console" ]; then
    [ "${CONTAINER_VERBOSE:-0}" != 1 ] || cat "$container_console" >&2
    rm -f "$container_console"
  fi
  container_nspawn_pid=""
  container_console=""
  CONTAINER_PID=""
}
