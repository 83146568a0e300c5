#!/usr/bin/env bash
# Static musl build of the program and its unit tests for one router CPU, in
# build-router-CPU (build-router-CPU-mbedtls3 for that library set), after
# the libraries (scripts/router/build-deps.sh).
# Usage: scripts/router/build.sh CPU [SET]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
cd "$here/../.."

cpu=${1:?usage: build.sh CPU [SET]}
libs=${2:-mbedtls2}
[ -n "${LIB_SUFFIX[$libs]+set}" ] || { echo "unknown library set $libs" >&2; exit 2; }
jobs=${JOBS:-$(nproc)}
bash "$here/build-deps.sh" "$cpu" "$libs"
dir=build-router-$cpu${LIB_SUFFIX[$libs]}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$here/toolchain.cmake" \
  -DROUTER_CPU="$cpu" -DROUTER_LIBS="${LIB_SUFFIX[$libs]#-}" -DTOVRASK_CACHE="$CACHE" >/dev/null
cmake --build "$dir" -j "$jobs" --target unit_tests
cp "$CACHE/$cpu${LIB_SUFFIX[$libs]}/.libraries" "$dir/.libraries"
