#!/usr/bin/env bash
# Installs a build into an install tree and starts the agent of that tree in
# the foreground (Ctrl-C stops it):
#
#   scripts/install_and_run.sh <build dir> <install root>
#
# An agent of this tree that holds the pid file of etc/config is stopped
# first, since its binary cannot be replaced while it runs; it is found by
# its lock on that file, which no symbolic link in the paths hides. When the
# new agent could not take the pid file over (another program holds it, or
# the old agent does not stop), the script says why and ends with status 1.
# What "cmake --install" does not lay out is added when missing: etc/config
# (a copy of etc/config.example) and etc/publickey.pem (a stand-in for the
# work server's key). scripts/run.sh runs this after its build.
set -euo pipefail
usage="usage: install_and_run.sh <build dir> <install root>"
build=${1:?$usage}
root=${2:?$usage}
mkdir -p "$root"
root=$(cd "$root" && pwd)

fail() {
  echo "install_and_run.sh: $*" >&2
  exit 1
}

# The pid file of etc/config as the agent opens it: its last pid_file line,
# a relative path taken from the agent's working directory, bin/.
configured_pid_file() {
  local pid_file
  pid_file=$(sed -n 's/^ *pid_file *= *//p' "$root/etc/config" 2>/dev/null | tail -n 1 | sed 's/[ \r]*$//' || true)
  case "$pid_file" in
    "" | /*) echo "$pid_file" ;;
    *) echo "$root/bin/$pid_file" ;;
  esac
}

# The pid of the process that holds the write lock on the pid file $1 (only
# a running agent does), empty when none does: a lock of /proc/locks on the
# file's inode number, held by a process that keeps the file itself open
# (the same number on another file system is another file). A process whose
# descriptors cannot be seen is taken at its lock's word.
pid_lock_holder() {
  local inode pid fd
  inode=$(stat -L -c %i "$1" 2>/dev/null) || return 0
  for pid in $(awk -v inode="$inode" '$2 == "POSIX" && $4 == "WRITE" && $6 ~ ":" inode "$" { print $5 }' /proc/locks); do
    [ -r "/proc/$pid/fd" ] || { echo "$pid"; return 0; }
    for fd in "/proc/$pid/fd/"*; do
      if [ "$fd" -ef "$1" ]; then
        echo "$pid"
        return 0
      fi
    done
  done
}

# Whether process $1 runs this tree's agent binary (also one replaced since
# it started), compared by physical paths.
runs_this_trees_agent() {
  local bin exe
  bin=$(cd "$root/bin" 2>/dev/null && pwd -P)/quv_work_agent || return 1
  exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
  [ "$exe" = "$bin" ] || [ "$exe" = "$bin (deleted)" ]
}

# Stops the agent of this tree that holds the pid file, if one does; refuses
# to go on when another program holds it.
stop_running_agent() {
  local pid_file pid
  pid_file=$(configured_pid_file)
  [ -n "$pid_file" ] || return 0
  pid=$(pid_lock_holder "$pid_file")
  [ -n "$pid" ] || return 0
  runs_this_trees_agent "$pid" ||
    fail "$pid_file is held by pid $pid ($(readlink "/proc/$pid/exe" 2>/dev/null || echo "another user's program")), not by this tree's agent; nothing installed"
  echo "stopping the agent started before (pid $pid)"
  kill -INT "$pid" 2>/dev/null || true
  for _ in $(seq 300); do
    [ "$(pid_lock_holder "$pid_file")" = "$pid" ] || return 0
    sleep 0.1
  done
  fail "the agent (pid $pid) did not stop within 30 s; nothing installed"
}

# Fails unless the pid file is free for the agent about to start: otherwise
# it would only log that another instance runs and end with status 0.
expect_pid_file_free() {
  local pid_file pid
  pid_file=$(configured_pid_file)
  [ -n "$pid_file" ] || return 0
  pid=$(pid_lock_holder "$pid_file")
  [ -z "$pid" ] || fail "$pid_file is held by pid $pid; the new agent could not take it over"
}

stop_running_agent
cmake --install "$build" --prefix "$root" >/dev/null
[ -f "$root/etc/config" ] || cp "$root/etc/config.example" "$root/etc/config"
if [ ! -f "$root/etc/publickey.pem" ]; then
  # Stand-in for the work server's public key; replace it with the real one.
  openssl genrsa -out "$root/etc/server_private.pem" 2048 2>/dev/null
  openssl rsa -in "$root/etc/server_private.pem" -RSAPublicKey_out -out "$root/etc/publickey.pem" 2>/dev/null
fi
expect_pid_file_free
echo "configuration: $root/etc/config"
echo "log: $root/log/quv_work_agent.log (Ctrl-C stops the agent)"
cd "$root/bin"
exec ./quv_work_agent ../etc/config foreground
