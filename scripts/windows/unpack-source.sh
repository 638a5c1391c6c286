#!/usr/bin/env bash
# Usage: unpack-source.sh PACKAGE VERSION DIR [TOOL_PACKAGE...]
# Debian's source package PACKAGE at VERSION, unpacked with its patches into DIR/src, for the
# libraries the Windows build makes with MinGW-w64 (sqlite.sh, libdeflate.sh). Installs what
# unpacking needs, and the TOOL_PACKAGEs the build needs, when missing.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
package=$1 version=$2 dir=$3
shift 3
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

need=()
for tool in dpkg-dev xz-utils "$@"; do
  dpkg-query -W -f='${Status}' "$tool" 2>/dev/null | grep -q 'install ok installed' || need+=("$tool")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "windows: installing ${need[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

echo "windows: fetching $package $version"
bash "$here/deb-src.sh" "$package" "$version"
(cd "$dir" && apt-get source -qq --download-only "$package=$version" >/dev/null)
# Debian's patches are part of the version, so they are applied.
(cd "$dir" && dpkg-source -x ./*.dsc src >/dev/null 2>&1)
