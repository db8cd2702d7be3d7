#!/usr/bin/env bash
# Sets up the machine, builds, installs the tree under out/quv_work_agent and
# starts the agent in the foreground with the example configuration. An agent
# an earlier run started from that tree is stopped first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh plain quv_work_agent quv_speed
root=$PWD/out/quv_work_agent
agent=$root/bin/quv_work_agent

# Stops the agent of this tree that the pid file names, if it runs (its binary
# cannot be replaced while it does).
stop_running_agent() {
  local pid_file pid
  pid_file=$(sed -n 's/^ *pid_file *= *//p' "$root/etc/config" 2>/dev/null | tail -n 1 | sed 's/[ \r]*$//' || true)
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
cmake --install build/plain --prefix "$root" >/dev/null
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
