#!/usr/bin/env bash
# Every ELF file under the folders given: each entry of its run path (RUNPATH or RPATH) is an
# absolute folder or one relative to the file ($ORIGIN). An empty entry, or one relative to
# nothing, is searched in the working folder, so a library planted there would be loaded.
# Usage: run_paths.sh FOLDER...
set -euo pipefail
checked=0
bad=0
while IFS= read -r -d '' file; do
  head -c 4 "$file" | grep -q $'^\x7fELF' || continue
  checked=$((checked + 1))
  while IFS= read -r path; do
    # An empty path, or a colon at either end or beside another, is an empty entry.
    IFS=: read -r -a entries <<<"$path:"
    if [ -z "$path" ] || [[ "$path" == :* || "$path" == *: || "$path" == *::* ]]; then
      echo "$file: empty entry in run path [$path]" >&2
      bad=1
      continue
    fi
    for entry in "${entries[@]}"; do
      case "$entry" in
      /* | '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
      *)
        echo "$file: entry \"$entry\" of run path [$path] is relative to the working folder" >&2
        bad=1
        ;;
      esac
    done
  done < <(readelf -d "$file" 2>/dev/null | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')
done < <(find "$@" -type f -print0)
if [ "$checked" -eq 0 ]; then
  echo "no ELF file found under $*" >&2
  exit 1
fi
[ "$bad" -eq 0 ] && echo "run paths of $checked ELF files hold only absolute and \$ORIGIN entries"
exit "$bad"
