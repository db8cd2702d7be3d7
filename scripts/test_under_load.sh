#!/usr/bin/env bash
# Runs a variant's whole suite once while every core is also kept busy, as on
# a shared CI machine: a test that passes only on a quiet machine (one that
# assumes how fast or how often a thread is scheduled) fails here first.
#
#   scripts/test_under_load.sh [plain|asan|tsan] [ctest args...]   (plain by default)
#   LOAD=3 scripts/test_under_load.sh asan    # three busy loops per core
#
# Builds the variant first when needed (see scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
variant=${1:-plain}
shift || true
scripts/build.sh "$variant" >/dev/null
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
select=()
if [ "$variant" = tsan ]; then
  select=(-L threaded)  # the only tests its build makes
fi
cores=$(nproc)
hogs=()
trap 'kill "${hogs[@]}" 2>/dev/null || true' EXIT
for _ in $(seq 1 $(( cores * ${LOAD:-1} ))); do
  bash -c 'while :; do :; done' &
  hogs+=($!)
done
echo "=== test $variant under load: ${#hogs[@]} busy loops on $cores cores"
cd "build/$variant"
ctest --output-on-failure -j"$cores" --timeout 600 "${select[@]}" "$@"
