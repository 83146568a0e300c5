#!/usr/bin/env bash
# Prints the path of the program the benchmarks measure against, in the same
# run as the program under test:
#   - $BASELINE_BIN, when set (a binary built elsewhere);
#   - otherwise the program of commit $BASELINE (default below: the program
#     before the memory and time work of bench/README.md), built once into
#     a cache outside the repository,
#     ${XDG_CACHE_HOME:-$HOME/.cache}/tovrask-bench/COMMIT, and reused.
# Needs the repository's history (a full clone) for the second form.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DEFAULT_BASELINE=6717ad516bf0dab588e800c991168a9387a666ba

if [ -n "${BASELINE_BIN-}" ]; then
	[ -x "$BASELINE_BIN" ] || { echo "BASELINE_BIN=$BASELINE_BIN is not an executable" >&2; exit 1; }
	echo "$BASELINE_BIN"
	exit 0
fi

commit=$(git -C "$ROOT" rev-parse --verify --quiet "${BASELINE:-$DEFAULT_BASELINE}^{commit}") || {
	echo "baseline ${BASELINE:-$DEFAULT_BASELINE}: no such commit here (set BASELINE_BIN)" >&2
	exit 1
}
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tovrask-bench/$commit
if [ ! -x "$cache/tovrask" ]; then
	echo "building the baseline $commit into $cache (once)" >&2
	work=$(mktemp -d "${TMPDIR:-/tmp}/tovrask-baseline.XXXXXX")
	trap 'rm -rf "$work"' EXIT
	git -C "$ROOT" archive "$commit" | tar -x -C "$work"
	cmake -S "$work" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DTOVRASK_TESTS=OFF >/dev/null
	cmake --build "$work/build" -j "$(nproc)" --target tovrask >/dev/null
	mkdir -p "$cache"
	cp "$work/build/tovrask" "$cache/tovrask.tmp"
	mv "$cache/tovrask.tmp" "$cache/tovrask"
fi
echo "$cache/tovrask"
