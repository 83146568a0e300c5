#!/usr/bin/env bash
# Unpacks Debian's source packages of the libraries that the musl builds link
# into the cache (CACHE/src/NAME) with `apt-get source` (scripts/deb-src.sh
# adds the deb-src entry it needs). Does nothing for a package that
# is already there.
# Usage: scripts/router/fetch-sources.sh PACKAGE...
set -euo pipefail
. "$(dirname "$0")/env.sh"

missing=()
for p in "$@"; do
  [ -f "$CACHE/src/$p/.complete" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

bash "$(dirname "$0")/../deb-src.sh" "${missing[0]}"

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
