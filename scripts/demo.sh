#!/usr/bin/env bash
# The main job: sets everything up when missing, then a short host run with zemctl over the
# sample actions. The library's trace lines go to standard error; the reference collector's
# lines are shown at the end.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/setup.sh"
zem_build "$root/build"

output=$root/build/sample-run.jsonl
rm -f "$output"
echo "== zemctl run over examples/sample-actions.txt (trace lines follow)"
"$root/build/bin/zemctl" run --collector "$output" --module "计价" \
  --context "$root/examples/sample-context.json" --input "$root/examples/sample-actions.txt"
echo
echo "== what reached the reference collector ($output)"
cat "$output"
