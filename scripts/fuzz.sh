#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz (without the test
# tree) and runs each one for a bounded time: FUZZ_SECONDS each, or by
# default FUZZ_TOTAL_SECONDS (240) shared out among the targets, so the step
# stays within its budget as targets are added. Each corpus is seeded from
# fuzz/seeds. A finding stops the script with the
# fuzzer's report and its crash file in build/fuzz/findings. JOBS bounds the
# build's parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNETFERRY_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DNETFERRY_FUZZ=ON >/dev/null
cmake --build build/fuzz -j "${JOBS:-$(nproc)}" --target fuzz_all
mkdir -p build/fuzz/findings
fuzzers=(build/fuzz/bin/fuzz_*)
seconds=${FUZZ_SECONDS:-$(( ${FUZZ_TOTAL_SECONDS:-240} / ${#fuzzers[@]} ))}
for fuzzer in "${fuzzers[@]}"; do
  name=$(basename "$fuzzer")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  if [ -d "fuzz/seeds/$name" ]; then cp -n fuzz/seeds/"$name"/* "$corpus"/ 2>/dev/null || true; fi
  echo "fuzzing $name for ${seconds}s"
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/findings/$name-" "$corpus" 2>"build/fuzz/$name.log" ||
    { tail -n 40 "build/fuzz/$name.log"; exit 1; }
  grep -E "stat::number_of_executed_units" "build/fuzz/$name.log" || true
done
