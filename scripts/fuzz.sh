#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz) and fuzzes each for a short time,
# starting from its corpus in fuzz/corpus. New inputs go to a scratch folder, not the tree;
# a failing input is kept in build-fuzz/artifacts/ (add it to the target's corpus once fixed).
# Usage: scripts/fuzz.sh [SECONDS [TARGET...]]   (default 20 seconds, every
# target at once; 0 builds only)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/setup.sh"
seconds=${1:-20}
[ $# -gt 0 ] && shift
build=$root/build-fuzz

zem_install_packages clang-14 libclang-rt-14-dev
CC=clang-14 CXX=clang++-14 zem_build_target "$build" zem_fuzzers -DZEM_FUZZ=ON -DZEM_WERROR=OFF \
  -DZEM_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo

[ "$seconds" = 0 ] && exit 0   # build only

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$root/fuzz/lsan.supp
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for binary in "$build"/bin/fuzz_*; do targets+=("${binary##*/fuzz_}"); done
fi
mkdir -p "$build/artifacts"
# The targets run side by side, one process each.
declare -A pids scratches
for target in "${targets[@]}"; do
  scratches[$target]=$(mktemp -d)
  # Targets that parse JSON unwind fully at each allocation, and keep stacks deep enough to
  # pass Qt's recursion over nested input, so that fuzz/lsan.supp can tell Qt's own leak
  # from ours (at a tenth of the speed).
  case $target in
    context | runline | logactionjson | writer) unwind=fast_unwind_on_malloc=0:malloc_context_size=255 ;;
    *) unwind=fast_unwind_on_malloc=1 ;;
  esac
  ASAN_OPTIONS=$unwind "$build/bin/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-" "${scratches[$target]}" "$root/fuzz/corpus/$target" \
    >"$build/fuzz_$target.log" 2>&1 &
  pids[$target]=$!
done
status=0
for target in "${targets[@]}"; do
  if wait "${pids[$target]}"; then
    echo "fuzz_$target: $(grep -E '^#[0-9]+.*DONE' "$build/fuzz_$target.log" | tail -n 1)"
  else
    status=1
    echo "fuzz_$target FAILED (build-fuzz/fuzz_$target.log):" >&2
    tail -n 40 "$build/fuzz_$target.log" >&2
  fi
  rm -rf "${scratches[$target]}"
done
exit "$status"
