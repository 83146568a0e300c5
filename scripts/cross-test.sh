#!/usr/bin/env bash
# Cross-builds the program and the unit tests for other CPUs and runs the unit
# tests under qemu-user: armhf (32-bit ARM) and s390x (64-bit big-endian).
# Usage: scripts/cross-test.sh [ARCH...]   (default: armhf s390x)
# Prints the stripped size of the program for each target at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(armhf s390x)
declare -A triplet=([armhf]=arm-linux-gnueabihf [s390x]=s390x-linux-gnu)
jobs=${JOBS:-$(nproc)}

bash scripts/install-cross-deps.sh "${arches[@]}"

sizes=()
for a in "${arches[@]}"; do
  t=${triplet[$a]:?unknown architecture $a}
  dir=build-cross-$a
  echo "== $a: configure and build in $dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/scripts/cross/$a.cmake" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== $a: unit tests under qemu-user"
  # The end-to-end tests drive the program inside network namespaces with the
  # build machine's nft and ip; they stay with the native build.
  (cd "$dir" && ctest --output-on-failure -j "$jobs" -R '^unit\.')
  "$t-strip" -o "$dir/tovrask.stripped" "$dir/tovrask"
  sizes+=("$a $(stat -c %s "$dir/tovrask.stripped") bytes (stripped, $(file -b "$dir/tovrask" | cut -d, -f1-2))")
done

echo "== stripped size of tovrask"
printf '%s\n' "${sizes[@]}"
