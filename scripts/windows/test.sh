#!/usr/bin/env bash
# The Windows build and its tests: cross-built with MinGW-w64 against Qt 5 Core for Windows,
# run under Wine in a fresh prefix, over real COM, registry and debugger output.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bash "$root/scripts/windows/prepare.sh"
cache=${ZEM_WINDOWS_CACHE:-/var/cache/zem-windows}
qt_prefix=$cache/qt5-core-mingw64-$(dpkg-query -W -f='${source:Version}' libqt5core5a)
sqlite_prefix=$cache/sqlite3-mingw64-$(dpkg-query -W -f='${source:Version}' libsqlite3-dev)
deflate_prefix=$cache/libdeflate-mingw64-$(dpkg-query -W -f='${source:Version}' libdeflate-dev)
build=$root/build-win

# SQLite, libdeflate and zlib are linked in statically, so the forwarder needs no DLL of theirs.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_PREFIX_PATH="$qt_prefix" -DSQLite3_INCLUDE_DIR="$sqlite_prefix/include" \
  -DSQLite3_LIBRARY="$sqlite_prefix/lib/libsqlite3.a" -DZLIB_USE_STATIC_LIBS=ON \
  -DLIBDEFLATE_INCLUDE_DIR="$deflate_prefix/include" -DLIBDEFLATE_LIBRARY="$deflate_prefix/lib/libdeflate.a" \
  -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_BENCH=OFF -DZEM_WERROR=ON >/dev/null
cmake --build "$build"

export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
wineboot --init >/dev/null 2>&1
wineserver --wait

# The collectors register themselves as an installer would, with regsvr32; the forwarder
# loads with SQLite and zlib inside it.
for collector in ZEMCollector ZEMForwarder; do
  (cd "$build/bin" && wine regsvr32 /s $collector.dll)
  wine reg query 'HKEY_CLASSES_ROOT\ZEM.ZEMClient.2\CLSID' >/dev/null 2>&1 ||
    { echo "regsvr32 did not register $collector as ZEM.ZEMClient.2" >&2; exit 1; }
  (cd "$build/bin" && wine regsvr32 /u /s $collector.dll)
done

# One test at a time: the tests share the prefix's registry and user folders. CTest runs
# each under scripts/windows/wine-run.
status=0
(cd "$build" && ctest --output-on-failure -j 1 --timeout 300) || status=$?
wineserver --kill || true

# The MSI, built from the installed tree, and an administrator's use of it in a prefix of its own.
bash "$root/scripts/windows/deploy-test.sh" "$build" || status=$?
exit "$status"
