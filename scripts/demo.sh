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

# The estimator example, offscreen: scripted clicks and shortcuts in a Qt Widgets window; the
# action-log service reports what examples/estimator/UserActivityLogRule names, and ZEM
# completes and dispatches each action (its trace lines follow; Qt's offscreen notes are left out).
work=$root/build/estimator-run
echo
echo "== examples/estimator, offscreen, with the action-log service (trace lines follow)"
bash "$root/examples/estimator/run.sh" "$root/build" "$work" 2> >(grep -v 'This plugin does not support' >&2)
echo
echo "== what reached the reference collector ($work/collector.jsonl)"
cat "$work/collector.jsonl"
echo
echo "== the service's log file ($work/data/Varnel/OSKR5_ZEM/UserActivityLogRule.log)"
cat "$work/data/Varnel/OSKR5_ZEM/UserActivityLogRule.log"
