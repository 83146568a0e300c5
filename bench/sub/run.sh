#!/usr/bin/env bash
# Benchmark of `tovrask sub update` on a large subscription: a local HTTP
# server (tests/e2e/subserver.py) serves a base64 body of 40,000 links just
# under the 8 MiB body limit, and the subscription's cache already holds
# 40,000 nodes, half of them the same servers (a 15 MB file). The glibc and
# the musl program and the previous commit's of each (bench/programs.sh)
# run side by side, interleaved run by run (bench/measure.py), the cache
# restored before every run: wall and CPU time, peak RSS, page faults; the
# musl program also pinned to 1, 2 and 4 CPUs (taskset: it parses the links
# on as many threads as it may use CPUs); then the allocations of each (a
# counting operator new) per link. All must leave the same nodes in the cache.
# Beside them both programs read the same servers as a Clash profile
# (40,000 proxies and rules up to 8 MiB) and as a sing-box body (34,000
# outbounds and a rule set up to 8 MiB) over the same cache; their nodes
# must keep the fingerprints (and so the first sightings) of the links'.
#
# The program uses its real paths (/etc/xray/subs), so everything runs in
# private mount and network namespaces: /etc is an overlay on a tmpfs and
# the server listens on the namespace's own loopback. The configuration comes
# from the uci stand-in of tests/fakes. Needs root (unshare), GNU time, jq,
# taskset and python3; RUNS (default 10) sets the number of rounds.
#
#   bash bench/sub/run.sh      (make bench)
#   GLIBC_BIN=... MUSL_BIN=... BASELINE=COMMIT ...   (bench/programs.sh)
# Targets: under 0.5 s wall and 32 MiB peak RSS on both builds.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)

if [ "${1-}" = "--inside" ]; then
	WORK=$2
	. "$WORK/programs.env"
	. "$ROOT/bench/private_etc.sh"
	private_etc "$WORK"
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
	"$BASE_GLIBC" sub update bench
	cp /etc/xray/subs/bench.json "$WORK/mnt/before.json"
	printf "{\"/sub\": {\"body_file\": \"%s/data/new.b64\"}, $others}" "$WORK" "$WORK" "$WORK" >"$routes"
	restore="cp $WORK/mnt/before.json /etc/xray/subs/bench.json"
	restore="$restore && cp $WORK/mnt/before.json /etc/xray/subs/clash.json"
	restore="$restore && cp $WORK/mnt/before.json /etc/xray/subs/sing-box.json"

	# The same nodes, names, links and stale counts from every program.
	nodes='[.nodes[] | [.name, .uri, .fingerprint, .stale, .stale_count]]'
	commands=()
	for entry in "${PROGRAMS[@]}"; do
		name=${entry%%=*} prog=${entry#*=}
		eval "$restore"
		"$prog" sub update bench
		jq -c "$nodes" /etc/xray/subs/bench.json >"$WORK/mnt/nodes-$name.json"
		if ! cmp -s "$WORK/mnt/nodes-$name.json" "$WORK/mnt/nodes-glibc.json"; then
			echo "sub update: $name's cache differs from the glibc program's" >&2
			exit 1
		fi
		commands+=("$name=$prog sub update bench")
	done
	# The other formats: each node with the name and fingerprint (so the
	# first sighting of a kept node) that the links gave it.
	same='[.nodes[] | select(.stale | not) | [.name, .fingerprint]] | sort'
	eval "$restore"
	"$GLIBC_PROG" sub update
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

	# The musl programs on 1, 2 and 4 CPUs: as many threads parse the links.
	pinned=()
	for cpus in 0 0-1 0-3; do
		pinned+=("musl-cpus-$cpus=taskset -c $cpus $MUSL_PROG sub update bench")
		pinned+=("base-musl-cpus-$cpus=taskset -c $cpus $BASE_MUSL_PROG sub update bench")
	done
	python3 "$ROOT/bench/measure.py" --runs "${RUNS:-10}" --prepare "$restore" --out "$WORK/measure.json" \
		"${RATIOS[@]}" --ratio musl-cpus-0/musl-cpus-0-3 --ratio musl-cpus-0-1/musl-cpus-0-3 \
		--ratio base-musl-cpus-0/base-musl-cpus-0-3 --ratio base-musl-cpus-0-1/base-musl-cpus-0-3 \
		--ratio musl-clash/glibc-clash --ratio musl-sing-box/glibc-sing-box \
		"${commands[@]}" "${pinned[@]}" \
		"glibc-clash=$GLIBC_PROG sub update clash" "musl-clash=$MUSL_PROG sub update clash" \
		"glibc-sing-box=$GLIBC_PROG sub update sing-box" "musl-sing-box=$MUSL_PROG sub update sing-box"
	PREPARE=$restore count_allocs "$WORK/allocs.txt" 40000 sub update bench
	exit 0
fi

. "$ROOT/bench/programs.sh"
WORK=$(mktemp -d /tmp/tovrask-bench-sub.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/mnt" "$WORK/fake/uci"
{
	declare -p PROGRAMS COUNTING RATIOS
	printf 'BASE_GLIBC=%q GLIBC_PROG=%q MUSL_PROG=%q BASE_MUSL_PROG=%q\n' "$BASE_GLIBC" "$GLIBC" "$MUSL" "$BASE_MUSL"
	declare -f count_allocs
} >"$WORK/programs.env"
python3 "$ROOT/bench/sub/gen.py" "$WORK/data"
{
	printf "package xray\n"
	for s in bench:sub clash:clash sing-box:sing-box; do
		printf "\nconfig subscription\n\toption name '%s'\n\toption url 'http://127.0.0.1:8080/%s'\n" "${s%%:*}" "${s#*:}"
	done
} >"$WORK/fake/uci/export-xray"
: >"$WORK/fake/calls.log"

unshare --mount --net --propagation private bash "$0" --inside "$WORK"

python3 "$ROOT/bench/report.py" "$WORK/measure.json" "$WORK/allocs.txt" "$OUT/bench-sub.json" link \
	"sub update: glibc %(glibc_wall_s).3f s, %(glibc_rss_mib).1f MiB; musl %(musl_wall_s).3f s, %(musl_rss_mib).1f MiB (targets 0.5 s, 32 MiB); musl on 1, 2, 4 CPUs: %(musl_cpus_0_wall_s).3f, %(musl_cpus_0_1_wall_s).3f, %(musl_cpus_0_3_wall_s).3f s (the previous commit's: %(base_musl_cpus_0_wall_s).3f, %(base_musl_cpus_0_1_wall_s).3f, %(base_musl_cpus_0_3_wall_s).3f s)"
