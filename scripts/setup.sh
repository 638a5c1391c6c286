#!/usr/bin/env bash
# Installs what the build needs (Debian packages, only those missing), then configures and
# builds one tree. Usage: scripts/setup.sh [BUILD_DIR [CMAKE_ARGS...]]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

zem_install_packages() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "setup: installing ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

zem_build() {
  local dir=$1
  shift
  zem_build_target "$dir" all "$@"
}

# Configures DIR and builds one TARGET of it.
zem_build_target() {
  local dir=$1 target=$2
  shift 2
  zem_install_packages cmake ninja-build g++ binutils pkg-config qtbase5-dev libgtest-dev libgmock-dev libbenchmark-dev x11proto-core-dev python3 clang-format-14 \
    libsqlite3-dev sqlite3 libcurl4-openssl-dev zlib1g-dev libdeflate-dev libzstd-dev openssl chromium \
    qttools5-dev-tools qttools5-dev fonts-noto-cjk
  # Node.js and npm run the forwarder tests' receiver; a Node.js that ships its own npm will do.
  command -v npm >/dev/null 2>&1 || zem_install_packages nodejs npm
  cmake -S "$root" -B "$dir" -G Ninja -DZEM_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" --target "$target"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  dir=${1:-$root/build}
  [ $# -gt 0 ] && shift
  zem_build "$dir" "$@"
fi
