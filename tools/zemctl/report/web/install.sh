#!/usr/bin/env bash
# Puts the report page's chart library, at the version package-lock.json pins, in a build
# folder, once per lock: npm ci there, from the npm registry or npm's own cache.
set -euo pipefail
source_dir=$1
target=$2
mkdir -p "$target"
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$target/"
stamp=$(sha256sum "$source_dir/package-lock.json" | cut -d' ' -f1)
if [ -f "$target/node_modules/.zem-stamp" ] && [ "$(cat "$target/node_modules/.zem-stamp")" = "$stamp" ]; then
  exit 0
fi
(cd "$target" && npm ci --no-audit --no-fund --loglevel=error)
echo "$stamp" >"$target/node_modules/.zem-stamp"
