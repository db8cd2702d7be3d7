#!/usr/bin/env bash
# Configures and builds one variant: build.sh [plain|asan|tsan|clang] [target...]  -> build/<variant>
# "plain" is the optimised build a packager makes (Release: -O3, no
# assertions), so that what only optimisation shows is seen here first.
# "clang" builds with clang++ for the checks only clang makes (the lock
# contracts of -Wthread-safety): unoptimised, not for running.
# Warnings are errors in every variant (QUV_WARNINGS_AS_ERRORS).
set -euo pipefail
cd "$(dirname "$0")/.."
variant=${1:-plain}
shift || true
sanitize=""
flags=()
case "$variant" in
  plain) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan)  sanitize="address" ;;
  tsan)  sanitize="thread" ;;
  clang) flags=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug
                -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0) ;;
  *) echo "unknown variant: $variant" >&2; exit 2 ;;
esac
if [ -n "$sanitize" ]; then
  # Sanitizer builds keep assertions and line tables but little optimisation:
  # they exist to find faults, and compile far faster this way.
  flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1")
fi
cmake -S . -B "build/$variant" -DQUV_SANITIZE="$sanitize" -DQUV_WARNINGS_AS_ERRORS=ON "${flags[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "build/$variant" -j"$(nproc)" "${targets[@]}"
