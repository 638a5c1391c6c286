#!/usr/bin/env bash
# Usage: deploy-test.sh [BUILD_DIR]
# The MSI as an administrator uses it, under Wine in a fresh prefix of its own: a silent
# install with properties, the installed zemctl.exe, a host's record reaching the loopback
# receiver, policy values, an upgrade from the previous version's package, an uninstall, and
# PURGE=1. The Windows tree (default build-win) must be built. Called by test.sh.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$root/build-win}" && pwd)
work=$build/deploy-test
rm -rf "$work"
mkdir -p "$work"

# The previous version is this tree under a lower version: another product and package code,
# the same upgrade code, as a release before this one would be.
previous=$(bash "$root/scripts/windows/msi.sh" "$build" --version 0.9.0 --out "$work/ZEM-0.9.0-x64.msi" | tail -1)
current=$(bash "$root/scripts/windows/msi.sh" "$build" --out "$work/ZEM-current-x64.msi" | tail -1)

export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot --init >/dev/null 2>&1
wineserver --wait

failures=0
pass() { echo "deploy: ok: $*"; }
fail() { echo "deploy: FAILED: $*" >&2; failures=$((failures + 1)); }
check() { # what, command...
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

installed='C:\Program Files\Varnel\ZEM'
folder=$WINEPREFIX/drive_c/Program\ Files/Varnel/ZEM
zemctl() { wine "$installed\\zemctl.exe" "$@" 2>&1 | tr -d '\r'; }
msi() { # msiexec arguments; a silent run with a log
  wine msiexec "$@" /qn /l*v "$(winepath -w "$work/msiexec.log")" >/dev/null 2>&1
}
reg64() { wine reg "$@" /reg:64 2>/dev/null | tr -d '\r'; }
value() { # key, name (empty for the key's default value): the value's data, or nothing
  if [ -z "$2" ]; then
    reg64 query "$1" /ve | awk '$1 == "(Default)" { $1 = ""; $2 = ""; sub(/^  */, ""); print }'
  else
    reg64 query "$1" /v "$2" | awk -v name="$2" '$1 == name { $1 = ""; $2 = ""; sub(/^  */, ""); print }'
  fi
}
has_key() { wine reg query "$1" /reg:64 >/dev/null 2>&1; }
status_json() { zemctl forwarder status --json; }
json_field() { # field: from status --json on stdin
  python3 -c 'import json,sys; d=json.load(sys.stdin); print(d.get(sys.argv[1], ""))' "$1"
}
products() { # the installed ZEM products' versions
  reg64 query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s |
    awk '/^HKEY/ { key = $0 } /DisplayName/ && / ZEM$/ { zem[key] = 1 } /DisplayVersion/ { version[key] = $3 }
         END { for (k in zem) print version[k] }' | sort
}
host() { # a host run over the registered collector, one action per argument
  printf '%s\n' "$@" >"$work/actions.txt"
  zemctl run --registered --input "$(winepath -w "$work/actions.txt")" >/dev/null
}
store_dir() { winepath -u "$(status_json | json_field store)" | xargs -0 dirname; }

forwarder_clsid='{6C1E2B7A-4F3D-4A8E-B5C2-9D0F7E1A3B58}'
reference_clsid='{3B8F5A7C-2D41-4E6B-9C0A-7E5D1F2A8B64}'
settings_key='HKLM\SOFTWARE\Varnel\ZEM\Forwarder'
no_trace() { # nothing of the package is left: files, classes, registration, product
  [ ! -e "$folder" ] && ! has_key "HKLM\\Software\\Classes\\CLSID\\$forwarder_clsid" &&
    ! has_key "HKLM\\Software\\Classes\\CLSID\\$reference_clsid" && ! has_key 'HKLM\Software\Classes\ZEM.ZEMClient.2' &&
    [ -z "$(products)" ]
}

# The loopback receiver, this machine's Node.js, saving each valid request as OTLP JSON.
receiver_dir=$build/forwarder-receiver
bash "$root/tests/forwarder/receiver/install.sh" "$root/tests/forwarder/receiver" "$receiver_dir" >/dev/null
mkfifo "$work/receiver.in"
node "$receiver_dir/receiver.js" --save="$work/received.jsonl" <"$work/receiver.in" >"$work/receiver.out" 2>&1 &
receiver_pid=$!
exec 8>"$work/receiver.in" # held open: the receiver reads its commands from it
trap 'exec 8>&-; kill "$receiver_pid" 2>/dev/null || true; wineserver --kill 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q '"listening"' "$work/receiver.out" 2>/dev/null && break
  sleep 0.1
done
port=$(python3 -c 'import json,sys
for line in open(sys.argv[1]):
    event = json.loads(line)
    if event.get("event") == "listening": print(event["port"]); break' "$work/receiver.out")
[ -n "$port" ] || { echo "deploy: the receiver did not start" >&2; cat "$work/receiver.out" >&2; exit 1; }

# 1. A silent install with properties.
msi /i "$(winepath -w "$current")" ENDPOINT="http://127.0.0.1:$port" PROTOCOL=http/json CONSENT=granted PENDINGRECORDS=keep
check "the install puts zemctl.exe, the collectors, Qt Core, the MinGW runtime, the licence and the policy templates in Program Files\\Varnel\\ZEM" \
  bash -c 'cd "$1" && ls zemctl.exe ZEM.dll ZEMForwarder.dll ZEMCollector.dll Qt5Core.dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll LICENSE.txt PolicyDefinitions/zem.admx PolicyDefinitions/en-US/zem.adml PolicyDefinitions/zh-CN/zem.adml >/dev/null' _ "$folder"
check "the properties are the machine settings under the forwarder's names" test \
  "$(value "$settings_key" Endpoint)|$(value "$settings_key" Protocol)|$(value "$settings_key" Consent)|$(value "$settings_key" PendingRecords)|$(value "$settings_key" Proxy)" \
  = "http://127.0.0.1:$port|http/json|granted|keep|"
check "both classes are registered from the install folder, both threading models Both" test \
  "$(value "HKLM\\Software\\Classes\\CLSID\\$forwarder_clsid\\InprocServer32" '')|$(value "HKLM\\Software\\Classes\\CLSID\\$reference_clsid\\InprocServer32" '')|$(value "HKLM\\Software\\Classes\\CLSID\\$forwarder_clsid\\InprocServer32" ThreadingModel)" \
  = "$installed\\ZEMForwarder.dll|$installed\\ZEMCollector.dll|Both"
zemctl status >"$work/status.txt" || true
check "the installed zemctl.exe status finds the forwarder for the machine" \
  grep -qF "collector for the machine: $forwarder_clsid usable" "$work/status.txt"

registration() { # the machine's collector registration: its keys with their values
  reg64 query 'HKLM\Software\Classes\ZEM.ZEMClient.2' /s || true
  reg64 query "HKLM\\Software\\Classes\\CLSID\\$forwarder_clsid" /s || true
}
registration >"$work/registration-msi.txt"
zemctl unregister --machine >/dev/null
zemctl register --forwarder --machine >/dev/null
registration >"$work/registration-zemctl.txt"
check "the forwarder is registered for the machine as zemctl register --forwarder --machine writes it" \
  bash -c 'grep -q "ThreadingModel *REG_SZ *Both" "$1" && grep -q "ZEMClient.2.CLSID" "$1" && diff -u "$1" "$2"' _ "$work/registration-msi.txt" "$work/registration-zemctl.txt"

# 2. A host's record reaches the receiver.
host 1010 '1165 {"prjname": "Line 35kV"}'
zemctl forwarder flush >"$work/flush.txt" || true
check "a host's records reach the loopback receiver" \
  python3 -c 'import json,sys
records = [r for line in open(sys.argv[1]) for rl in json.loads(line)["resourceLogs"]
           for sl in rl["scopeLogs"] for r in sl["logRecords"]]
bodies = [json.dumps(r["body"], ensure_ascii=False) for r in records]
sys.exit(0 if len(records) == 2 and "Line 35kV" in bodies[1] else 1)' "$work/received.jsonl"

# 3. Policy values, REG_SZ and REG_DWORD, win over the machine settings; a policy revoke purges
# a running host's store.
policy_key='HKLM\SOFTWARE\Policies\Varnel\ZEM\Forwarder'
reg64 add "$policy_key" /v Endpoint /t REG_SZ /d "http://127.0.0.1:$port/policy" /f >/dev/null
reg64 add "$policy_key" /v MaxExportBatchSize /t REG_DWORD /d 250 /f >/dev/null
zemctl forwarder status >"$work/status-policy.txt" || true
check "a REG_SZ policy is in force and named" grep -qE "endpoint: .*/policy.*machine policy Endpoint" "$work/status-policy.txt"
check "a REG_DWORD policy is in force and named" grep -qE "batch size: +250 .*machine policy MaxExportBatchSize" "$work/status-policy.txt"
# A host that runs on, reading its actions from a pipe held open; nothing listens on port 9,
# so its records wait in the store.
reg64 add "$policy_key" /v Endpoint /t REG_SZ /d http://127.0.0.1:9 /f >/dev/null
reg64 add "$policy_key" /v ScheduleDelay /t REG_DWORD /d 1000 /f >/dev/null
mkfifo "$work/host.in"
wine "$installed\\zemctl.exe" run --registered <"$work/host.in" >/dev/null 2>&1 &
host_pid=$!
exec 7>"$work/host.in"
echo 1010 >&7
echo 1010 >&7
until_status() { # field, value: true once status says so, within 20 s
  for _ in $(seq 100); do
    [ "$(status_json | json_field "$1")" = "$2" ] && return 0
    sleep 0.2
  done
  return 1
}
purged() { status_json | json_field counters | python3 -c 'import ast,sys; print(ast.literal_eval(sys.stdin.read()).get("purged", 0))'; }
until_purged() { # count: true once the store has purged that many records, within 20 s
  for _ in $(seq 100); do
    [ "$(purged)" -ge "$1" ] && return 0
    sleep 0.2
  done
  return 1
}
check "a running host's records wait in its store" until_status waiting 2
reg64 add "$policy_key" /v Consent /t REG_SZ /d revoked /f >/dev/null
check "a policy revoke purges a running host's store" until_purged 2
check "and nothing waits, and status says revoked" test \
  "$(status_json | json_field waiting)|$(status_json | json_field consent)" = "0|revoked"
exec 7>&-
wait "$host_pid" || true
reg64 delete "$policy_key" /f >/dev/null

# 4. Uninstall: no file, class or registration is left.
msi /x "$(winepath -w "$current")"
check "an uninstall leaves no file, class or registration" no_trace
check "an uninstall removes the machine settings it wrote" test -z "$(value "$settings_key" Endpoint)"

# 5. A major upgrade keeps the store, its consent and the records waiting in it. Nothing
# listens on port 9, so the records wait.
msi /i "$(winepath -w "$previous")" ENDPOINT=http://127.0.0.1:9 CONSENT=pending PENDINGRECORDS=keep
check "the previous version installs" test "$(products)" = 0.9.0
zemctl forwarder consent grant >/dev/null
host 1010 1010 '1010 {"prjname": "purge-me-7f3a"}'
before=$(status_json)
check "the waiting records are in the store's files" bash -c 'cat "$1"/forwarder.db* | grep -aq purge-me-7f3a' _ "$(store_dir)"
msi /i "$(winepath -w "$current")"
after=$(status_json)
check "the upgrade replaces the previous version" test "$(products)" = "$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")"
check "the upgrade keeps the waiting records" test "$(json_field waiting <<<"$before")|$(json_field waiting <<<"$after")" = "3|3"
check "the upgrade keeps the store and its consent" test \
  "$(json_field install_id <<<"$after")|$(json_field consent <<<"$after")" = "$(json_field install_id <<<"$before")|granted"
check "the upgrade keeps the machine settings given to the previous version" test \
  "$(value "$settings_key" Endpoint)|$(value "$settings_key" Consent)" = "http://127.0.0.1:9|pending"

# 6. PURGE=1 at uninstall: each store purges itself at its next start, after a reinstall.
check "an uninstall with a PURGE that is not 1 is refused" bash -c '! wine msiexec /x "$1" /qn PURGE=yes >/dev/null 2>&1 && [ -e "$2" ]' _ "$(winepath -w "$current")" "$folder"
purged_before=$(purged) # the policy revoke above purged some already
msi /x "$(winepath -w "$current")" PURGE=1
check "the purge mark outlives the package" test -n "$(value "$settings_key" PurgeMark)"
msi /i "$(winepath -w "$current")" ENDPOINT=http://127.0.0.1:9
host
check "status shows the purge mark in force" bash -c 'grep -qE "purge mark: .*\(machine setting PurgeMark\)"' < <(zemctl forwarder status)
purged=$(status_json)
check "PURGE=1 leaves no record in the store after the next start" test "$(json_field waiting <<<"$purged")" = 0
check "no byte of a purged record is left in the store's files" \
  bash -c '! cat "$1"/forwarder.db* | grep -aq purge-me-7f3a' _ "$(store_dir)"
check "the purge is counted" test "$(json_field counters <<<"$purged" | python3 -c 'import ast,sys; print(ast.literal_eval(sys.stdin.read()).get("purged", 0))')" = $((purged_before + 3))
host '1010 {"prjname": "after the purge"}'
check "what a host logs after the purge stays" test "$(status_json | json_field waiting)" = 1
msi /x "$(winepath -w "$current")"
check "the last uninstall leaves no file, class or registration" no_trace

# 7. COLLECTOR chooses the machine's collector; another value is refused before anything is written.
msi /i "$(winepath -w "$current")" COLLECTOR=reference
check "COLLECTOR=reference registers the reference collector for the machine" test \
  "$(value 'HKLM\Software\Classes\ZEM.ZEMClient.2\CLSID' '')" = "$reference_clsid"
msi /x "$(winepath -w "$current")"
for refused in COLLECTOR=other ENDPOINT=otel.example.com:4318 PROTOCOL=grpc CONSENT=yes PENDINGRECORDS=later PURGE=yes; do
  check "$refused is refused and leaves nothing" \
    bash -c '! wine msiexec /i "$1" /qn "$2" >/dev/null 2>&1 && [ ! -e "$3" ]' _ "$(winepath -w "$current")" "$refused" "$folder"
done
check "and the refusals left nothing" no_trace

if [ "$failures" -gt 0 ]; then
  echo "deploy: $failures checks failed; msiexec's last log is $work/msiexec.log" >&2
  exit 1
fi
echo "deploy: every check passed"
