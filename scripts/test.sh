#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds both builds and runs every test:
# the native unit tests (sanitizers on), then the Windows programs' tests under
# Wine inside a private network namespace.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
start=$(date +%s)

bash scripts/setup.sh

echo "== host build and unit tests"
cmake -S . -B build-host -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-host -j2
(cd build-host && ctest --output-on-failure -j2)

echo "== fuzz targets, a few seconds each"
nice bash scripts/fuzz.sh 5

echo "== Windows build"
cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2
cmake --build build --target package

echo "== format and static analysis of both builds"
bash scripts/tidy.sh

echo "== Windows tests under Wine, loopback only"
unshare -n bash scripts/wine-tests.sh build -j2

# Users run the programs on 64-bit Windows, under WOW64: the suites that touch
# files, the registry and services run again in a 64-bit prefix.
echo "== the suites labelled wow64 again, in a 64-bit prefix (WOW64)"
wow64_start=$(date +%s)
PASAREL_WINEARCH=win64 unshare -n bash scripts/wine-tests.sh build -j2 -L wow64
echo "== the 64-bit prefix's suites took $(( $(date +%s) - wow64_start )) s"

echo "== soak and fault suite, short form (its own namespace and Wine session)"
python3 bench/soak.py --short

echo "== all tests passed in $(( $(date +%s) - start )) s"
