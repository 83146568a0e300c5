#!/usr/bin/env bash
# Benchmark of `tovrask sub update` on a large subscription: a local HTTP
# server (tests/e2e/subserver.py) serves a base64 body of 40,000 links just
# under the 8 MiB body limit, and the subscription's cache already holds
# 40,000 nodes, half of them the same servers (a 15 MB file). The program
# and the baseline (bench/baseline.sh) run side by side, interleaved run by
# run (bench/measure.py), the cache restored before every run: wall and CPU
# time, peak RSS. Both must leave the same nodes in the cache.
# Beside it the program alone reads the same servers as a Clash profile
# (40,000 proxies and rules up to 8 MiB) and as a sing-box body (34,000
# outbounds and a rule set up to 8 MiB) over the same cache; their nodes
# must keep the fingerprints (and so the first sightings) of the links'.
#
# The program uses its real paths (/etc/xray/subs), so everything runs in
# private mount and network namespaces: /etc is an overlay on a tmpfs and
# the server listens on the namespace's own loopback. The configuration comes
# from the uci stand-in of tests/fakes. Needs root (unshare), GNU time, jq
# and python3; RUNS (default 10) sets the number of rounds.
#
#   BUILD=build bash bench/sub/run.sh      (make bench)
#   BASELINE_BIN=/path/to/tovrask ... or BASELINE=COMMIT ...   (bench/baseline.sh)
# Bar: 1 s wall. Goals: 0.5 s wall, under 0.4 s CPU, under 32 MiB peak RSS.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)

if [ "${1-}" = "--inside" ]; then
	WORK=$2 BIN=$3 BASE=$4
	mount -t tmpfs -o mode=0755 bench-tmp "$WORK/mnt"
	mkdir -p "$WORK/mnt/upper" "$WORK/mnt/work"
	mount -t overlay bench-etc -o "lowerdir=/etc,upperdir=$WORK/mnt/upper,workdir=$WORK/mnt/work" /etc
	ip link set lo up
	export PATH="$ROOT/tests/fakes:$PATH" TOVRASK_FAKE_DIR="$WORK/fake"

	routes=$WORK/routes.json
	printf '{"/sub": {"body_file": "%s/data/old.b64"}}' "$WORK" >"$routes"
	others='"/clash": {"body_file": "%s/data/new.yaml"}, "/sing-box": {"body_file": "%s/data/new.json"}' 
	python3 "$ROOT/tests/e2e/subserver.py" http --port 8080 --routes "$routes" --log "$WORK/mnt/http.log" &
	server=$!
	trap 'kill $server' EXIT
	for _ in $(seq 100); do grep -q ready "$WORK/mnt/http.log" 2>/dev/null && break; sleep 0.1; done

	# The cache before the measured update: the old body's 40,000 nodes.
	"$BASE" sub update bench
	cp /etc/xray/subs/bench.json "$WORK/mnt/before.json"
	printf "{\"/sub\": {\"body_file\": \"%s/data/new.b64\"}, $others}" "$WORK" "$WORK" "$WORK" >"$routes"
	restore="cp $WORK/mnt/before.json /etc/xray/subs/bench.json"
	restore="$restore && cp $WORK/mnt/before.json /etc/xray/subs/clash.json"
	restore="$restore && cp $WORK/mnt/before.json /etc/xray/subs/sing-box.json"

	# The same nodes, names, links and stale counts from both programs.
	nodes='[.nodes[] | [.name, .uri, .fingerprint, .stale, .stale_count]]'
	eval "$restore"
	"$BASE" sub update bench
	jq -c "$nodes" /etc/xray/subs/bench.json >"$WORK/mnt/nodes-base.json"
	eval "$restore"
	"$BIN" sub update
	jq -c "$nodes" /etc/xray/subs/bench.json >"$WORK/mnt/nodes-sub.json"
	if ! cmp -s "$WORK/mnt/nodes-base.json" "$WORK/mnt/nodes-sub.json"; then
		echo "sub update: the cache differs from the baseline's" >&2
		exit 1
	fi
	# The other formats: each node with the name and fingerprint (so the
	# first sighting of a kept node) that the links gave it.
	same='[.nodes[] | select(.stale | not) | [.name, .fingerprint]] | sort'
	jq -c "$same" /etc/xray/subs/bench.json >"$WORK/mnt/same-links.json"
	for f in clash sing-box; do
		jq -c "$same" "/etc/xray/subs/$f.json" >"$WORK/mnt/same-$f.json"
		if ! jq -e --slurpfile l "$WORK/mnt/same-links.json" '. - $l[0] == []' "$WORK/mnt/same-$f.json" >/dev/null; then
			echo "sub update: the $f body gave nodes the links did not" >&2
			exit 1
		fi
		printf '%s: %s current nodes\n' "$f" "$(jq length "$WORK/mnt/same-$f.json")"
	done
	printf 'cache before: %s bytes; after: %s bytes, %s nodes (%s stale)\n' \
		"$(stat -c %s "$WORK/mnt/before.json")" "$(stat -c %s /etc/xray/subs/bench.json)" \
		"$(grep -c '"fingerprint"' /etc/xray/subs/bench.json)" \
		"$(grep -c '"stale": true' /etc/xray/subs/bench.json)"

	python3 "$ROOT/bench/measure.py" --runs "${RUNS:-10}" --prepare "$restore" --out "$WORK/measure.json" \
		"sub=$BIN sub update bench" "base=$BASE sub update bench" \
		"clash=$BIN sub update clash" "sing-box=$BIN sub update sing-box"
	exit 0
fi

BUILD=${BUILD:-build}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
BIN=$BUILD/tovrask
[ -x "$BIN" ] || { echo "no binary at $BIN (make build, or set BUILD)" >&2; exit 1; }
BASE=$(bash "$ROOT/bench/baseline.sh")

WORK=$(mktemp -d /tmp/tovrask-bench-sub.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/mnt" "$WORK/fake/uci"
python3 "$ROOT/bench/sub/gen.py" "$WORK/data"
{
	printf "package xray\n"
	for s in bench:sub clash:clash sing-box:sing-box; do
		printf "\nconfig subscription\n\toption name '%s'\n\toption url 'http://127.0.0.1:8080/%s'\n" "${s%%:*}" "${s#*:}"
	done
} >"$WORK/fake/uci/export-xray"
: >"$WORK/fake/calls.log"

unshare --mount --net --propagation private bash "$0" --inside "$WORK" "$BIN" "$BASE"

python3 - "$WORK/measure.json" "$BUILD/bench-sub.json" "$BASE" <<'PY'
import json, sys
m, result, base = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3]
med = lambda name, key: m[name][key]["median"]
out = {"baseline": base}
for name in ("sub", "base", "clash", "sing-box"):
    for key in ("wall_s", "cpu_s", "rss_mib"):
        out["%s_%s" % (name, key)] = med(name, key)
for key in ("wall_s", "cpu_s", "rss_mib"):
    out["sub_over_base_" + key] = med("sub", key) / med("base", key)
json.dump(out, open(result, "w"), indent=2)
wall, cpu, rss = out["sub_wall_s"], out["sub_cpu_s"], out["sub_rss_mib"]
print("sub update wall %.3f s (baseline %.3f, ratio %.2f); bar 1 s: %s, goal 0.5 s: %s" % (
    wall, out["base_wall_s"], out["sub_over_base_wall_s"], "met" if wall <= 1 else "missed",
    "met" if wall <= 0.5 else "missed"))
print("CPU %.3f s (baseline %.3f, ratio %.2f); goal 0.4 s: %s" % (
    cpu, out["base_cpu_s"], out["sub_over_base_cpu_s"], "met" if cpu < 0.4 else "missed"))
print("peak RSS %.1f MiB (baseline %.1f, ratio %.2f); goal 32 MiB: %s" % (
    rss, out["base_rss_mib"], out["sub_over_base_rss_mib"], "met" if rss < 32 else "missed"))
for name in ("clash", "sing-box"):
    wall, rss = out[name + "_wall_s"], out[name + "_rss_mib"]
    print("%s body: wall %.3f s, CPU %.3f s, peak RSS %.1f MiB; target 1.0 s and 48 MiB: %s" % (
        name, wall, out[name + "_cpu_s"], rss, "met" if wall < 1 and rss < 48 else "missed"))
PY
