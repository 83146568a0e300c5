#!/usr/bin/env bash
# Benchmark of `tovrask check --json` on the large router configuration of
# bench/gen (bench/gen/gen.py: 10,000 cached subscription nodes, 100 groups,
# 20 chains, 1,000 rules, 100,000 list lines), without the core: no xray on
# PATH, so neither its version nor `xray -test` runs (the finding that it is
# missing is part of the answer). Wall and CPU time and peak RSS, median of
# RUNS rounds (default 10; bench/measure.py).
#
# The program reads its real paths (/etc/xray/subs, /etc/xray/lists) and
# looks at nftables and /proc, so it runs in private mount and network
# namespaces where /etc is an overlay on a tmpfs: nothing of the host is
# touched or read. The configuration comes from the uci stand-in of
# tests/fakes. Needs root (unshare), GNU time and python3.
#
#   BUILD=build bash bench/check/run.sh
# Bar: 1 s wall.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)

if [ "${1-}" = "--inside" ]; then
	WORK=$2 BIN=$3
	ip link set lo up
	. "$ROOT/bench/private_etc.sh"
	private_etc "$WORK"
	install_gen_data "$WORK"
	# Of the stand-ins, uci alone: the core is not there.
	export PATH="$WORK/path:/usr/sbin:/usr/bin:/sbin:/bin" TOVRASK_FAKE_DIR="$WORK/fake"

	"$BIN" check >"$WORK/findings.txt" || [ $? -eq 1 ]
	printf 'findings: %s\n' "$(tail -n 1 "$WORK/findings.txt")"
	[ -z "${SHOW-}" ] || cat "$WORK/findings.txt"
	# check exits 1 when it finds an error (here: no core); that is an answer.
	python3 "$ROOT/bench/measure.py" --runs "${RUNS:-10}" --out "$WORK/measure.json" \
		"check=sh -c '\"\$0\" check --json >/dev/null; [ \$? -le 1 ]' $BIN"
	exit 0
fi

BUILD=${BUILD:-build}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
BIN=$BUILD/tovrask
[ -x "$BIN" ] || { echo "no binary at $BIN (make build, or set BUILD)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/tovrask-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/mnt" "$WORK/fake/uci" "$WORK/path"
ln -s "$ROOT/tests/fakes/uci" "$WORK/path/uci"
python3 "$ROOT/bench/gen/gen.py" "$WORK/data"
cp "$WORK/data/export.uci" "$WORK/fake/uci/export-xray"
: >"$WORK/fake/calls.log"

unshare --mount --net --propagation private bash "$0" --inside "$WORK" "$BIN"

python3 - "$WORK/measure.json" "$BUILD/bench-check.json" <<'PY'
import json, sys
m, result = json.load(open(sys.argv[1]))["check"], sys.argv[2]
out = {key: m[key]["median"] for key in ("wall_s", "cpu_s", "rss_mib")}
json.dump(out, open(result, "w"), indent=2)
print("check %.3f s wall (%.3f-%.3f), %.2f s CPU, %.1f MiB; bar 1 s: %s" % (
    out["wall_s"], m["wall_s"]["min"], m["wall_s"]["max"], out["cpu_s"], out["rss_mib"],
    "met" if out["wall_s"] < 1 else "missed"))
PY
