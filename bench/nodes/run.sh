#!/usr/bin/env bash
# Benchmark of `tovrask nodes` on 5,000 cached nodes (bench/nodes/gen.py),
# all inside a private network namespace and under `ulimit -n 1024`: 3,000
# reachable, 1,000 on a closed port, 800 whose SYNs an nft rule drops, 200
# host names resolved through /etc/hosts. A private mount namespace gives
# /etc an overlay on a tmpfs, so the host's /etc/hosts and /etc/xray are
# never touched. The program and the baseline (bench/baseline.sh) run side
# by side, interleaved run by run (bench/measure.py): wall and CPU time,
# peak RSS, and for every run of each how many reachable nodes it reported
# dead and how many unreachable ones alive.
#
#   BUILD=build bash bench/nodes/run.sh      (make bench)
#   BASELINE_BIN=/path/to/tovrask ... or BASELINE=COMMIT ...   (bench/baseline.sh)
# Bar: 2.5 s wall. Goal: 2.2 s (the 2 s probe deadline is the floor).
# Also under 32 MiB peak RSS and no reachable node reported dead.
# RUNS (default 5) sets the number of rounds; BENCH_PREFIX a command to run
# each measurement under. On a machine busy with other work, "chrt -f 50"
# keeps the scheduler's queue out of the figure (report both).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OPEN=18080 CLOSED=18081 DROPPED=18082

if [ "${1-}" = "--inside" ]; then
	WORK=$2 BIN=$3 BASE=$4
	ip link set lo up
	mount -t tmpfs -o mode=0755 bench-tmp "$WORK/mnt"
	mkdir -p "$WORK/mnt/upper" "$WORK/mnt/work"
	mount -t overlay bench-etc -o "lowerdir=/etc,upperdir=$WORK/mnt/upper,workdir=$WORK/mnt/work" /etc
	cp "$WORK/data/hosts" /etc/hosts
	mkdir -p /etc/xray/subs
	cp "$WORK/data/bench.json" /etc/xray/subs/bench.json
	nft "add table inet bench; add chain inet bench out { type filter hook output priority 0; };
	     add rule inet bench out tcp dport $DROPPED drop"
	python3 "$ROOT/bench/nodes/listener.py" "$OPEN" "$WORK/ready" &
	LISTENER=$!
	while [ ! -e "$WORK/ready" ]; do sleep 0.05; done
	export PATH="$ROOT/tests/fakes:$PATH" TOVRASK_FAKE_DIR="$WORK/fake"
	mkdir -p "$WORK/out"
	( ulimit -n 1024; python3 "$ROOT/bench/measure.py" --runs "${RUNS:-5}" --warmup 1 \
		--stdout-dir "$WORK/out" --out "$WORK/measure.json" \
		"nodes=${BENCH_PREFIX-} $BIN nodes" "base=${BENCH_PREFIX-} $BASE nodes" )
	kill "$LISTENER"
	exit 0
fi

BUILD=${BUILD:-build}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
BIN=$BUILD/tovrask
[ -x "$BIN" ] || { echo "no binary at $BIN (make build, or set BUILD)" >&2; exit 1; }
BASE=$(bash "$ROOT/bench/baseline.sh")

WORK=$(mktemp -d /tmp/tovrask-bench-nodes.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/mnt" "$WORK/fake/uci"
python3 "$ROOT/bench/nodes/gen.py" "$WORK/data" "$OPEN" "$CLOSED" "$DROPPED"
cp "$WORK/data/export.uci" "$WORK/fake/uci/export-xray"
: >"$WORK/fake/calls.log"

unshare --mount --net --propagation private bash "$0" --inside "$WORK" "$BIN" "$BASE"

python3 - "$WORK" "${RUNS:-5}" "$BUILD/bench-nodes.json" "$BASE" <<'PY'
import json, sys
work, runs, result, base = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
expect = json.load(open(work + "/data/expect.json"))
m = json.load(open(work + "/measure.json"))
out = {"baseline": base}
for name in ("nodes", "base"):
    worst_dead = worst_alive = 0
    for run in range(1, runs + 1):
        rows = json.load(open("%s/out/%s-%d.out" % (work, name, run)))
        got = {r["name"]: r["alive"] for r in rows}
        worst_dead = max(worst_dead, sum(1 for n, a in expect.items() if a and not got.get(n)))
        worst_alive = max(worst_alive, sum(1 for n, a in expect.items() if not a and got.get(n)))
    lat = sorted(r["latency_ms"] for r in rows if r["alive"])
    print("%s: reachable reported dead (worst run) %d, unreachable reported alive %d; "
          "latency of reachable nodes (last run): median %d ms, 99th %d ms, max %d ms"
          % (name, worst_dead, worst_alive, lat[len(lat) // 2], lat[len(lat) * 99 // 100], lat[-1]))
    out[name + "_false_dead"] = worst_dead
    out[name + "_false_alive"] = worst_alive
    for key in ("wall_s", "cpu_s", "rss_mib"):
        out["%s_%s" % (name, key)] = m[name][key]["median"]
for key in ("wall_s", "cpu_s", "rss_mib"):
    out["nodes_over_base_" + key] = out["nodes_" + key] / out["base_" + key]
json.dump(out, open(result, "w"), indent=2)
wall = out["nodes_wall_s"]
print("nodes wall %.3f s (baseline %.3f, ratio %.2f); bar 2.5 s: %s, goal 2.2 s: %s" % (
    wall, out["base_wall_s"], out["nodes_over_base_wall_s"], "met" if wall <= 2.5 else "missed",
    "met" if wall <= 2.2 else "missed"))
print("CPU %.3f s (baseline %.3f); peak RSS %.1f MiB (baseline %.1f); target 32 MiB: %s" % (
    out["nodes_cpu_s"], out["base_cpu_s"], out["nodes_rss_mib"], out["base_rss_mib"],
    "met" if out["nodes_rss_mib"] < 32 else "missed"))
PY
