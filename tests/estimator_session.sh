#!/usr/bin/env bash
# The main job's estimator session: the actions its rule file names reach the collector as
# completed records, in order, each with how it was triggered.
# Usage: estimator_session.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ZEM_TRACE=off bash "$source/examples/estimator/run.sh" "$build" "$work/run" 2>/dev/null
output=$work/run/collector.jsonl
codes=$(grep '"method":"Log"' "$output" | grep -o '\\"fncode\\": [0-9]*' | grep -o '[0-9]*$' | tr '\n' ' ')
expected="1001 1164 1022 1013 1010 1106 1097 1165 1165 1110 1138 "
[ "$codes" = "$expected" ] || { echo "codes: $codes, expected: $expected"; exit 1; }
via=$(grep -o '\\"via\\": \\"[a-z]*' "$output" | grep -o '[a-z]*$' | tr '\n' ' ')
expected="shortcut menu shortcut shortcut toolbar toolbar shortcut menu "
[ "$via" = "$expected" ] || { echo "triggers: $via, expected: $expected"; exit 1; }
# Completed by the client: the module code and the host's context in every record.
[ "$(grep -c '\\"pcode\\": \\"estimator\\"' "$output")" -eq 11 ] || { echo "records not completed"; exit 1; }
[ "$(grep -c '\\"prjname\\": \\"Line 35kV Riverside\\"' "$output")" -eq 11 ] || { echo "no project name"; exit 1; }
[ "$(grep -c '"kind":"action"' "$work/run/data/Varnel/OSKR5_ZEM/UserActivityLogRule.log")" -eq 11 ] || {
  echo "log file lines missing"
  exit 1
}
echo "estimator session: $codes"
