#!/usr/bin/env bash
# Runs the Windows build's tests under Wine. Meant to run inside a private
# network namespace (scripts/test.sh starts it with `unshare -n`): only
# loopback is up, so nothing, not even a name look-up, leaves the machine.
# Usage: [PASAREL_WINEARCH=win64] wine-tests.sh BUILD_DIR [ctest arguments...]
# The prefix is 32-bit unless PASAREL_WINEARCH says win64 (scripts/wine-env.sh);
# the tests read which from PASAREL_WINEARCH.
set -euo pipefail
build=$(cd "$1" && pwd); shift
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/wine-env.sh"

ip link set lo up 2>/dev/null || true
# 600 relayed connections need far more open files than a login's 1,024.
pasarel_raise_open_files || true

tmp=$(mktemp -d /tmp/pasarel-test.XXXXXX)
export WINEPREFIX="$tmp/prefix"
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

pasarel_make_prefix "$(pasarel_template "$build")"
export PASAREL_SERVICES_LOG="$tmp/wine-services.log"
export PASAREL_TMP="$tmp"
pasarel_boot_services "$PASAREL_SERVICES_LOG"

cd "$build"
ctest --output-on-failure --timeout 900 "$@"
