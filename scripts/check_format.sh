#!/usr/bin/env bash
# Fails when a C++ file of the project differs from what .clang-format makes
# of it. Every tracked .h and .cpp is the project's own: generated code is
# written into the build tree, third-party headers come from the system.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.h' '*.cpp' | xargs -0 clang-format --dry-run -Werror
echo "format check: every file as .clang-format has it"
