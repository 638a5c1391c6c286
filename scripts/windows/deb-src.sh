#!/usr/bin/env bash
# Usage: deb-src.sh PACKAGE VERSION
# Makes the source package available to apt-get source. When apt has no source entry for it,
# adds deb-src entries for the machine's own archives: the same URIs, suites, components and
# keyrings as its deb entries (so a mirror or proxy stays in use), in one file apt reads.
# apt checks the download against the archives' signed indexes.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

available() { apt-cache showsrc "$1" 2>/dev/null | grep -x "Version: $2" >/dev/null; }

available "$1" "$2" && exit 0
eval "$(apt-config shell source_list Dir::Etc::sourcelist/f source_parts Dir::Etc::sourceparts/d)"
sources=${source_parts%/}/zem-deb-src.sources
entries=$(python3 "$here/deb-src-entries.py" "$source_list" "$source_parts" "$sources")
if [ -n "$entries" ]; then
  echo "windows: adding deb-src entries for the machine's archives in $sources"
  printf '%s\n' "$entries" | $sudo tee "$sources" >/dev/null
fi
$sudo apt-get update -qq
available "$1" "$2" || echo "windows: apt has no source package $1 $2" >&2
