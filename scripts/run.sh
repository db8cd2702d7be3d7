#!/usr/bin/env bash
# Sets up the machine, builds, lays out an install tree under out/ and starts the
# agent in the foreground with the example configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh plain quv_work_agent
root=$PWD/out/quv_work_agent
mkdir -p "$root/bin" "$root/etc" "$root/log" "$root/cache"
cp build/plain/work/agent/quv_work_agent "$root/bin/"
[ -f "$root/etc/config" ] || sed "s#@ROOT@#$root#g" etc/config.example > "$root/etc/config"
if [ ! -f "$root/etc/publickey.pem" ]; then
  # Stand-in for the work server's public key; replace it with the real one.
  openssl genrsa -out "$root/etc/server_private.pem" 2048 2>/dev/null
  openssl rsa -in "$root/etc/server_private.pem" -RSAPublicKey_out -out "$root/etc/publickey.pem" 2>/dev/null
fi
cd "$root/bin"
exec ./quv_work_agent ../etc/config foreground
