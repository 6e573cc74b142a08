#!/usr/bin/env bash
# Fails, naming the files, when a tracked C or C++ source differs from what clang-format makes of it.
# Usage: check-format.sh [clang-format program]; `fix` as the only argument rewrites them instead.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
program=clang-format-19
mode=check
case "${1:-}" in
  fix) mode=fix ;;
  "") ;;
  *) program=$1 ;;
esac
cd "$here"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.hpp' '*.c' '*.h')
else
  mapfile -d '' files < <(find src tests bench \( -name '*.cpp' -o -name '*.hpp' -o -name '*.c' -o -name '*.h' \) -print0)
fi
if [ "$mode" = fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$program" -i
  exit 0
fi
# One clang-format for many files is quick; only when some differ is each file asked, to name them.
if printf '%s\0' "${files[@]}" | xargs -0 -n 200 "$program" --dry-run --Werror >/dev/null 2>&1; then
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  if ! "$program" --dry-run --Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
done
if [ ${#bad[@]} -gt 0 ]; then
  echo "check-format: ${#bad[@]} file(s) differ from clang-format's layout (scripts/check-format.sh fix rewrites them):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
