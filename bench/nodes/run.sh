#!/usr/bin/env bash
# Benchmark of `tovrask nodes` on 5,000 cached nodes (bench/nodes/gen.py),
# all inside a private network namespace: 3,000 reachable, 1,000 on a
# closed port, 800 whose SYNs an nft rule drops, 200 host names resolved
# through /etc/hosts. A private mount namespace gives /etc an overlay on a
# tmpfs, so the host's /etc/hosts and /etc/xray are never touched. The glibc
# and the musl program and the previous commit's of each (bench/programs.sh)
# run side by side, interleaved run by run (bench/measure.py), each under a
# soft limit of 1,024 open files (`ulimit -Sn 1024`, the hard limit left as
# the system's: the program raises its soft limit and probes in one wave),
# and the two current ones also under a hard limit of 1,024 (`ulimit -n
# 1024`: nothing to raise, today's budget, in waves): wall and CPU time,
# peak RSS, page faults, and for every run how many reachable nodes it
# reported dead and how many unreachable ones alive.
#
#   bash bench/nodes/run.sh      (make bench)
#   GLIBC_BIN=... MUSL_BIN=... BASELINE=COMMIT ...   (bench/programs.sh)
# Target: under 2.1 s (the 2 s probe deadline is the floor), under 32 MiB
# peak RSS and no reachable node reported dead.
# RUNS (default 5) sets the number of rounds; BENCH_PREFIX a command to run
# each measurement under. On a machine busy with other work, "chrt -f 50"
# keeps the scheduler's queue out of the figure (report both).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OPEN=18080 CLOSED=18081 DROPPED=18082

if [ "${1-}" = "--inside" ]; then
	WORK=$2
	. "$WORK/programs.env"
	ip link set lo up
	. "$ROOT/bench/private_etc.sh"
	private_etc "$WORK"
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
	commands=()
	for entry in "${PROGRAMS[@]}"; do
		name=${entry%%=*} prog=${entry#*=}
		commands+=("$name=${BENCH_PREFIX-} bash -c 'ulimit -Sn 1024 && exec $prog nodes'")
	done
	for entry in "${PROGRAMS[@]:0:2}"; do
		name=${entry%%=*} prog=${entry#*=}
		commands+=("$name-hard=${BENCH_PREFIX-} bash -c 'ulimit -n 1024 && exec $prog nodes'")
	done
	python3 "$ROOT/bench/measure.py" --runs "${RUNS:-5}" --warmup 1 --stdout-dir "$WORK/out" \
		--out "$WORK/measure.json" "${RATIOS[@]}" --ratio glibc/glibc-hard --ratio musl/musl-hard "${commands[@]}"
	kill "$LISTENER"
	exit 0
fi

. "$ROOT/bench/programs.sh"
WORK=$(mktemp -d /tmp/tovrask-bench-nodes.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/mnt" "$WORK/fake/uci"
declare -p PROGRAMS RATIOS >"$WORK/programs.env"
python3 "$ROOT/bench/nodes/gen.py" "$WORK/data" "$OPEN" "$CLOSED" "$DROPPED"
cp "$WORK/data/export.uci" "$WORK/fake/uci/export-xray"
: >"$WORK/fake/calls.log"

unshare --mount --net --propagation private bash "$0" --inside "$WORK"

: >"$WORK/allocs.txt"
python3 "$ROOT/bench/report.py" "$WORK/measure.json" "$WORK/allocs.txt" "$OUT/bench-nodes.json" node \
	"nodes: glibc %(glibc_wall_s).3f s, musl %(musl_wall_s).3f s under a soft limit of 1,024 (target 2.1 s); under a hard limit of 1,024: glibc %(glibc_hard_wall_s).3f s, musl %(musl_hard_wall_s).3f s"
python3 - "$WORK" "${RUNS:-5}" <<'PY'
import json, sys
work, runs = sys.argv[1], int(sys.argv[2])
expect = json.load(open(work + "/data/expect.json"))
m = json.load(open(work + "/measure.json"))
# The same records from every program, but for what the probes decide.
def stable(name):
    rows = json.load(open("%s/out/%s-%d.out" % (work, name, runs)))
    return [{k: v for k, v in r.items() if k not in ("alive", "latency_ms", "source")} for r in rows]
want = stable("glibc")
for name in m:
    if stable(name) != want:
        sys.exit("nodes: %s's records differ from the glibc program's" % name)
print("every program gave the same %d records (names, groups, protocols, tags, fingerprints, stale)" % len(want))
for name in m:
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
PY
