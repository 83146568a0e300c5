#!/usr/bin/env bash
# Prepares what `make cross-test` needs; does nothing when all is present:
#   - the cross compilers and qemu-user, installed as ordinary packages;
#   - per target architecture, a sysroot in build-cross-sysroot/ARCH holding
#     that architecture's libraries (RE2, libcurl, OpenSSL, GoogleTest and
#     everything they load, with libc for the emulator). The packages are
#     only downloaded and unpacked there, never installed: installed foreign
#     architectures would tie the versions of the build machine's own
#     libraries to what every architecture's archive carries.
#   armhf: 32-bit ARM, little-endian, as on most small routers
#   s390x: 64-bit big-endian, the big-endian target Debian still builds
# Usage: scripts/install-cross-deps.sh [ARCH...]   (default: armhf s390x)
set -euo pipefail
cd "$(dirname "$0")/.."

arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(armhf s390x)
declare -A triplet=([armhf]=arm-linux-gnueabihf [s390x]=s390x-linux-gnu)
libs=(libc6 libre2-dev libcurl4-openssl-dev libssl-dev libgtest-dev libgmock-dev)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive

pkgs=(qemu-user file cmake pkg-config)
for a in "${arches[@]}"; do pkgs+=("g++-${triplet[$a]:?unknown architecture $a}"); done
native=$(dpkg --print-architecture)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${binary:Package}\t${Status}\n' "$p" 2>/dev/null |
    awk -F'\t' -v p="$p" -v n="$native" \
      '($1 == p || $1 == p ":" n) && $2 == "install ok installed" { ok = 1 } END { exit !ok }' ||
    missing+=("$p")
done
updated=0
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  updated=1
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

. /etc/os-release
for a in "${arches[@]}"; do
  root=$PWD/build-cross-sysroot/$a
  # The stamp names what went in: a sysroot made from another list is redone.
  stamp="${libs[*]} libc-bin"
  [ "$(cat "$root/.complete" 2>/dev/null)" = "$stamp" ] && continue
  if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
    $SUDO dpkg --add-architecture "$a"
    updated=0
  fi
  [ $updated = 1 ] || { $SUDO apt-get update -qq; updated=1; }
  debs=$(mktemp -d)
  mkdir -p "$debs/partial"
  want=()
  for l in "${libs[@]}"; do want+=("$l:$a"); done
  # Download only: apt resolves the whole dependency closure as for an install
  # (libc6 named, or its resolver gives up; versions from the release itself,
  # as the security archive does not carry every architecture).
  $SUDO apt-get install -d -y -qq --no-install-recommends -t "$VERSION_CODENAME" \
    -o Dir::Cache::archives="$debs" "${want[@]}"
  # libc-bin: the C.UTF-8 locale, whose case tables are in the byte order of
  # the architecture (the build machine's own do not load on big-endian).
  (cd "$debs" && apt-get download -qq nlohmann-json3-dev "libc-bin:$a")
  rm -rf "$root"
  mkdir -p "$root"
  for d in "$debs"/*_"$a".deb "$debs"/*_all.deb; do
    [ -e "$d" ] && dpkg-deb -x "$d" "$root"
  done
  rm -rf "$debs"
  echo "$stamp" >"$root/.complete"
done
