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

# The same run through the forwarding collector, to a local OTLP receiver (the tests' own,
# which checks each request against OpenTelemetry's protocol definitions), in a private
# registry and store.
echo
echo "== the same actions through the forwarding collector to a local OTLP receiver"
bash "$root/tests/forwarder/receiver/install.sh" "$root/tests/forwarder/receiver" "$root/build/forwarder-receiver"
report=$root/build/demo-report
rm -rf "$report"
mkdir -p "$report"
demo=$(mktemp -d)
trap 'kill "$receiver" 2>/dev/null || true; rm -rf "$demo"' EXIT
mkfifo "$demo/commands"
node "$root/build/forwarder-receiver/receiver.js" --save="$report/delivered.jsonl" <"$demo/commands" >"$demo/received.jsonl" &
receiver=$!
exec 3>"$demo/commands"
until [ -s "$demo/received.jsonl" ]; do sleep 0.1; done
port=$(head -1 "$demo/received.jsonl" | sed 's/.*"port":\([0-9]*\).*/\1/')
export ZEM_REGISTRY_DIR=$demo/registry ZEM_FORWARDER_DATA=$demo/store
export OTEL_EXPORTER_OTLP_ENDPOINT=http://127.0.0.1:$port OTEL_EXPORTER_OTLP_HEADERS="authorization=Bearer%20demo-token"
zemctl=$root/build/bin/zemctl
"$zemctl" register --forwarder --machine
"$zemctl" forwarder consent grant
"$zemctl" run --registered --module "计价" --context "$root/examples/sample-context.json" \
  --input "$root/examples/sample-actions.txt" 2>/dev/null
"$zemctl" forwarder status
"$zemctl" forwarder flush
exec 3>&-
wait "$receiver" || true
echo
echo "== what reached the receiver"
python3 - "$demo/received.jsonl" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    event = json.loads(line)
    if event.get("event") != "request":
        continue
    print(f"POST {event['path']} ({event['contentType']}, {event['encoding'] or 'plain'}, {event['bytes']} bytes), "
          f"valid OTLP: {event['valid']}, resource: {event['resources'][0] if event.get('resources') else '-'}")
    for record in event.get("records", []):
        body = (record["body"] or "").replace("\n", " ")
        print(f"  {record['method']:<8} {record['eventName'] or '-':<12} seq {record['seq']:<3} {record['id']}  {body[:60]}")
PY
unset ZEM_REGISTRY_DIR ZEM_FORWARDER_DATA OTEL_EXPORTER_OTLP_ENDPOINT OTEL_EXPORTER_OTLP_HEADERS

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

# zemctl report over what the forwarder delivered (the receiver kept each request as a
# Collector's file exporter does) and what the estimator's session reached the reference
# collector with. Records without a catalogue code (the sample's JSON and raw records) are
# reported by file and line, and the import goes on.
echo
echo "== zemctl report over the delivered records and the estimator's session"
"$zemctl" report import --db "$report/report.db" "$report/delivered.jsonl" "$work/collector.jsonl" ||
  echo "(the lines above name the records that are not catalogue actions)"
"$zemctl" report summary --db "$report/report.db"
"$zemctl" report html --db "$report/report.db" --out "$report/report.html" >/dev/null
echo "the report: $report/report.html"
