#!/usr/bin/env bash
# Prepares the Windows cross-build: Debian's MinGW-w64 (posix threads), Wine, msitools and wixl
# for the MSI, and Qt 5 Core for 64-bit Windows built from Debian's own Qt 5 source package.
# The Qt build is cached in $ZEM_WINDOWS_CACHE (default /var/cache/zem-windows) and reused
# when present; so are SQLite and libdeflate, built the same way by sqlite.sh and libdeflate.sh.
set -euo pipefail
cache=${ZEM_WINDOWS_CACHE:-/var/cache/zem-windows}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

need=()
for package in g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 dpkg-dev xz-utils googletest \
  cmake ninja-build make perl python3 binutils-mingw-w64-x86-64 libz-mingw-w64-dev libdeflate-dev msitools wixl; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || need+=("$package")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "windows: installing ${need[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
# Posix threads, as Qt's and the project's std::thread need.
for tool in gcc g++; do
  if [ -e /usr/bin/x86_64-w64-mingw32-$tool-posix ]; then
    $sudo update-alternatives --set x86_64-w64-mingw32-$tool /usr/bin/x86_64-w64-mingw32-$tool-posix >/dev/null
  fi
done

# The cache is kept per Qt source version, so a Debian Qt update builds it afresh.
version=$(dpkg-query -W -f='${source:Version}' libqt5core5a)
qt_prefix=$cache/qt5-core-mingw64-$version

# Trees prepared side by side build the cache once: the lock is held through SQLite as well.
$sudo mkdir -p "$cache"
exec 9>>"$cache/.lock"
flock 9

if [ -f "$qt_prefix/.complete" ]; then
  echo "windows: Qt 5 Core for MinGW from $qt_prefix"
  bash "$here/sqlite.sh"
  exec bash "$here/libdeflate.sh"
fi

# Debian's source package of the Qt that the Linux build uses.
bash "$here/deb-src.sh" qtbase-opensource-src "$version"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "windows: fetching qtbase-opensource-src $version"
(cd "$work" && apt-get source -qq --download-only "qtbase-opensource-src=$version" >/dev/null 2>&1 ||
               apt-get source -qq --download-only qtbase-opensource-src >/dev/null)
(cd "$work" && dpkg-source -x --skip-patches ./*.dsc src >/dev/null)

echo "windows: configuring Qt 5 Core for x86_64-w64-mingw32 (a few minutes)"
mkdir -p "$work/build"
cd "$work/build"
"$work/src/configure" -prefix "$qt_prefix" \
  -xplatform win32-g++ -device-option CROSS_COMPILE=x86_64-w64-mingw32- \
  -release -shared -opensource -confirm-license -nomake examples -nomake tests \
  -no-opengl -no-gui -no-widgets -no-dbus -no-icu -no-openssl -no-pch -no-sql-sqlite -no-zlib \
  -qt-pcre -qt-doubleconversion > "$work/configure.log" 2>&1 || { tail -40 "$work/configure.log"; exit 1; }
echo "windows: building Qt 5 Core"
make -j"$(nproc)" > "$work/build.log" 2>&1 || { tail -40 "$work/build.log"; exit 1; }
$sudo mkdir -p "$cache"
$sudo make install > "$work/install.log" 2>&1 || { tail -40 "$work/install.log"; exit 1; }
$sudo touch "$qt_prefix/.complete"
echo "windows: Qt 5 Core installed in $qt_prefix"
bash "$here/sqlite.sh"
bash "$here/libdeflate.sh"
