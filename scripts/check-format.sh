#!/usr/bin/env bash
# Fails when a C++ file of the repository differs from what clang-format makes
# of it under the root's .clang-format, listing every such file; a fix is
# clang-format -i FILE. The files checked are those git tracks or would track
# (new files not yet added included), so build trees and generated code are
# left out.
#
#   CLANG_FORMAT  the clang-format to use (default: clang-format-14, the
#                 version the style was written for, else clang-format)
set -euo pipefail
cd "$(dirname "$0")/.."

fmt=${CLANG_FORMAT:-}
if [ -z "$fmt" ]; then
  if command -v clang-format-14 >/dev/null 2>&1; then fmt=clang-format-14; else fmt=clang-format; fi
fi
if ! command -v "$fmt" >/dev/null 2>&1; then
  echo "check-format: $fmt not found (scripts/install-deps.sh installs clang-format)" >&2
  exit 2
fi

differ=()
total=0
while IFS= read -r -d '' f; do
  total=$((total + 1))
  # --dry-run -Werror names the first difference of each file and fails it.
  if ! "$fmt" --dry-run -Werror --style=file "$f" >/dev/null 2>&1; then
    differ+=("$f")
  fi
done < <(git ls-files -z --cached --others --exclude-standard -- '*.cc' '*.h')

if [ ${#differ[@]} -gt 0 ]; then
  printf '%s\n' "${differ[@]}"
  echo "check-format: ${#differ[@]} of $total C++ files differ from .clang-format (clang-format -i FILE)" >&2
  exit 1
fi
echo "check-format: $total C++ files match .clang-format"
