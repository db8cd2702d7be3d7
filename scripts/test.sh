#!/usr/bin/env bash
# Sets up the machine, checks the formatting and the direction of includes
# between the libraries, builds every variant and runs every test: the plain
# (optimised, g++) build, ASan+UBSan (clang++, which also checks the lock
# contracts), and ThreadSanitizer (g++).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
echo "=== format"
scripts/check_format.sh
echo "=== layering"
scripts/check_layering.py
jobs=$(nproc)
for variant in plain asan tsan; do
  echo "=== build $variant"
  scripts/build.sh "$variant"
done
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
for variant in asan tsan plain; do
  echo "=== test $variant"
  # ThreadSanitizer runs the tests labelled "threaded" (the only ones its
  # build makes); the other variants run everything.
  select=()
  if [ "$variant" = tsan ]; then
    select=(-L threaded)
  fi
  (cd "build/$variant" && ctest --output-on-failure -j"$jobs" --timeout 600 "${select[@]}")
done
