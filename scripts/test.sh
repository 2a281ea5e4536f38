#!/usr/bin/env bash
# Fresh machine to test summary: install, build the trees (scripts/trees.sh),
# run every test. The steps that mostly wait (the fault matrix on its
# scripted servers, the tests on theirs, the fuzz targets on one core each)
# share the cores with other work.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
. scripts/trees.sh
configure_test_tree
cmake --build build/test -j "$jobs"
configure_release_tree
cmake --build build/release -j "$jobs"
bash scripts/check-deps.sh

# The fault matrix runs the sanitizer tree's program while the
# ThreadSanitizer tree compiles; the compile yields the cores to it, so
# that its rows' time-outs are the servers', not the compiler's.
faults_out=build/test/faults.out
FAULTS_SHORT=1 bash scripts/faults.sh >"$faults_out" 2>&1 &
faults_pid=$!
tsan_code=0
nice -n 19 bash -c '. scripts/trees.sh && build_tsan_tree' || tsan_code=$?
faults_code=0
wait "$faults_pid" || faults_code=$?
cat "$faults_out"
[ "$faults_code" = 0 ] || { echo "test.sh: the fault matrix failed"; exit 1; }
[ "$tsan_code" = 0 ] || { echo "test.sh: the ThreadSanitizer tree did not build"; exit 1; }

bash scripts/tsan.sh
bash scripts/fuzz.sh
(cd build/test && ctest --output-on-failure -j "$test_jobs" --timeout 600)
