#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer, address and undefined-behaviour
# sanitizers, then runs each one in turn.
#
#   fuzz/run.sh [SECONDS] [TARGET...]   (default: 600 seconds, every target)
#
# Targets: sharelink (ParseShareLink), b64decode, uci_export (the UCI export
# reader and mapping). Outputs, working corpora and crash files go to
# fuzz/out/. The compiler needs libstdc++'s std::expected, which older clang
# releases cannot compile: set CXX, or the newest clang++-N found is used.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=$here/out
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(sharelink b64decode uci_export)

if [ -z "${CXX:-}" ]; then
  # Debian 12's default clang (14) is too old; 19 comes from its own archive.
  if ! compgen -c | grep -qE '^clang\+\+-(1[6-9]|2[0-9])$'; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-19 libclang-rt-19-dev >/dev/null
  fi
  for v in 21 20 19 18 17 16; do
    if command -v "clang++-$v" >/dev/null; then CXX=clang++-$v; break; fi
  done
  CXX=${CXX:-clang++}
fi

flags=(-std=c++2b -g -O1 -I"$root/src"
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)

sources() {
  case $1 in
    sharelink|b64decode) echo "$root"/src/sharelink/*.cc "$root"/src/platform/*.cc ;;
    uci_export) echo "$root"/src/model/*.cc "$root"/src/platform/*.cc ;;
    *) echo "unknown target: $1" >&2; exit 2 ;;
  esac
}

# Every target compiles the platform layer, whose name lookups are c-ares's.
libs() {
  case $1 in
    uci_export) pkg-config --libs re2 libcares ;;
    *) pkg-config --libs libcares ;;
  esac
}

mkdir -p "$out"
for t in "${targets[@]}"; do
  echo "== build $t with $CXX"
  # shellcheck disable=SC2046
  "$CXX" "${flags[@]}" -o "$out/$t" "$here/${t}_fuzz.cc" $(sources "$t") $(libs "$t")
done

for t in "${targets[@]}"; do
  corpus=$out/corpus-$t
  mkdir -p "$corpus"
  cp -n "$here/corpus/$t"/* "$corpus"/ 2>/dev/null || true
  dict=()
  [ -f "$here/$t.dict" ] && dict=(-dict="$here/$t.dict")
  echo "== run $t for ${seconds}s"
  set +e
  "$out/$t" -max_total_time="$seconds" -print_final_stats=1 -max_len=4096 \
    -artifact_prefix="$out/$t-" "${dict[@]}" "$corpus" >"$out/$t.log" 2>&1
  rc=$?
  set -e
  grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss|SUMMARY|Done )' "$out/$t.log" || true
  if [ $rc -ne 0 ]; then
    tail -n 40 "$out/$t.log" >&2
    echo "== $t FAILED (status $rc): see $out/$t.log" >&2
    exit 1
  fi
done
