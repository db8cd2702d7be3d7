#!/bin/sh
# Restarts quv_work_agent from its install tree (this script lies in
# tools/op/ of it): stops the agent named by the pid file of etc/config when
# it still runs, then starts it again as a daemon from bin/.
#
# The agent runs it (restart_shell) when its work server has stayed silent;
# by then that agent has given up its pid-file lock and ends once this script
# returns, so it is not stopped here. An operator may run it by hand too.
#
# Exit status: that of the new agent's start (0 when it runs, see README),
# or 1 when the running agent does not stop within 30 seconds.
root=$(cd "$(dirname "$0")/../.." && pwd) || exit 1
config="$root/etc/config"

# The last pid_file line of the configuration, as the agent reads it.
pid_file=$(sed -n 's/^ *pid_file *= *//p' "$config" 2>/dev/null | tail -n 1 | sed 's/[ \r]*$//')
case "$pid_file" in
  "") pid_file="$root/log/quv_work_agent.pid" ;;
  /*) ;;
  *) pid_file="$root/bin/$pid_file" ;;  # relative to the agent's working directory
esac

# Whether process $1 holds the write lock on the pid file: only the running
# instance does.
holds_pid_lock() {
  inode=$(stat -c %i "$pid_file" 2>/dev/null) || return 1
  grep -Eq "^[0-9]+: POSIX +ADVISORY +WRITE +$1 +[0-9a-f]+:[0-9a-f]+:$inode " /proc/locks
}

pid=$(cat "$pid_file" 2>/dev/null)
if [ -n "$pid" ] && holds_pid_lock "$pid"; then
  kill -INT "$pid"
  waited=0
  while holds_pid_lock "$pid"; do
    if [ "$waited" -ge 300 ]; then
      echo "restart.sh: the agent (pid $pid) did not stop within 30 s" >&2
      exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
fi

cd "$root/bin" || exit 1
exec ./quv_work_agent ../etc/config
