# Sourced by the benchmarks (bash): the four programs they measure side by
# side, in one run of bench/measure.py each:
#   GLIBC       the program built for the build machine: $GLIBC_BIN, else
#               $BUILD/tovrask (BUILD: build)
#   MUSL        the static musl program of the router builds: $MUSL_BIN,
#               else build-router-x86_64/tovrask (`make musl`)
#   BASE_GLIBC  the previous commit's program, of each kind
#   BASE_MUSL   (bench/baseline.sh: BASELINE, BASELINE_BIN, BASELINE_MUSL_BIN)
# and COUNT_NAME, the same program with the counting operator new
# (tovrask_count beside it; empty where there is none). OUT is the
# directory the results are written to ($BUILD).
# shellcheck shell=bash disable=SC2034
BUILD=${BUILD:-build}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
OUT=$BUILD
GLIBC=${GLIBC_BIN:-$BUILD/tovrask}
MUSL=${MUSL_BIN:-$ROOT/build-router-x86_64/tovrask}
for p in "$GLIBC" "$MUSL"; do
	[ -x "$p" ] || { echo "no program at $p (make build musl, or set GLIBC_BIN and MUSL_BIN)" >&2; exit 1; }
done
BASE_GLIBC=$(bash "$ROOT/bench/baseline.sh" glibc)
BASE_MUSL=$(bash "$ROOT/bench/baseline.sh" musl)
counting() { local c; c=$(dirname "$1")/tovrask_count; [ -x "$c" ] && echo "$c" || true; }
COUNT_GLIBC=$(counting "$GLIBC")
COUNT_MUSL=$(counting "$MUSL")
COUNT_BASE_GLIBC=$(counting "$BASE_GLIBC")
COUNT_BASE_MUSL=$(counting "$BASE_MUSL")
# The four as NAME=PROGRAM words, and the ratios every benchmark prints.
PROGRAMS=("glibc=$GLIBC" "musl=$MUSL" "base-glibc=$BASE_GLIBC" "base-musl=$BASE_MUSL")
COUNTING=("glibc=$COUNT_GLIBC" "musl=$COUNT_MUSL" "base-glibc=$COUNT_BASE_GLIBC" "base-musl=$COUNT_BASE_MUSL")
RATIOS=(--ratio musl/glibc --ratio glibc/base-glibc --ratio musl/base-musl)

# count_allocs FILE UNIT ARGS...: runs each counting program with ARGS
# (before each, $PREPARE when set) and writes "NAME ALLOCATIONS PER-UNIT"
# lines to FILE: allocations through operator new over the whole command,
# and per UNIT (the links or nodes of the benchmark).
count_allocs() {
	local file=$1 unit=$2 entry name prog n
	shift 2
	: >"$file"
	for entry in "${COUNTING[@]}"; do
		name=${entry%%=*} prog=${entry#*=}
		[ -n "$prog" ] || continue
		[ -z "${PREPARE-}" ] || eval "$PREPARE"
		TOVRASK_COUNT_FILE=$file.n "$prog" "$@" >/dev/null 2>&1
		n=$(cat "$file.n")
		printf '%s %s %s\n' "$name" "$n" "$(python3 -c "print('%.1f' % ($n / $unit))")" >>"$file"
	done
	rm -f "$file.n"
}
