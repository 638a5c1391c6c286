#!/usr/bin/env bash
# The whole test suite: the format check, a plain build, then AddressSanitizer with UndefinedBehaviorSanitizer,
# then ThreadSanitizer, then the Windows build under Wine. Each tree is set up first when it
# is missing.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/setup.sh"
jobs=$(nproc)

run_suite() {
  local dir=$1
  shift
  echo "== $(basename "$dir")"
  zem_build "$dir" "$@"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# GCC 12's leak checker misreads glibc 2.36's dynamic TLS when it tracks __tls_get_addr and
# can crash at exit in a process that loaded many libraries; it scans TLS without that.
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp:intercept_tls_get_addr=0
export TSAN_OPTIONS=halt_on_error=1

# The tree's habits, in a second: its formatting, Windows names only where the binary
# contract needs them, and includes that run down the layers only.
echo "== tree"
zem_install_packages git clang-format-14 python3
bash "$root/scripts/check-format.sh"
bash "$root/scripts/check-windows-names.sh"
python3 "$root/scripts/check-includes.py"

run_suite "$root/build"
run_suite "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DZEM_BUILD_BENCH=OFF -DZEM_SANITIZE=address,undefined
run_suite "$root/build-tsan" -DCMAKE_BUILD_TYPE=Debug -DZEM_BUILD_BENCH=OFF -DZEM_SANITIZE=thread

# The fuzz targets as libFuzzer binaries (clang), each fuzzed briefly from its corpus; the
# corpus itself is replayed by every tree above. ZEM_FUZZ_SECONDS sets the time per target.
echo "== build-fuzz"
bash "$root/scripts/fuzz.sh" "${ZEM_FUZZ_SECONDS:-20}"

# The Windows build, its tests under Wine over real COM (skip with ZEM_SKIP_WINDOWS=1).
if [ "${ZEM_SKIP_WINDOWS:-0}" != 1 ]; then
  echo "== build-win"
  bash "$root/scripts/windows/test.sh"
fi
