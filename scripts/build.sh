#!/usr/bin/env bash
# Configures and builds one variant: build.sh [plain|asan|tsan]  -> build/<variant>
set -euo pipefail
cd "$(dirname "$0")/.."
variant=${1:-plain}
case "$variant" in
  plain) sanitize="" ;;
  asan)  sanitize="address" ;;
  tsan)  sanitize="thread" ;;
  *) echo "unknown variant: $variant" >&2; exit 2 ;;
esac
cmake -S . -B "build/$variant" -DQUV_SANITIZE="$sanitize" >/dev/null
cmake --build "build/$variant" -j"$(nproc)"
