#!/usr/bin/env bash
# Benchmark of `tovrask sub update` on a large subscription: a local HTTP
# server (tests/e2e/subserver.py) serves a base64 body of 40,000 links just
# under the 8 MiB body limit, and the subscription's cache already holds
# 40,000 nodes, half of them the same servers. Measures the wall time
# (hyperfine, the cache restored before every run) and the peak RSS.
#
# The program uses its real paths (/etc/xray/subs), so everything runs in
# private mount and network namespaces: /etc is an overlay on a tmpfs and
# the server listens on the namespace's own loopback. The configuration comes
# from the uci stand-in of tests/fakes. Needs root (unshare), hyperfine and
# /usr/bin/time.
#
#   BUILD=build bash bench/sub/run.sh
# Targets: under 1 s and under 48 MiB peak RSS.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)

if [ "${1-}" = "--inside" ]; then
	WORK=$2 BIN=$3
	mount -t tmpfs -o mode=0755 bench-tmp "$WORK/mnt"
	mkdir -p "$WORK/mnt/upper" "$WORK/mnt/work"
	mount -t overlay bench-etc -o "lowerdir=/etc,upperdir=$WORK/mnt/upper,workdir=$WORK/mnt/work" /etc
	ip link set lo up
	export PATH="$ROOT/tests/fakes:$PATH" TOVRASK_FAKE_DIR="$WORK/fake"

	routes=$WORK/routes.json
	printf '{"/sub": {"body_file": "%s/data/old.b64"}}' "$WORK" >"$routes"
	python3 "$ROOT/tests/e2e/subserver.py" http --port 8080 --routes "$routes" --log "$WORK/mnt/http.log" &
	server=$!
	trap 'kill $server' EXIT
	for _ in $(seq 100); do grep -q ready "$WORK/mnt/http.log" 2>/dev/null && break; sleep 0.1; done

	# The cache before the measured update: the old body's 40,000 nodes.
	"$BIN" sub update
	cp /etc/xray/subs/bench.json "$WORK/mnt/before.json"
	printf '{"/sub": {"body_file": "%s/data/new.b64"}}' "$WORK" >"$routes"
	restore="cp $WORK/mnt/before.json /etc/xray/subs/bench.json"

	$restore
	"$BIN" sub update
	printf 'cache before: %s bytes; after: %s bytes, %s nodes (%s stale)\n' \
		"$(stat -c %s "$WORK/mnt/before.json")" "$(stat -c %s /etc/xray/subs/bench.json)" \
		"$(grep -c '"fingerprint"' /etc/xray/subs/bench.json)" \
		"$(grep -c '"stale": true' /etc/xray/subs/bench.json)"

	hyperfine -N --warmup 2 --runs "${RUNS:-10}" --export-json "$WORK/hyperfine.json" \
		--prepare "$restore" -n "sub update" "$BIN sub update"

	$restore
	/usr/bin/time -v "$BIN" sub update 2>"$WORK/time.txt"
	exit 0
fi

BUILD=${BUILD:-build}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
BIN=$BUILD/tovrask
[ -x "$BIN" ] || { echo "no binary at $BIN (make build, or set BUILD)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/tovrask-bench-sub.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/mnt" "$WORK/fake/uci"
python3 "$ROOT/bench/sub/gen.py" "$WORK/data"
printf "package xray\n\nconfig subscription\n\toption name 'bench'\n\toption url 'http://127.0.0.1:8080/sub'\n" \
	>"$WORK/fake/uci/export-xray"
: >"$WORK/fake/calls.log"

unshare --mount --net --propagation private bash "$0" --inside "$WORK" "$BIN"

python3 - "$WORK" "$BUILD/bench-sub.json" <<'PY'
import json, re, sys
work, result = sys.argv[1], sys.argv[2]
run = json.load(open(work + "/hyperfine.json"))["results"][0]
text = open(work + "/time.txt").read()
rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1)) / 1024
out = {"mean_s": run["mean"], "stddev_s": run["stddev"], "max_s": run["max"], "peak_rss_mib": rss}
json.dump(out, open(result, "w"), indent=2)
print("sub update %.1f ms ± %.1f (max %.1f)   peak RSS %.1f MiB" % (
    run["mean"] * 1e3, run["stddev"] * 1e3, run["max"] * 1e3, rss))
print("time < 1 s: %s; peak RSS < 48 MiB: %s" % (
    "met" if run["mean"] < 1 else "missed", "met" if rss < 48 else "missed"))
PY
