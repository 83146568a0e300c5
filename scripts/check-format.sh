#!/usr/bin/env bash
# Fails when a C++ file of the tree is not as clang-format (.clang-format)
# writes it; prints the files and the first differences. With --fix,
# formats them in place instead.
# Usage: scripts/check-format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."

# Versions of clang-format lay some code out differently: the tree is kept
# as version 14 (Debian 12's) writes it. Another version skips the check
# (status 77) rather than fail on layout alone.
want=14
have=$(clang-format --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p')
if [ "$have" != "$want" ]; then
  echo "check-format: clang-format $have is not version $want; not checked" >&2
  exit 77
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cc' '*.h')
else
  mapfile -t files < <(find src tests fuzz bench -name '*.cc' -o -name '*.h' 2>/dev/null | sort)
fi
if [ "${1-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
clang-format --dry-run --Werror "${files[@]}" 2>&1 | head -n 40
exit "${PIPESTATUS[0]}"
