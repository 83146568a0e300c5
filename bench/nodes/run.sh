#!/usr/bin/env bash
# Benchmark of `tovrask nodes` on 5,000 cached nodes (bench/nodes/gen.py),
# all inside a private network namespace and under `ulimit -n 1024`: 3,000
# reachable, 1,000 on a closed port, 800 whose SYNs an nft rule drops, 200
# host names resolved through /etc/hosts. A private mount namespace gives
# /etc an overlay on a tmpfs, so the host's /etc/hosts and /etc/xray are
# never touched. Reports wall time, peak RSS and how many reachable nodes
# were reported dead, per run.
#
#   BUILD=build bash bench/nodes/run.sh      (make bench)
# Targets: under 2.5 s, under 32 MiB peak RSS, 0 reachable nodes reported dead.
# RUNS (default 5) sets the number of runs; BENCH_PREFIX a command to run
# each measurement under. On a machine busy with other work, "chrt -f 50"
# keeps the scheduler's queue out of the figure (report both).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OPEN=18080 CLOSED=18081 DROPPED=18082

if [ "${1-}" = "--inside" ]; then
	WORK=$2 BIN=$3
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
	for run in $(seq "${RUNS:-5}"); do
		( ulimit -n 1024; ${BENCH_PREFIX-} /usr/bin/time -f '%e %M %U %S' -o "$WORK/time-$run.txt" "$BIN" nodes >"$WORK/out-$run.json" )
	done
	kill "$LISTENER"
	exit 0
fi

BUILD=${BUILD:-build}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
BIN=$BUILD/tovrask
[ -x "$BIN" ] || { echo "no binary at $BIN (make build, or set BUILD)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/tovrask-bench-nodes.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/mnt" "$WORK/fake/uci"
python3 "$ROOT/bench/nodes/gen.py" "$WORK/data" "$OPEN" "$CLOSED" "$DROPPED"
cp "$WORK/data/export.uci" "$WORK/fake/uci/export-xray"
: >"$WORK/fake/calls.log"

unshare --mount --net --propagation private bash "$0" --inside "$WORK" "$BIN"

python3 - "$WORK" "${RUNS:-5}" <<'PY'
import json, sys
work, runs = sys.argv[1], int(sys.argv[2])
expect = json.load(open(work + "/data/expect.json"))
walls = []
for run in range(1, runs + 1):
    wall, rss_kib, user, sys_ = open("%s/time-%d.txt" % (work, run)).read().split()[-4:]
    rows = json.load(open("%s/out-%d.json" % (work, run)))
    got = {r["name"]: r["alive"] for r in rows}
    false_dead = sum(1 for n, a in expect.items() if a and not got.get(n))
    false_alive = sum(1 for n, a in expect.items() if not a and got.get(n))
    walls.append(float(wall))
    print("run %d: %d nodes, wall %.2f s (cpu user %s s, sys %s s), peak RSS %.1f MiB, "
          "reachable reported dead %d, unreachable reported alive %d"
          % (run, len(rows), float(wall), user, sys_, int(rss_kib) / 1024, false_dead, false_alive))
    lat = sorted(r["latency_ms"] for r in rows if r["alive"])
    print("  latency of reachable nodes: median %d ms, 99th %d ms, max %d ms"
          % (lat[len(lat) // 2], lat[len(lat) * 99 // 100], lat[-1]))
walls.sort()
print("median wall %.2f s (target < 2.5 s); peak RSS target < 32 MiB; false dead target 0"
      % walls[len(walls) // 2])
PY
