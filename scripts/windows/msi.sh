#!/usr/bin/env bash
# Usage: msi.sh [BUILD_DIR] [--version X.Y.Z] [--out FILE]
# Builds the MSI from the Windows tree (default build-win, already built): installs the tree
# into a staging folder beside it, runs wixl (msitools) over packaging/zem.wxs there and sets
# the component conditions that wixl cannot write. Prints the MSI's path as its last line.
# --version builds the same tree under another product version (the upgrade test's
# "previous" package); every build has its own product and package code.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$root/build-win
version=""
out=""
while [ $# -gt 0 ]; do
  case $1 in
    --version) version=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -*) echo "msi.sh: unknown option $1" >&2; exit 2 ;;
    *) build=$(cd "$1" && pwd); shift ;;
  esac
done
[ -f "$build/CMakeCache.txt" ] || { echo "msi.sh: $build is not a configured Windows tree" >&2; exit 2; }
if [ -z "$version" ]; then
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
fi
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "msi.sh: \"$version\" is not a version X.Y.Z" >&2; exit 2; }
for tool in wixl msibuild; do
  command -v $tool >/dev/null || { echo "msi.sh: $tool is missing (scripts/windows/prepare.sh installs it)" >&2; exit 2; }
done
wxs=$root/packaging/zem.wxs
out=${out:-$build/msi/ZEM-$version-x64.msi}
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")

stage=$build/msi/stage-$version
rm -rf "$stage"
cmake --install "$build" --prefix "$stage" >/dev/null
cp "$root/LICENSE" "$stage/LICENSE.txt"
cp -r "$root/packaging/policy" "$stage/policy"

# Everything the tree installs to run is in the package, and nothing the package names is missing.
missing=0
for file in "$stage"/bin/*; do
  name=bin/$(basename "$file")
  grep -q "Source=\"$name\"" "$wxs" || { echo "msi.sh: $name is installed but not in $wxs" >&2; missing=1; }
done
for name in $(sed -n 's/.*Source="\([^"]*\)".*/\1/p' "$wxs"); do
  [ -f "$stage/$name" ] || { echo "msi.sh: $wxs names $name, which the tree does not install" >&2; missing=1; }
done
[ "$missing" -eq 0 ] || exit 1

# wixl takes the source paths relative to the folder it runs in, and the platform as -a.
rm -f "$out"
(cd "$stage" && wixl -a x64 -D Version="$version" -o "$out" "$wxs")

# Component conditions: the machine's collector that COLLECTOR chooses, and each setting only
# when its property is given. Public properties that reach the elevated install are secure.
conditions=(
  "MachineCollectorForwarder|COLLECTOR<>\"reference\""
  "MachineCollectorReference|COLLECTOR=\"reference\""
  "SettingEndpoint|ENDPOINT"
  "SettingProtocol|PROTOCOL"
  "SettingConsent|CONSENT"
  "SettingPendingRecords|PENDINGRECORDS"
  "SettingProxy|PROXY"
  "SettingHeadersFile|HEADERSFILE"
)
for entry in "${conditions[@]}"; do
  component=${entry%%|*}
  condition=${entry#*|}
  grep -q "<Component Id=\"$component\"" "$wxs" || { echo "msi.sh: no component $component in $wxs" >&2; exit 1; }
  msibuild "$out" -q "UPDATE Component SET Condition = '$condition' WHERE Component = '$component'"
done
secure="WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;COLLECTOR;ENDPOINT;PROTOCOL;CONSENT;PENDINGRECORDS;PROXY;HEADERSFILE;PURGE"
msibuild "$out" -q "UPDATE Property SET Value = '$secure' WHERE Property = 'SecureCustomProperties'"
echo "$out"
