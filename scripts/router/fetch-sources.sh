#!/usr/bin/env bash
# Unpacks Debian's source packages of the libraries that the musl builds link
# into the cache with `apt-get source` (scripts/deb-src.sh adds the deb-src
# entry it needs). Does nothing for a package that is already there.
#   NAME                 the newest version in the build machine's own suite
#                        (with its updates and security suites): CACHE/src/NAME
#   NAME:SUITE:SERIES    the newest version of upstream series SERIES (3.6 for
#                        3.6.x) in Debian suite SUITE: CACHE/src/NAME-SERIES.
#                        The suite is named by its code name, never by an
#                        alias such as "testing", so that it stays the same
#                        series of releases.
# Usage: scripts/router/fetch-sources.sh PACKAGE...
set -euo pipefail
. "$(dirname "$0")/env.sh"

for wanted in "$@"; do
  IFS=: read -r p suite series <<<"$wanted"
  dest=$CACHE/src/$p${series:+-$series}
  [ -f "$dest/.complete" ] && continue
  bash "$(dirname "$0")/../deb-src.sh" "$p" ${suite:+"$suite"}
  # The newest version in that suite (and its updates), of that series.
  from=${suite:-$(. /etc/os-release && echo "$VERSION_CODENAME")}
  version=$(apt-cache madison "$p" | awk -F' [|] ' -v suite="$from" -v s="$series" '
    $3 ~ / Sources$/ {
      v = $2; gsub(/ /, "", v); split($3, w, " "); split(w[2], r, "/"); u = v; sub(/^[0-9]+:/, "", u)
      if ((r[1] == suite || r[1] == suite "-updates" || r[1] == suite "-security") &&
          (s == "" || index(u, s ".") == 1)) print v
    }' | sort -V | tail -n1)
  [ -n "$version" ] || { echo "fetch-sources: no source package $p${series:+ $series.x} in Debian $from" >&2; exit 1; }
  work=$CACHE/src/.get-$p${series:+-$series}
  rm -rf "$work" "$dest"
  mkdir -p "$work"
  (cd "$work" && apt-get source -qq -o APT::Sandbox::User="$(id -un)" "$p=$version" >/dev/null)
  dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n1)
  [ -n "$dir" ] || { echo "apt-get source $p: nothing unpacked" >&2; exit 1; }
  mv "$dir" "$dest"
  basename "$dir" >"$dest/.complete"
  rm -rf "$work"
done
