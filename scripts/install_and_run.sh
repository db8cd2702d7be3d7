#!/usr/bin/env bash
# Installs a build into an install tree and starts the agent of that tree in
# the foreground (Ctrl-C stops it):
#
#   scripts/install_and_run.sh <build dir> <install root>
#
# An agent that the tree's pid file names is stopped first, since its binary
# cannot be replaced while it runs. What "cmake --install" does not lay out
# is added when missing: etc/config (a copy of etc/config.example) and
# etc/publickey.pem (a stand-in for the work server's key). scripts/run.sh
# runs this after its build.
set -euo pipefail
usage="usage: install_and_run.sh <build dir> <install root>"
build=${1:?$usage}
root=${2:?$usage}
mkdir -p "$root"
root=$(cd "$root" && pwd)
agent=$root/bin/quv_work_agent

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

# Stops the agent of this tree that the pid file names, if it runs.
stop_running_agent() {
  local pid_file pid
  pid_file=$(configured_pid_file)
  pid=$(cat "${pid_file:-/nonexistent}" 2>/dev/null || true)
  [ -n "$pid" ] || return 0
  case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in
    "$agent" | "$agent (deleted)") ;;
    *) return 0 ;;
  esac
  echo "stopping the agent started before (pid $pid)"
  kill -INT "$pid"
  for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "the agent (pid $pid) did not stop within 30 s" >&2
  exit 1
}

stop_running_agent
cmake --install "$build" --prefix "$root" >/dev/null
[ -f "$root/etc/config" ] || cp "$root/etc/config.example" "$root/etc/config"
if [ ! -f "$root/etc/publickey.pem" ]; then
  # Stand-in for the work server's public key; replace it with the real one.
  openssl genrsa -out "$root/etc/server_private.pem" 2048 2>/dev/null
  openssl rsa -in "$root/etc/server_private.pem" -RSAPublicKey_out -out "$root/etc/publickey.pem" 2>/dev/null
fi
echo "configuration: $root/etc/config"
echo "log: $root/log/quv_work_agent.log (Ctrl-C stops the agent)"
cd "$root/bin"
exec ./quv_work_agent ../etc/config foreground
