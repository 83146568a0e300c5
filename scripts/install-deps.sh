#!/usr/bin/env bash
# Installs every build and test dependency; does nothing when all are present.
set -euo pipefail

pkgs=(
  g++ cmake make pkg-config ninja-build dpkg-dev
  nlohmann-json3-dev libre2-dev libcurl4-openssl-dev libc-ares-dev libmbedtls-dev libyaml-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nftables iproute2 util-linux procps python3 jq hyperfine time
  openssl ca-certificates shellcheck unicode-data clang-format
)

# Node.js and npm for the checks of the LuCI pages (tests/luci). A node that
# is already there (perhaps a newer one with its own npm) is kept.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  pkgs+=(nodejs npm)
fi

# One line per installed architecture of a package: the native one (or an
# architecture-independent one) must be there, or the one named as NAME:ARCH.
native=$(dpkg --print-architecture)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${binary:Package}\t${Status}\n' "$p" 2>/dev/null |
    awk -F'\t' -v p="$p" -v n="$native" \
      '($1 == p || $1 == p ":" n) && $2 == "install ok installed" { ok = 1 } END { exit !ok }' ||
    missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
