#!/usr/bin/env bash
# A plain configuration on a machine without GoogleTest and Google Benchmark, and ZEM as a
# subproject of another project: both configure, and neither builds the tests or benchmarks.
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

expect_off() {
  local cache=$1/CMakeCache.txt
  for option in ZEM_BUILD_TESTS ZEM_BUILD_BENCH; do
    if ! grep -qx "$option:BOOL=OFF" "$cache"; then
      echo "$1: $(grep "^$option:" "$cache" || echo "$option unset"), expected OFF" >&2
      exit 1
    fi
  done
}

cmake -S "$source" -B "$work/plain" -G Ninja \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
expect_off "$work/plain"

mkdir -p "$work/parent"
cat >"$work/parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(parent LANGUAGES CXX)
add_subdirectory("$source" zem)
CMAKE
cmake -S "$work/parent" -B "$work/parent/build" -G Ninja >/dev/null
expect_off "$work/parent/build"
echo "plain configuration: no tests or benchmarks unless asked"
