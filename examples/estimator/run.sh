#!/usr/bin/env bash
# Plays the estimator's scripted session offscreen, with the example's rule file, in a user-data
# folder and registry of its own, the reference collector writing to WORK_DIR/collector.jsonl and
# the service's log file at WORK_DIR/data/Varnel/OSKR5_ZEM/UserActivityLogRule.log.
# Usage: run.sh BUILD_DIR WORK_DIR [ESTIMATOR_ARGS...]
set -euo pipefail
build=$1
work=$2
shift 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
rm -rf "$work"
rules=$work/data/Varnel/OSKR5_ZEM
mkdir -p "$rules" "$work/registry"
cp "$here/UserActivityLogRule" "$rules/"
: >"$rules/UserActivityLogRule.ini" # the switch file: the service gets the log file
: >"$rules/UserActivityLogRule.log"
export XDG_DATA_HOME=$work/data ZEM_REGISTRY_DIR=$work/registry ZEM_COLLECTOR_OUTPUT=$work/collector.jsonl
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
"$build/bin/zemctl" register --user >/dev/null
"$build/bin/estimator" --script "$@"
