#!/usr/bin/env bash
# Puts the test receiver, the SDK sender and their locked npm dependencies in a build folder,
# once per lock.
set -euo pipefail
source_dir=$1
target=$2
mkdir -p "$target"
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$source_dir/receiver.js" "$source_dir/sdk_sender.js" "$target/"
# A certificate no one trusts, for the check that https certificates are verified.
if [ ! -f "$target/tls-cert.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$target/tls-key.pem" -out "$target/tls-cert.pem" 2>/dev/null
fi
stamp=$(sha256sum "$source_dir/package-lock.json" | cut -d' ' -f1)
if [ -f "$target/node_modules/.zem-stamp" ] && [ "$(cat "$target/node_modules/.zem-stamp")" = "$stamp" ]; then
  exit 0
fi
(cd "$target" && npm ci --no-audit --no-fund --loglevel=error)
echo "$stamp" >"$target/node_modules/.zem-stamp"
