#!/usr/bin/env bash
# make router-test (outside CI): for each router CPU and each library set
# (env.sh: mbedTLS 2.28 with curl 7.88, as OpenWrt 23.05; mbedTLS 3.6 with
# curl 8.x, as 24.10), a static musl build of the program and its unit tests
# with libraries built as OpenWrt builds them, run under Debian's
# qemu-user-static:
#   - every unit test;
#   - selftest;
#   - gen of the examples and of varied configurations, and the nodes report
#     (node fingerprints), byte-identical to the build machine's own program;
#   - sub update over HTTPS on loopback, and against a name server that never
#     answers (tests/e2e/test_sub.py, the program under qemu);
#   - the stripped size of the static program and an estimate of a
#     dynamically linked one.
# Usage: scripts/router/test.sh [CPU...]   (default: mipsel mips aarch64 arm)
#   ROUTER_LIBS="mbedtls3" picks library sets (default: mbedtls2 mbedtls3).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
cd "$here/../.."

cpus=("$@")
[ ${#cpus[@]} -gt 0 ] || cpus=("${ROUTER_CPUS[@]}")
read -r -a sets <<<"${ROUTER_LIBS:-${LIB_SETS[*]}}"
for libs in "${sets[@]}"; do
  [ -n "${LIB_SUFFIX[$libs]+set}" ] || { echo "unknown library set $libs" >&2; exit 2; }
done
jobs=${JOBS:-$(nproc)}

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
if ! command -v qemu-mips-static >/dev/null || ! command -v llvm-nm >/dev/null; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends qemu-user-static llvm
fi

# The reference: the build machine's own program.
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs" --target tovrask
ref=$PWD/build/tovrask

report=()
for cpu in "${cpus[@]}"; do
  [ -n "${ZIG_TARGET[$cpu]:-}" ] || { echo "unknown CPU $cpu" >&2; exit 2; }
  for libs in "${sets[@]}"; do
    start=$(date +%s)
    name="$cpu${LIB_SUFFIX[$libs]}"
    echo "== $name: build"
    bash "$here/build.sh" "$cpu" "$libs"
    dir=$PWD/build-router-$name
    # The program as the tests run it: through the emulator.
    printf '#!/bin/sh\nexec %s %s "$@"\n' "${QEMU[$cpu]}" "$dir/tovrask" >"$dir/tovrask-emulated"
    chmod +x "$dir/tovrask-emulated"
    echo "== $name: unit tests"
    (cd "$dir" && ctest --output-on-failure -j "$jobs" -R '^unit\.')
    echo "== $name: selftest"
    "$dir/tovrask-emulated" selftest >/dev/null
    echo "== $name: gen and nodes against the build machine's program"
    TOVRASK_BIN=$dir/tovrask-emulated TOVRASK_REF_BIN=$ref PYTHONDONTWRITEBYTECODE=1 \
      python3 tests/router/test_same_output.py
    echo "== $name: sub update over HTTPS and with a silent name server"
    # The set's name is the major version of its mbedTLS, which decides what
    # a certificate may name (as CMakeLists.txt tells ctest).
    TOVRASK_BIN=$dir/tovrask-emulated TOVRASK_TLS=$libs PYTHONDONTWRITEBYTECODE=1 python3 tests/e2e/test_sub.py \
      TLS.test_https_verified_against_the_system_store NameResolution
    llvm-strip -o "$dir/tovrask.stripped" "$dir/tovrask"
    report+=("$name (${ZIG_TARGET[$cpu]}, ${ZIG_CPU[$cpu]}, $(cat "$dir/.libraries")): passed in $(($(date +%s) - start)) s"
      "$(python3 "$here/sizes.py" "$dir/tovrask" "$dir/tovrask.stripped")")
  done
done

echo "== router-test"
printf '%s\n' "${report[@]}"
