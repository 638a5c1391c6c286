#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the example host against it with CMake
# and with pkg-config, runs both with the installed reference collector registered, and
# checks what reached the collector.
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libZEM.so.1' | head -n 1)")

cmake -S "$source/examples/host" -B "$work/host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/host" >/dev/null
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/pc_host" "$source/examples/host/main.cpp" $(pkg-config --cflags --libs zem) \
  -Wl,-rpath,"$libdir"

export ZEM_REGISTRY_DIR=$work/registry XDG_DATA_HOME=$work/data ZEM_TRACE=off
"$prefix/bin/zemctl" register --user >/dev/null
for host in "$work/host/example_host" "$work/pc_host"; do
  export ZEM_COLLECTOR_OUTPUT=$work/$(basename "$host").jsonl
  "$host"
  methods=$(grep -o '"method":"[A-Za-z]*"' "$ZEM_COLLECTOR_OUTPUT" | tr '\n' ' ')
  expected='"method":"Initialize" "method":"Register" "method":"Log" "method":"Log" '
  if [ "$methods" != "$expected" ]; then
    echo "unexpected collector calls from $host: $methods" >&2
    exit 1
  fi
  grep -q '粘贴' "$ZEM_COLLECTOR_OUTPUT"
  grep -q 'Line 35kV' "$ZEM_COLLECTOR_OUTPUT"
done
echo "installed package: CMake and pkg-config hosts reached the collector"
