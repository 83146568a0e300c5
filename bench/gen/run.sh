#!/usr/bin/env bash
# Benchmark of `tovrask gen` on a large router configuration (bench/gen/gen.py:
# 10,000 cached subscription nodes, 100 groups, 20 chains, 1,000 rules,
# 100,000 list lines; a 14 MB document), side by side with the baseline
# program (bench/baseline.sh) and with `jq -S .` re-serialising the same
# document, interleaved run by run (bench/measure.py): wall and CPU time,
# peak RSS. Both programs must write the same bytes.
#
# The program reads its real paths (/etc/xray/subs, /etc/xray/lists), so the
# measurement runs in a private mount namespace where /etc is an overlay on a
# tmpfs: nothing of the host's /etc is touched. The configuration comes from
# the uci stand-in of tests/fakes. Needs root (unshare), jq, GNU time and
# python3; RUNS (default 10) sets the number of rounds.
#
#   BUILD=build bash bench/gen/run.sh      (make bench)
#   BASELINE_BIN=/path/to/tovrask ... or BASELINE=COMMIT ...   (bench/baseline.sh)
# Bars: peak RSS 64 MiB, gen at most 0.5 of jq's time. Goals: under 40 MiB, 0.3.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)

if [ "${1-}" = "--inside" ]; then
	WORK=$2 BIN=$3 BASE=$4
	# A private /etc: the host's /etc below, writes into a tmpfs.
	mount -t tmpfs -o mode=0755 bench-tmp "$WORK/mnt"
	mkdir -p "$WORK/mnt/upper" "$WORK/mnt/work"
	mount -t overlay bench-etc -o "lowerdir=/etc,upperdir=$WORK/mnt/upper,workdir=$WORK/mnt/work" /etc
	mkdir -p /etc/xray/subs /etc/xray/lists
	cp "$WORK"/data/subs/*.json /etc/xray/subs/
	cp "$WORK"/data/lists/*.txt /etc/xray/lists/
	export PATH="$ROOT/tests/fakes:$PATH" TOVRASK_FAKE_DIR="$WORK/fake"
	# The documents go to the tmpfs, as /tmp does on a router: the measure is
	# the work of gen and jq, not the disk's flush of the atomic write.
	OUT=$WORK/mnt/run.json

	"$BASE" gen --out "$WORK/mnt/base.json"
	"$BIN" gen --out "$OUT"
	if ! cmp -s "$OUT" "$WORK/mnt/base.json"; then
		echo "gen: the document differs from the baseline's" >&2
		exit 1
	fi
	printf 'document: %s bytes, %s outbounds, %s rules (the same bytes as the baseline)\n' \
		"$(stat -c %s "$OUT")" "$(jq '.outbounds | length' "$OUT")" "$(jq '.routing.rules | length' "$OUT")"

	python3 "$ROOT/bench/measure.py" --runs "${RUNS:-10}" --out "$WORK/measure.json" \
		"gen=$BIN gen --out $OUT" "base=$BASE gen --out $WORK/mnt/base.json" "jq=jq -S . $OUT"
	exit 0
fi

BUILD=${BUILD:-build}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
BIN=$BUILD/tovrask
[ -x "$BIN" ] || { echo "no binary at $BIN (make build, or set BUILD)" >&2; exit 1; }
BASE=$(bash "$ROOT/bench/baseline.sh")

WORK=$(mktemp -d /tmp/tovrask-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/mnt" "$WORK/fake/uci"
python3 "$ROOT/bench/gen/gen.py" "$WORK/data"
cp "$WORK/data/export.uci" "$WORK/fake/uci/export-xray"
: >"$WORK/fake/calls.log"

unshare --mount --propagation private bash "$0" --inside "$WORK" "$BIN" "$BASE"

python3 - "$WORK/measure.json" "$BUILD/bench-gen.json" "$BASE" <<'PY'
import json, sys
m, result, base = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3]
med = lambda name, key: m[name][key]["median"]
out = {"baseline": base}
for name in ("gen", "base", "jq"):
    for key in ("wall_s", "cpu_s", "rss_mib"):
        out["%s_%s" % (name, key)] = med(name, key)
out["gen_over_jq"] = med("gen", "wall_s") / med("jq", "wall_s")
out["base_over_jq"] = med("base", "wall_s") / med("jq", "wall_s")
out["gen_over_base_wall"] = med("gen", "wall_s") / med("base", "wall_s")
out["gen_over_base_rss"] = med("gen", "rss_mib") / med("base", "rss_mib")
json.dump(out, open(result, "w"), indent=2)
print("gen/jq %.2f (baseline %.2f); bar 0.5: %s, goal 0.3: %s" % (
    out["gen_over_jq"], out["base_over_jq"], "met" if out["gen_over_jq"] <= 0.5 else "missed",
    "met" if out["gen_over_jq"] <= 0.3 else "missed"))
rss = out["gen_rss_mib"]
print("gen peak RSS %.1f MiB (baseline %.1f, ratio %.2f); bar 64: %s, goal 40: %s" % (
    rss, out["base_rss_mib"], out["gen_over_base_rss"], "met" if rss <= 64 else "missed",
    "met" if rss < 40 else "missed"))
print("gen wall/baseline %.2f" % out["gen_over_base_wall"])
PY
