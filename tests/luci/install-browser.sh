#!/usr/bin/env bash
# Installs Chromium for the browser tests of the LuCI pages; does nothing
# when it is there. Kept apart from scripts/install-deps.sh: it is large,
# and only runs where the LuCI runtime (LUCI_WWW) is at hand.
set -euo pipefail
command -v chromium >/dev/null && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends chromium
