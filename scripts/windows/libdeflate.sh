#!/usr/bin/env bash
# libdeflate for 64-bit Windows, built with MinGW-w64 from Debian's own libdeflate source
# package, the version of the Linux build's libdeflate-dev: a static library with its header.
# Cached in $ZEM_WINDOWS_CACHE per source version and reused when present. Called by
# prepare.sh, under its lock.
set -euo pipefail
cache=${ZEM_WINDOWS_CACHE:-/var/cache/zem-windows}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

version=$(dpkg-query -W -f='${source:Version}' libdeflate-dev)
prefix=$cache/libdeflate-mingw64-$version
if [ -f "$prefix/.complete" ]; then
  echo "windows: libdeflate $version for MinGW from $prefix"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$(dirname "${BASH_SOURCE[0]}")/unpack-source.sh" libdeflate "$version" "$work"

echo "windows: building libdeflate $version for x86_64-w64-mingw32"
out=$work/out
mkdir -p "$out/include" "$out/lib" "$work/objects"
for source in "$work"/src/lib/*.c "$work"/src/lib/x86/*.c; do
  x86_64-w64-mingw32-gcc-posix -O2 -I"$work/src" -c "$source" \
    -o "$work/objects/$(basename "$(dirname "$source")")_$(basename "$source" .c).o"
done
x86_64-w64-mingw32-ar rcs "$out/lib/libdeflate.a" "$work"/objects/*.o
cp "$work/src/libdeflate.h" "$out/include/"
$sudo mkdir -p "$cache"
$sudo rm -rf "$prefix"
$sudo cp -r "$out" "$prefix"
$sudo touch "$prefix/.complete"
echo "windows: libdeflate $version installed in $prefix"
