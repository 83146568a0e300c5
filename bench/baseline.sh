#!/usr/bin/env bash
# Prints the path of the program the benchmarks measure against, in the same
# run as the program under test:
#   baseline.sh [glibc|musl]     (default glibc)
#   - $BASELINE_BIN (glibc) or $BASELINE_MUSL_BIN (musl), when set: a binary
#     built elsewhere;
#   - otherwise the program of commit $BASELINE (default HEAD^: the previous
#     commit's program) built once, for the build machine (glibc) or as the
#     static musl program of the router builds (the toolchain and libraries
#     of `make musl`, scripts/router), into
#     ${XDG_CACHE_HOME:-$HOME/.cache}/tovrask-bench/COMMIT/FLAVOUR/, and
#     reused. Beside it, tovrask_count: the same program with the counting
#     operator new of this tree's bench/count_new.cc.
# Needs the repository's history (a full clone) for the second form.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-glibc}
case $flavour in
glibc) given=${BASELINE_BIN-} ;;
musl) given=${BASELINE_MUSL_BIN-} ;;
*) echo "baseline.sh: glibc or musl, not $flavour" >&2; exit 2 ;;
esac

if [ -n "$given" ]; then
	[ -x "$given" ] || { echo "$given is not an executable" >&2; exit 1; }
	echo "$given"
	exit 0
fi

commit=$(git -C "$ROOT" rev-parse --verify --quiet "${BASELINE:-HEAD^}^{commit}") || {
	echo "baseline ${BASELINE:-HEAD^}: no such commit here (set BASELINE_BIN)" >&2
	exit 1
}
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tovrask-bench/$commit/$flavour
if [ ! -x "$cache/tovrask" ]; then
	echo "building the $flavour baseline $commit into $cache (once)" >&2
	work=$(mktemp -d "${TMPDIR:-/tmp}/tovrask-baseline.XXXXXX")
	trap 'rm -rf "$work"' EXIT
	git -C "$ROOT" archive "$commit" | tar -x -C "$work"
	# The counting program, as this tree builds it, added to a tree that has none.
	if ! grep -q tovrask_count "$work/CMakeLists.txt"; then
		cp "$ROOT/bench/count_new.cc" "$work/count_new.cc"
		printf '\nadd_executable(tovrask_count EXCLUDE_FROM_ALL src/main.cc count_new.cc)\ntarget_link_libraries(tovrask_count PRIVATE tv_cli)\n' \
			>>"$work/CMakeLists.txt"
	fi
	if [ "$flavour" = glibc ]; then
		cmake -S "$work" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DTOVRASK_TESTS=OFF >/dev/null
	else
		cmake -S "$work" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVRASK_TESTS=OFF \
			-DCMAKE_TOOLCHAIN_FILE="$work/scripts/router/toolchain.cmake" -DROUTER_CPU=x86_64 >/dev/null
	fi
	cmake --build "$work/build" -j "${JOBS:-4}" --target tovrask tovrask_count >/dev/null
	mkdir -p "$cache"
	for p in tovrask_count tovrask; do
		cp "$work/build/$p" "$cache/$p.tmp"
		mv "$cache/$p.tmp" "$cache/$p"
	done
fi
echo "$cache/tovrask"
