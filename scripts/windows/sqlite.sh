#!/usr/bin/env bash
# SQLite for 64-bit Windows, built with MinGW-w64 from Debian's own sqlite3 source package, the
# version of the Linux build's libsqlite3-dev: the amalgamation as a static library with its
# header. Cached in $ZEM_WINDOWS_CACHE per source version and reused when present. Called by
# prepare.sh.
set -euo pipefail
cache=${ZEM_WINDOWS_CACHE:-/var/cache/zem-windows}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

version=$(dpkg-query -W -f='${source:Version}' libsqlite3-dev)
prefix=$cache/sqlite3-mingw64-$version
if [ -f "$prefix/.complete" ]; then
  echo "windows: SQLite $version for MinGW from $prefix"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The amalgamation is generated on this machine by the source's own Tcl tools.
bash "$(dirname "${BASH_SOURCE[0]}")/unpack-source.sh" sqlite3 "$version" "$work" tcl8.6 gcc make

echo "windows: building SQLite $version for x86_64-w64-mingw32"
mkdir -p "$work/amalgamation"
(cd "$work/amalgamation" && "$work/src/configure" --disable-tcl >"$work/configure.log" 2>&1 &&
  make sqlite3.c >"$work/make.log" 2>&1) || { tail -40 "$work/configure.log" "$work/make.log" 2>/dev/null; exit 1; }

# Debian's own compile options where they matter to a store, without loadable extensions: no
# SQL text can make the process load a library.
out=$work/out
mkdir -p "$out/include" "$out/lib"
x86_64-w64-mingw32-gcc-posix -O2 -fno-strict-aliasing \
  -DSQLITE_THREADSAFE=1 -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS3 \
  -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_RTREE=1 -DSQLITE_ENABLE_JSON1 -DSQLITE_ENABLE_DBSTAT_VTAB \
  -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25 \
  -DSQLITE_OMIT_LOAD_EXTENSION \
  -c "$work/amalgamation/sqlite3.c" -o "$work/sqlite3.o"
x86_64-w64-mingw32-ar rcs "$out/lib/libsqlite3.a" "$work/sqlite3.o"
cp "$work/amalgamation/sqlite3.h" "$work/amalgamation/sqlite3ext.h" "$out/include/"
$sudo mkdir -p "$cache"
$sudo rm -rf "$prefix"
$sudo cp -r "$out" "$prefix"
$sudo touch "$prefix/.complete"
echo "windows: SQLite $version installed in $prefix"
