#!/usr/bin/env bash
# Unpacks Debian's source packages of the libraries that the musl builds link
# into the cache (CACHE/src/NAME): a deb-src entry for the build machine's own
# suite is added once, then `apt-get source`. Does nothing for a package that
# is already there.
# Usage: scripts/router/fetch-sources.sh PACKAGE...
set -euo pipefail
. "$(dirname "$0")/env.sh"

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "$@"; do
  [ -f "$CACHE/src/$p/.complete" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# apt-get source unpacks with dpkg-source.
command -v dpkg-source >/dev/null || $SUDO apt-get install -y -qq --no-install-recommends dpkg-dev

list=/etc/apt/sources.list.d/tovrask-src.sources
if ! apt-get source --print-uris "${missing[0]}" >/dev/null 2>&1; then
  . /etc/os-release
  $SUDO tee "$list" >/dev/null <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $VERSION_CODENAME $VERSION_CODENAME-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $VERSION_CODENAME-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  $SUDO apt-get update -qq
fi

for p in "${missing[@]}"; do
  work=$CACHE/src/.get-$p
  rm -rf "$work" "$CACHE/src/$p"
  mkdir -p "$work"
  (cd "$work" && apt-get source -qq -o APT::Sandbox::User="$(id -un)" "$p" >/dev/null)
  dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n1)
  [ -n "$dir" ] || { echo "apt-get source $p: nothing unpacked" >&2; exit 1; }
  mv "$dir" "$CACHE/src/$p"
  basename "$dir" >"$CACHE/src/$p/.complete"
  rm -rf "$work"
done
