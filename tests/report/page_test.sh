#!/usr/bin/env bash
# The report page of the fixture in headless Chromium: zemctl report import and html into a
# fresh folder, with zemctl's summaries beside it, then page_test.js.
# Usage: page_test.sh ZEMCTL CHROMIUM [SCREENSHOT.png]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
zemctl=$1
chromium=$2
screenshot=${3:-}
if [ ! -x "$chromium" ]; then
  echo "no Chromium at \"$chromium\" (Debian: apt-get install chromium)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=$here/../data/report
"$zemctl" report import --db "$work/report.db" "$data/otlp-a.jsonl" "$data/otlp-b.jsonl.gz" \
  "$data/otlp-c.binpb" "$data/otlp-d.jsonl.zst" >/dev/null
"$zemctl" report html --db "$work/report.db" --out "$work/report.html" >/dev/null
# zemctl's own figures, which the page must give for the same filters.
"$zemctl" report summary --json --db "$work/report.db" >"$work/all.json"
"$zemctl" report summary --json --db "$work/report.db" --module GCL >"$work/gcl.json"
# Funnels as zemctl counts them, for the page's own funnels: steps repeated, out of order,
# of a code not in the catalogue, and of a code no record has.
{
  printf '{'
  sep=
  for steps in 1010,1010,1013 1013,1010 1010,1165 1010,99999,1164 1164 1010,1013,1165,1164 1010,4242; do
    printf '%s"%s":' "$sep" "$steps"
    "$zemctl" report summary --json --db "$work/report.db" --funnel "$steps"
    sep=,
  done
  printf '}'
} >"$work/funnels.json"
# A page whose sessions' order did not fit, as at millions of records: the same page made
# for --module GCL --ver 5.0.1 --funnel 1010,1013, without the order.
"$zemctl" report html --db "$work/report.db" --module GCL --ver 5.0.1 --funnel 1010,1013 --out "$work/gcl.html" >/dev/null
grep -q '"sessionOrders":\[' "$work/gcl.html"
sed -E 's/"sessionOrders":\[[^]]*\]/"sessionOrders":null/' "$work/gcl.html" >"$work/full.html"
# Reference collector lines name no install; one session spans two versions.
cat >"$work/collector.jsonl" <<'LINES'
{"method":"Log","payload":"{\"fncode\":1010,\"pcode\":\"计价\",\"sessionid\":\"s\",\"ver\":\"5.0.1\"}","time":"2026-03-02T08:00:00.000Z","topic":"zemctl"}
{"method":"Log","payload":"{\"fncode\":1013,\"pcode\":\"计价\",\"sessionid\":\"s\",\"ver\":\"5.1.0\"}","time":"2026-03-02T08:05:00.000Z","topic":"zemctl"}
{"method":"Log","payload":"{\"fncode\":1010,\"pcode\":\"计价\",\"sessionid\":\"t\",\"ver\":\"5.1.0\"}","time":"2026-03-03T08:00:00.000Z","topic":"zemctl"}
LINES
"$zemctl" report import --db "$work/collector.db" "$work/collector.jsonl" >/dev/null
"$zemctl" report html --db "$work/collector.db" --out "$work/collector.html" >/dev/null
node "$here/page_test.js" "$chromium" "$work/report.html" "$work/all.json" "$work/gcl.json" "$work/collector.html" \
  "$work/funnels.json" "$work/full.html" $screenshot
