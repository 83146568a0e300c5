#!/usr/bin/env bash
# Benchmark of `tovrask gen` on a large router configuration (bench/gen/gen.py:
# NODES cached subscription nodes (10,000 unless given), 100 groups, 20
# chains, 1,000 rules, 100,000 list lines; at 10,000 nodes a 14 MB
# document): the glibc and the musl program and the previous commit's of
# each (bench/programs.sh) side by side with `jq -S .` re-serialising the
# same document, interleaved run by run (bench/measure.py): wall and CPU
# time, peak RSS, page faults; then the allocations of each (a counting
# operator new) per node. Every program must write the same bytes.
#
# The program reads its real paths (/etc/xray/subs, /etc/xray/lists), so the
# measurement runs in a private mount namespace where /etc is an overlay on a
# tmpfs: nothing of the host's /etc is touched. The configuration comes from
# the uci stand-in of tests/fakes. Needs root (unshare), jq, GNU time and
# python3; RUNS (default 10) sets the number of rounds.
#
#   bash bench/gen/run.sh      (make bench; NODES=50000 for the large one)
#   GLIBC_BIN=... MUSL_BIN=... BASELINE=COMMIT ...   (bench/programs.sh)
# Targets: gen at most 0.25 of jq's time on both builds; at 50,000 nodes
# under 32 MiB peak RSS.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
NODES=${NODES:-10000}

if [ "${1-}" = "--inside" ]; then
	WORK=$2
	. "$WORK/programs.env"
	. "$ROOT/bench/private_etc.sh"
	private_etc "$WORK"
	install_gen_data "$WORK"
	export PATH="$ROOT/tests/fakes:$PATH" TOVRASK_FAKE_DIR="$WORK/fake"
	# The documents go to the tmpfs, as /tmp does on a router: the measure is
	# the work of gen and jq, not the disk's flush of the atomic write.
	commands=()
	for entry in "${PROGRAMS[@]}"; do
		name=${entry%%=*} prog=${entry#*=}
		"$prog" gen --out "$WORK/mnt/$name.json"
		commands+=("$name=$prog gen --out $WORK/mnt/$name.json")
	done
	for name in musl base-glibc base-musl; do
		cmp -s "$WORK/mnt/$name.json" "$WORK/mnt/glibc.json" || {
			echo "gen: $name's document differs from the glibc program's" >&2
			exit 1
		}
	done
	OUT_DOC=$WORK/mnt/glibc.json
	printf 'document: %s bytes, %s outbounds, %s rules (the same bytes from all four programs)\n' \
		"$(stat -c %s "$OUT_DOC")" "$(jq '.outbounds | length' "$OUT_DOC")" "$(jq '.routing.rules | length' "$OUT_DOC")"

	python3 "$ROOT/bench/measure.py" --runs "${RUNS:-10}" --out "$WORK/measure.json" "${RATIOS[@]}" \
		--ratio glibc/jq --ratio musl/jq "${commands[@]}" "jq=jq -S . $OUT_DOC"
	count_allocs "$WORK/allocs.txt" "$NODES" gen --out "$WORK/mnt/count.json"
	exit 0
fi

. "$ROOT/bench/programs.sh"
WORK=$(mktemp -d /tmp/tovrask-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/mnt" "$WORK/fake/uci"
declare -p PROGRAMS COUNTING RATIOS >"$WORK/programs.env"
declare -f count_allocs >>"$WORK/programs.env"
python3 "$ROOT/bench/gen/gen.py" "$WORK/data" "$NODES"
cp "$WORK/data/export.uci" "$WORK/fake/uci/export-xray"
: >"$WORK/fake/calls.log"

unshare --mount --propagation private bash "$0" --inside "$WORK"

python3 "$ROOT/bench/report.py" "$WORK/measure.json" "$WORK/allocs.txt" "$OUT/bench-gen-$NODES.json" node \
	"gen/jq: glibc %(glibc_over_jq).2f, musl %(musl_over_jq).2f (target 0.25); peak RSS glibc %(glibc_rss_mib).1f MiB, musl %(musl_rss_mib).1f MiB"
