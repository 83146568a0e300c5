#!/usr/bin/env bash
# Benchmark of `tovrask gen` on a large router configuration (bench/gen/gen.py:
# 5,000 cached subscription nodes, 100 groups, 20 chains, 1,000 rules, 100,000
# list lines), measured against `jq -S .` re-serialising the same output
# document, in one hyperfine run; plus the peak RSS of gen.
#
# The program reads its real paths (/etc/xray/subs, /etc/xray/lists), so the
# measurement runs in a private mount namespace where /etc is an overlay on a
# tmpfs: nothing of the host's /etc is touched. The configuration comes from
# the uci stand-in of tests/fakes. Needs root (unshare), hyperfine, jq and
# /usr/bin/time.
#
#   BUILD=build bash bench/gen/run.sh      (make bench)
# Targets: gen at most half the time of jq; peak RSS under 64 MiB.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)

if [ "${1-}" = "--inside" ]; then
	WORK=$2 BIN=$3
	# A private /etc: the host's /etc below, writes into a tmpfs.
	mount -t tmpfs -o mode=0755 bench-tmp "$WORK/mnt"
	mkdir -p "$WORK/mnt/upper" "$WORK/mnt/work"
	mount -t overlay bench-etc -o "lowerdir=/etc,upperdir=$WORK/mnt/upper,workdir=$WORK/mnt/work" /etc
	mkdir -p /etc/xray/subs /etc/xray/lists
	cp "$WORK"/data/subs/*.json /etc/xray/subs/
	cp "$WORK"/data/lists/*.txt /etc/xray/lists/
	export PATH="$ROOT/tests/fakes:$PATH" TOVRASK_FAKE_DIR="$WORK/fake"
	# The document goes to the tmpfs, as /tmp does on a router: the measure is
	# the work of gen and jq, not the disk's flush of the atomic write.
	OUT=$WORK/mnt/run.json

	"$BIN" gen --out "$OUT"
	printf 'document: %s bytes, %s outbounds, %s rules\n' "$(stat -c %s "$OUT")" \
		"$(jq '.outbounds | length' "$OUT")" "$(jq '.routing.rules | length' "$OUT")"

	hyperfine -N --warmup 3 --runs "${RUNS:-20}" --export-json "$WORK/hyperfine.json" \
		-n gen "$BIN gen --out $OUT" \
		-n jq "jq -S . $OUT"

	/usr/bin/time -v "$BIN" gen --out "$OUT" 2>"$WORK/time-gen.txt"
	/usr/bin/time -v jq -S . "$OUT" >/dev/null 2>"$WORK/time-jq.txt"
	exit 0
fi

BUILD=${BUILD:-build}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
BIN=$BUILD/tovrask
[ -x "$BIN" ] || { echo "no binary at $BIN (make build, or set BUILD)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/tovrask-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/mnt" "$WORK/fake/uci"
python3 "$ROOT/bench/gen/gen.py" "$WORK/data"
cp "$WORK/data/export.uci" "$WORK/fake/uci/export-xray"
: >"$WORK/fake/calls.log"

unshare --mount --propagation private bash "$0" --inside "$WORK" "$BIN"

python3 - "$WORK" "$BUILD/bench-gen.json" <<'PY'
import json, re, sys
work, result = sys.argv[1], sys.argv[2]
runs = {r["command"]: r for r in json.load(open(work + "/hyperfine.json"))["results"]}
def rss(name):
    text = open("%s/time-%s.txt" % (work, name)).read()
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1)) / 1024
gen, jq = runs["gen"]["mean"], runs["jq"]["mean"]
ratio = gen / jq
out = {"gen_mean_s": gen, "gen_stddev_s": runs["gen"]["stddev"], "jq_mean_s": jq,
       "jq_stddev_s": runs["jq"]["stddev"], "gen_over_jq": ratio,
       "gen_peak_rss_mib": rss("gen"), "jq_peak_rss_mib": rss("jq")}
json.dump(out, open(result, "w"), indent=2)
print("gen  %.1f ms ± %.1f   peak RSS %.1f MiB" % (gen * 1e3, runs["gen"]["stddev"] * 1e3, out["gen_peak_rss_mib"]))
print("jq   %.1f ms ± %.1f   peak RSS %.1f MiB" % (jq * 1e3, runs["jq"]["stddev"] * 1e3, out["jq_peak_rss_mib"]))
print("gen/jq %.2f (target <= 0.50): %s" % (ratio, "met" if ratio <= 0.5 else "missed"))
print("gen peak RSS %.1f MiB (target < 64): %s" % (out["gen_peak_rss_mib"], "met" if out["gen_peak_rss_mib"] < 64 else "missed"))
PY
