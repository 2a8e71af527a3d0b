#!/usr/bin/env bash
# Static analysis of every C++ file of both builds with clang-tidy (.clang-tidy
# at the root holds the checks; any finding is an error), and the format checks
# of the C++ (.clang-format) and of the Python (black, pyproject.toml). Uses the
# build folders that scripts/test.sh makes: build-host/ (native) and build/
# (mingw-w64), each with compile_commands.json.
#
#   bash scripts/tidy.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

sources=$(git ls-files '*.cpp' '*.h')

echo "== format (clang-format --dry-run)"
# shellcheck disable=SC2086
clang-format --dry-run --Werror $sources

echo "== Python format (black --check)"
# shellcheck disable=SC2046
black --check --quiet $(git ls-files '*.py') || {
  echo "tidy: Python files not in black's format (run black on them)" >&2
  exit 1
}

# clang reads the mingw build's commands as a mingw target; it needs the C++
# headers of the mingw compiler the build used, which it does not find itself.
mingw_args=(-extra-arg=--target=i686-w64-mingw32 -extra-arg=-Wno-unknown-warning-option)
while read -r dir; do
  mingw_args+=("-extra-arg=-isystem$dir")
done < <(echo | i686-w64-mingw32-g++-posix -E -x c++ - -v 2>&1 |
         sed -n '/#include <...> search starts here/,/End of search list/p' | sed -n 's/^ //p')

# Only our own files: googletest's sources are in the build's commands too.
files_regex="^$root/(service|admin|installer|eventsource|tests|fuzz|bench|release)/"

for build in build-host build; do
  [ -f "$build/compile_commands.json" ] || { echo "tidy: $build has no compile_commands.json (run scripts/test.sh first)" >&2; exit 2; }
  extra=()
  [ "$build" = build ] && extra=("${mingw_args[@]}")
  echo "== clang-tidy over $build"
  out=$(run-clang-tidy -quiet -p "$build" -j 2 "${extra[@]}" "$files_regex" 2>&1 || true)
  findings=$(printf '%s\n' "$out" | sed 's/\x1b\[[0-9;]*m//g' | grep -E '(warning|error): ' | sort -u || true)
  if [ -n "$findings" ]; then
    printf '%s\n' "$findings"
    echo "tidy: $(printf '%s\n' "$findings" | wc -l) findings in $build" >&2
    exit 1
  fi
done
echo "== tidy: no finding"
