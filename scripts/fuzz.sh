#!/usr/bin/env bash
# Builds the libFuzzer targets of the Windows-free parsers and formatters
# (fuzz/, clang, AddressSanitizer and UBSan, in build-fuzz/) and runs each one
# for SECONDS (default 60) over a scratch copy of its seed corpus
# (fuzz/corpus/<name>; the seeds in the tree are never written to). Prints
# the executions of each target; ends non-zero when a target fails, with the
# path of the input that makes it fail.
#
#   bash scripts/fuzz.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
case "$seconds" in '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;; esac

# Each target and the longest input worth trying: a little more than the
# texts it reads can hold (260-byte registry texts, a 768-byte block plus its
# header values, a 3000-byte file line...).
targets=(
  route_text:320
  dotted_quad:64
  startup_values:1200
  connection_log:1200
  trace_record:900
  instalvo_cmdline:4096
  param_line:3200
  param_file:8192
  bitacor_cmdline:2048
  mandora_keys:1024
  mandora_config:1400
  mandora_layout:2048
)

# A target added to fuzz/ but not to the list above would never run.
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" _fuzz.cpp)
  [[ " ${targets[*]} " == *" $name:"* ]] || { echo "fuzz: $name is not in scripts/fuzz.sh's list" >&2; exit 2; }
done

echo "== fuzz build (build-fuzz/)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DPASAREL_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-fuzz -j2 --target pasarel_fuzz >/dev/null

run=build-fuzz/run
rm -rf "$run"
mkdir -p "$run" build-fuzz/crashes
failed=0
total=0
printf '%-18s %10s %8s  %s\n' target executions exec/s result
for entry in "${targets[@]}"; do
  name=${entry%%:*}
  max_len=${entry##*:}
  corpus="$run/$name/corpus"
  mkdir -p "$corpus" "$run/$name/tmp"
  cp fuzz/corpus/"$name"/* "$corpus"/
  status=0
  started=$SECONDS
  # The target's own temporary files stay in its run folder.
  (cd "$run/$name" && TMPDIR="$PWD/tmp" \
    "$root/build-fuzz/fuzz/${name}_fuzz" corpus -max_len="$max_len" -max_total_time="$seconds" \
      -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
      -artifact_prefix="$root/build-fuzz/crashes/$name-" >log 2>&1) || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/$name/log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$run/$name/log" | tail -1)
  total=$((total + SECONDS - started))
  if [ "$status" = 0 ]; then
    printf '%-18s %10s %8s  %s\n' "$name" "${execs:-?}" "${rate:-?}" ok
  else
    failed=1
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$run/$name/log" | tail -1)
    printf '%-18s %10s %8s  %s\n' "$name" "${execs:-?}" "${rate:-?}" "FAILED (exit $status)"
    # The target's own message (printed just before the fault) and the fault.
    { grep -m1 -B4 -E 'ERROR|runtime error' "$run/$name/log" || true; } | grep -vE '^(#|INFO|MS:|base unit)' |
      sed 's/^/    /'
    echo "    reproducer: ${artifact:-none written}"
    echo "    log: $run/$name/log"
    if [ -n "$artifact" ]; then echo "    replay: build-fuzz/fuzz/${name}_fuzz $artifact"; fi
  fi
done
echo "== fuzzed ${#targets[@]} targets for ${total} s in all"
exit "$failed"
