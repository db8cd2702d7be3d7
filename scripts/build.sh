#!/usr/bin/env bash
# Configures and builds one variant: build.sh [plain|asan|tsan] [target...]  -> build/<variant>
set -euo pipefail
cd "$(dirname "$0")/.."
variant=${1:-plain}
shift || true
case "$variant" in
  plain) sanitize="" ;;
  asan)  sanitize="address" ;;
  tsan)  sanitize="thread" ;;
  *) echo "unknown variant: $variant" >&2; exit 2 ;;
esac
flags=()
if [ -n "$sanitize" ]; then
  # Sanitizer builds keep assertions and line tables but little optimisation:
  # they exist to find faults, and compile far faster this way.
  flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1")
fi
cmake -S . -B "build/$variant" -DQUV_SANITIZE="$sanitize" "${flags[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "build/$variant" -j"$(nproc)" "${targets[@]}"
