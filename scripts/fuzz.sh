#!/usr/bin/env bash
# Runs each libFuzzer target of the sanitizer tree (build/test, clang; see
# scripts/trees.sh) for a bounded time, FUZZ_PARALLEL (2) at a time: each
# runs FUZZ_SECONDS, or by default FUZZ_TOTAL_SECONDS (240) shared out among
# the targets, so the step stays within its budget as targets are added.
# Each corpus is seeded from fuzz/seeds. A finding fails the script with the
# fuzzer's report; its crash file is in build/test/fuzzing/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/trees.sh
configure_test_tree
cmake --build build/test -j "$jobs" --target fuzz_all
work=build/test/fuzzing
mkdir -p "$work/findings"
fuzzers=(build/test/bin/fuzz_*)
seconds=${FUZZ_SECONDS:-$(( ${FUZZ_TOTAL_SECONDS:-240} / ${#fuzzers[@]} ))}
parallel=${FUZZ_PARALLEL:-2}

# One target for its time; its exit code lands beside its log.
fuzz_one() {
  local fuzzer=$1 name corpus
  name=$(basename "$fuzzer")
  corpus="$work/corpus/$name"
  mkdir -p "$corpus"
  if [ -d "fuzz/seeds/$name" ]; then cp -n fuzz/seeds/"$name"/* "$corpus"/ 2>/dev/null || true; fi
  local code=0
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/findings/$name-" "$corpus" 2>"$work/$name.log" || code=$?
  echo "$code" >"$work/$name.code"
}

echo "fuzzing ${#fuzzers[@]} targets for ${seconds}s each, $parallel at a time"
running=0
for fuzzer in "${fuzzers[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
  rm -f "$work/$(basename "$fuzzer").code"
  fuzz_one "$fuzzer" &
  running=$((running + 1))
done
wait

failed=0
for fuzzer in "${fuzzers[@]}"; do
  name=$(basename "$fuzzer")
  code=$(cat "$work/$name.code" 2>/dev/null || echo missing)
  if [ "$code" != 0 ]; then
    echo "$name failed (exit $code):"
    tail -n 40 "$work/$name.log"
    failed=1
    continue
  fi
  echo "$name: $(grep -E "stat::number_of_executed_units" "$work/$name.log" || true)"
done
exit "$failed"
