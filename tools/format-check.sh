#!/usr/bin/env bash
# Checks that every C and C++ file in the repository is formatted as
# .clang-format says, and names those that are not with the change that
# would mend them. With --fix it formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/ensure-debian-packages.sh clang-format-19
format=clang-format-19

mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
if [[ "${1:-}" == "--fix" ]]; then
    "$format" -i --style=file "${files[@]}"
    exit 0
fi

unformatted=0
for file in "${files[@]}"; do
    if ! "$format" --style=file "$file" | diff -u --label "$file" --label "$file (formatted)" "$file" - >&2; then
        unformatted=$((unformatted + 1))
    fi
done
if [[ $unformatted -ne 0 ]]; then
    echo "korvane: $unformatted of ${#files[@]} files differ from .clang-format (make format mends them)" >&2
    exit 1
fi
echo "korvane: all ${#files[@]} C and C++ files are formatted"
