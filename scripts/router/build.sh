#!/usr/bin/env bash
# Static musl build of the program and its unit tests for one router CPU, in
# build-router-CPU, after the libraries (scripts/router/build-deps.sh).
# Usage: scripts/router/build.sh CPU
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
cd "$here/../.."

cpu=${1:?usage: build.sh CPU}
jobs=${JOBS:-$(nproc)}
bash "$here/build-deps.sh" "$cpu"
dir=build-router-$cpu
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$here/toolchain.cmake" \
  -DROUTER_CPU="$cpu" -DTOVRASK_CACHE="$CACHE" >/dev/null
cmake --build "$dir" -j "$jobs" --target unit_tests
