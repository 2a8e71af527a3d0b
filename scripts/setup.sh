#!/usr/bin/env bash
# Installs every Debian package that building and testing Pasarel needs.
# Safe to run again: it installs only what is missing.
set -euo pipefail

need_pkgs=(
  mingw-w64 g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
  wine wine32:i386 wine64
  cmake make g++ googletest libgtest-dev
  clang libclang-rt-14-dev clang-tidy clang-format
  python3 black tmux socat curl iproute2 util-linux bsdutils procps
  wixl msitools
)

have_all() {
  dpkg --print-foreign-architectures | grep -qx i386 || return 1
  local p
  for p in "${need_pkgs[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || return 1
  done
  # The fuzz build (scripts/fuzz.sh): the clang on the path with libFuzzer's runtime.
  [ -e "$(clang -print-resource-dir 2>/dev/null)/include/fuzzer/FuzzedDataProvider.h" ] || return 1
  command -v run-clang-tidy >/dev/null && command -v clang-format >/dev/null &&
    command -v black >/dev/null &&
    command -v i686-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null
}

if have_all; then
  echo "setup: every package is installed"
  exit 0
fi

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${need_pkgs[@]}"
have_all || { echo "setup: packages still missing after install" >&2; exit 1; }
echo "setup: done"
