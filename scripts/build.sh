#!/usr/bin/env bash
# Configures and builds one variant: build.sh [plain|asan|tsan] [target...]  -> build/<variant>
# "plain" is the optimised build a packager makes (g++, Release: -O3, no
# assertions), so that what only optimisation shows is seen here first.
# "asan" (ASan + UBSan) is built with clang++: every program and test is
# compiled and run by a second compiler there, and clang checks the lock
# contracts (-Wthread-safety). "tsan" (ThreadSanitizer) is built with g++.
# Warnings are errors in every variant (QUV_WARNINGS_AS_ERRORS).
set -euo pipefail
cd "$(dirname "$0")/.."
variant=${1:-plain}
shift || true
gcc=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++)
clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
# Sanitizer builds keep assertions and line tables but little optimisation:
# they exist to find faults, and compile far faster this way.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1")
case "$variant" in
  plain) flags=("${gcc[@]}" -DQUV_SANITIZE= -DCMAKE_BUILD_TYPE=Release) ;;
  asan)  flags=("${clang[@]}" -DQUV_SANITIZE=address "${sanitizer_flags[@]}") ;;
  tsan)  flags=("${gcc[@]}" -DQUV_SANITIZE=thread "${sanitizer_flags[@]}") ;;
  *) echo "unknown variant: $variant" >&2; exit 2 ;;
esac
cmake -S . -B "build/$variant" -DQUV_WARNINGS_AS_ERRORS=ON "${flags[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "build/$variant" -j"$(nproc)" "${targets[@]}"
