#!/usr/bin/env bash
# The tree keeps the committed .clang-format. The catalogue table is data generated row by
# row and keeps its own layout.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
git ls-files -z -- '*.cpp' '*.h' ':!:records/catalogue_table.cpp' | xargs -0 clang-format-14 --dry-run -Werror
echo "format: the tree is formatted"
