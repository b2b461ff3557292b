#!/usr/bin/env bash
# Fails when a tracked C++ source differs from what clang-format-19 makes of it.
# Pass --fix to rewrite them instead. The version is pinned: others format differently.
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format-19}
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.c')
if [[ ${1:-} == --fix ]]; then
  "$format" -i "${files[@]}"
else
  "$format" --dry-run -Werror "${files[@]}"
fi
