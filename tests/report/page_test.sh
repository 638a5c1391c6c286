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
# Reference collector lines name no install; one session spans two versions.
cat >"$work/collector.jsonl" <<'LINES'
{"method":"Log","payload":"{\"fncode\":1010,\"pcode\":\"计价\",\"sessionid\":\"s\",\"ver\":\"5.0.1\"}","time":"2026-03-02T08:00:00.000Z","topic":"zemctl"}
{"method":"Log","payload":"{\"fncode\":1013,\"pcode\":\"计价\",\"sessionid\":\"s\",\"ver\":\"5.1.0\"}","time":"2026-03-02T08:05:00.000Z","topic":"zemctl"}
{"method":"Log","payload":"{\"fncode\":1010,\"pcode\":\"计价\",\"sessionid\":\"t\",\"ver\":\"5.1.0\"}","time":"2026-03-03T08:00:00.000Z","topic":"zemctl"}
LINES
"$zemctl" report import --db "$work/collector.db" "$work/collector.jsonl" >/dev/null
"$zemctl" report html --db "$work/collector.db" --out "$work/collector.html" >/dev/null
node "$here/page_test.js" "$chromium" "$work/report.html" "$work/all.json" "$work/gcl.json" "$work/collector.html" $screenshot
