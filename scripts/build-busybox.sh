#!/usr/bin/env bash
# Builds the busybox that the package-script tests run under: Debian's busybox
# source package, configured with exactly the options that an OpenWrt
# release's default build turns on (every other option off): 23.05.5's
# (tests/packaging/busybox-openwrt-23.05.txt), so no setsid, cksum, timeout,
# nohup, stat or tr character classes; or 24.10's, which adds setsid
# (busybox-openwrt-24.10.txt, on top of 23.05's list).
#
# Each build is kept outside the repository, in
# ${XDG_CACHE_HOME:-$HOME/.cache}/tovrask/busybox/KEY (KEY: a digest of the
# option list, of this script and of the source version), and is reused while
# it is there. Prints, for each release, the directory that holds `busybox`
# and `bin/`, one link per applet (nothing else), on standard output.
#
# Usage: scripts/build-busybox.sh [RELEASE...]   (23.05, the default; 24.10)
set -euo pipefail
trap 'echo "build-busybox: failed at line $LINENO" >&2' ERR
here=$(cd "$(dirname "$0")" && pwd)
self=$here/$(basename "$0")
lists=$here/../tests/packaging
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tovrask/busybox
mkdir -p "$cache"

# One build at a time (ctest runs tests in parallel).
exec 9>"$cache/.lock"
flock 9

# The source version is part of the key: a point release of the source
# package builds anew. `apt-cache showsrc` needs a deb-src entry (deb-src.sh).
srcversion() {
  apt-cache showsrc busybox 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -V | tail -n1
}
version=$(srcversion)
[ -n "$version" ] || { bash "$here/deb-src.sh" busybox && version=$(srcversion); }
[ -n "$version" ] || { echo "build-busybox: no busybox source package found" >&2; exit 1; }

# build OPTIONS: builds (or finds) the busybox of one option list and prints
# its directory.
build() {
  local options=$1 key out work src opt
  key=$( (cat "$options" "$self"; echo "$version") | sha256sum | cut -c1-16)
  out=$cache/$key
  if [ -f "$out/.complete" ]; then
    echo "$out"
    return 0
  fi

  work=$cache/.work
  rm -rf "$work" "$out"
  mkdir -p "$work"
  (cd "$work" && apt-get source -qq "busybox=$version" >/dev/null 2>&1) ||
    { echo "build-busybox: apt-get source busybox=$version failed" >&2; return 1; }
  src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'busybox-*' | head -n1)
  [ -n "$src" ] || { echo "build-busybox: nothing unpacked" >&2; return 1; }

  # The configuration: every bool symbol of the source's Kconfig files is set,
  # on when the list names it and off otherwise; the few numbers and strings
  # take their defaults. (allnoconfig followed by oldconfig would ask about the
  # options that the listed ones make visible, and default some of them on.)
  cd "$src"
  make -s allnoconfig >/dev/null 2>&1 # generates the Config.in files
  find . -name Config.in -exec awk '
    /^[ \t]*(menu)?config [A-Z0-9_]+/ { name = $2; next }
    name != "" && /^[ \t]*(bool|tristate|int|string|hex)/ { print $1, name; name = "" }
  ' {} + | sort -u >"$work/symbols"
  awk 'NR == FNR { if ($0 !~ /^#/ && $0 != "") on[$0] = 1; next }
       $1 == "bool" { n = "CONFIG_" $2; print (n in on) ? n "=y" : "# " n " is not set" }' \
    "$options" "$work/symbols" >.config
  { yes "" || true; } | make -s oldconfig >/dev/null 2>&1
  # Options of the list that this source does not have (newer than it) are
  # named, so that a difference is never silent.
  while read -r opt; do
    case $opt in '#'* | '') continue ;; esac
    grep -qx "$opt=y" .config || echo "build-busybox: $opt is not in busybox $version" >&2
  done <"$options"
  make -s -j "$(($(nproc) < 4 ? $(nproc) : 4))" >"$work/build.log" 2>&1 || { tail -n 30 "$work/build.log" >&2; return 1; }
  make -s install CONFIG_PREFIX="$work/install" >/dev/null 2>&1

  mkdir -p "$out/bin"
  cp busybox "$out/busybox"
  # One flat directory of applet links, as PATH for the tests.
  find "$work/install" -type l -printf '%f\n' | sort -u | while read -r applet; do
    ln -s ../busybox "$out/bin/$applet"
  done
  cp .config "$out/config"
  echo "$version" >"$out/.complete"
  cd /
  rm -rf "$work"
  echo "$out"
}

releases=("$@")
[ ${#releases[@]} -gt 0 ] || releases=(23.05)
for release in "${releases[@]}"; do
  case $release in
  23.05) options=$lists/busybox-openwrt-23.05.txt ;;
  24.10)
    options=$cache/.options-24.10
    cat "$lists/busybox-openwrt-23.05.txt" "$lists/busybox-openwrt-24.10.txt" >"$options"
    ;;
  *) echo "build-busybox: no option list for OpenWrt $release" >&2; exit 2 ;;
  esac
  build "$options"
done
