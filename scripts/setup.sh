#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the project.
set -euo pipefail

# libclang-rt-14-dev: clang's sanitizer runtimes, for the ASan+UBSan build.
packages=(build-essential cmake g++ googletest libgtest-dev
          libssl-dev openssl snacc libsnacc-dev passwd clang libclang-rt-14-dev clang-format python3)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
