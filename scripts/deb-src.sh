#!/usr/bin/env bash
# Makes `apt-get source PACKAGE` work on the build machine: installs
# dpkg-dev (which unpacks source packages) and, when no deb-src entry serves
# PACKAGE yet, adds one for the machine's own suite and its updates and
# security suites, then updates the lists. With SUITE (a Debian code name,
# such as trixie), an entry for that suite's sources alone is added when
# none is there: source packages only, so nothing the machine installs
# comes from it. Run under one lock: the busybox and the musl libraries may
# be prepared at the same time, and apt allows one writer.
# Usage: scripts/deb-src.sh PACKAGE [SUITE]
set -euo pipefail
pkg=${1:?usage: deb-src.sh PACKAGE [SUITE]}
suite=${2:-}

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive

exec 9>"${TMPDIR:-/tmp}/tovrask-deb-src.lock"
flock 9

command -v dpkg-source >/dev/null || $SUDO apt-get install -y -qq --no-install-recommends dpkg-dev >/dev/null

if [ -n "$suite" ]; then
  list=/etc/apt/sources.list.d/tovrask-src-$suite.sources
  if [ ! -f "$list" ]; then
    $SUDO tee "$list" >/dev/null <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    $SUDO apt-get update -qq
  fi
  exit 0
fi

apt-get source --print-uris "$pkg" >/dev/null 2>&1 && exit 0
. /etc/os-release
$SUDO tee /etc/apt/sources.list.d/tovrask-src.sources >/dev/null <<SRC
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
apt-get source --print-uris "$pkg" >/dev/null 2>&1 ||
  { echo "deb-src: no source package $pkg found" >&2; exit 1; }
