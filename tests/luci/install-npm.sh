#!/usr/bin/env bash
# The npm packages of the web page's checks, as package-lock.json pins them;
# again only when the lock file is newer than the installed tree. Node.js and
# npm themselves come from scripts/install-deps.sh.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
[ node_modules/.package-lock.json -nt package-lock.json ] && exit 0
npm ci --no-audit --no-fund --loglevel=error
