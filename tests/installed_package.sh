#!/usr/bin/env bash
# A fresh clone of the source's commit, built as an adopter builds it (without tests or
# benchmarks) and installed into a temporary prefix; then what is there: the host headers,
# the library, zemctl, the reference collector and the action-log service in public, the
# stand-ins only in the private folder. Then builds the example host against it with CMake
# and with pkg-config, with no run path of the test's own, runs both with the installed
# reference collector registered, from a working folder with junk libraries in it, and
# checks what reached the collector.
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

commit=$(git -C "$source" rev-parse HEAD)
[ -z "$(git -C "$source" status --porcelain --untracked-files=no)" ] ||
  echo "note: changes not yet committed are not in the clone of $commit"
git clone --quiet --no-checkout "$source" "$work/clone"
git -C "$work/clone" checkout --quiet --detach "$commit"
cmake -S "$work/clone" -B "$work/build" -G Ninja -DZEM_BUILD_TESTS=OFF -DZEM_BUILD_BENCH=OFF >/dev/null
cmake --build "$work/build" --parallel 8 >/dev/null
cmake --install "$work/build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libZEM.so.1' | head -n 1)")
lib=${libdir#"$prefix"/}

installed=$(cd "$prefix" && find . \( -type f -o -type l \) | sed "s|^\./||; s|^$lib/|LIB/|; s|Targets-[a-z]*\.cmake|Targets-CONFIG.cmake|" | LC_ALL=C sort)
# The consent prompt is in the package where Qt Widgets and Qt's translation tools were found.
consent=
if grep -q '^Qt5Widgets_DIR:PATH=/' "$work/build/CMakeCache.txt" &&
  grep -q '^Qt5LinguistTools_DIR:PATH=/' "$work/build/CMakeCache.txt"; then
  consent=$'include/ZEM/ZEMConsentPrompt.h\nLIB/cmake/ZEM/ZEMConsentTargets.cmake\nLIB/cmake/ZEM/ZEMConsentTargets-CONFIG.cmake\nLIB/libZEMConsent.so'
fi
expected=$(sed '/^$/d' <<FILES | LC_ALL=C sort
$consent
bin/zemctl
include/ZEM/IZEM.h
include/ZEM/ZEMRecordKeys.h
include/ZEM/ZEMVersion.h
LIB/cmake/ZEM/ZEMConfig.cmake
LIB/cmake/ZEM/ZEMConfigVersion.cmake
LIB/cmake/ZEM/ZEMTargets.cmake
LIB/cmake/ZEM/ZEMTargets-CONFIG.cmake
LIB/libZEM.so
LIB/libZEM.so.1
LIB/libZEM.so.1.0.0
LIB/libKPWUserActionLog.so
LIB/libZEMCollector.so
LIB/libZEMForwarder.so
LIB/pkgconfig/zem.pc
LIB/zem/libVRNCommon.so.1
LIB/zem/libVRNCommon.so.1.0.0
LIB/zem/libzemwinapi.so.1
LIB/zem/libzemwinapi.so.1.0.0
FILES
)
if [ "$installed" != "$expected" ]; then
  echo "installed files differ from the package's:" >&2
  diff <(echo "$expected") <(echo "$installed") >&2 || true
  exit 1
fi
# Only the library and the tool are CMake targets of the package.
targets=$(grep -ho 'add_library(ZEM::[A-Za-z]*\|add_executable(ZEM::[A-Za-z]*' "$libdir"/cmake/ZEM/ZEMTargets.cmake |
  sed 's/.*(//' | LC_ALL=C sort | tr '\n' ' ')
if [ "$targets" != "ZEM::ZEM ZEM::zemctl " ]; then
  echo "unexpected CMake targets: $targets" >&2
  exit 1
fi

cmake -S "$work/clone/examples/host" -B "$work/host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/host" >/dev/null
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/pc_host" "$work/clone/examples/host/main.cpp" $(pkg-config --cflags --libs zem)

# No run path, of the package or of its hosts, reaches into the working folder; and the
# tools and hosts run from a folder where junk stands under the names of what they load.
bash "$work/clone/tests/run_paths.sh" "$prefix" "$work/host/example_host" "$work/pc_host" >/dev/null
planted=$work/planted
mkdir "$planted"
for name in libQt5Core.so.5 libZEM.so.1 libzemwinapi.so.1 libVRNCommon.so.1 libZEMCollector.so libKPWUserActionLog.so; do
  echo "not a library" >"$planted/$name"
done
cd "$planted"

export ZEM_REGISTRY_DIR=$work/registry XDG_DATA_HOME=$work/data ZEM_TRACE=off
unset LD_LIBRARY_PATH
"$prefix/bin/zemctl" --help >/dev/null
"$prefix/bin/zemctl" register --user >/dev/null
"$prefix/bin/zemctl" status >/dev/null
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
echo "installed package from a fresh clone of $commit: CMake and pkg-config hosts reached the collector"
