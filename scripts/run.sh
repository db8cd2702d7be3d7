#!/usr/bin/env bash
# Sets up the machine, builds, installs the tree under out/quv_work_agent and
# starts the agent in the foreground with the example configuration. An agent
# an earlier run started from that tree is stopped first
# (scripts/install_and_run.sh). A checkout reached through a symbolic link
# is used by its physical path, so that the build directory's cache names
# the same paths however the checkout is reached.
set -euo pipefail
cd -P "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh plain quv_work_agent quv_speed
exec scripts/install_and_run.sh build/plain "$PWD/out/quv_work_agent"
