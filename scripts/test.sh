#!/usr/bin/env bash
# Fresh machine to test summary: install, build the trees (scripts/trees.sh),
# run every test. The steps that mostly wait (the fault matrix on its
# scripted servers, the tests on theirs) share the cores with a compile at
# the lowest priority, which takes only what they leave; the steps that
# compute (the sanitizer tree's compile, the fuzz targets) have them alone.
set -euo pipefail
cd "$(dirname "$0")/.."
began=$(date +%s)
step_began=$began
# The seconds of each step, for the summary at the end.
steps=()
step_done() {
  local now
  now=$(date +%s)
  steps+=("$(printf '%-44s %4d s' "$1" $((now - step_began)))")
  step_began=$now
}

bash scripts/install-deps.sh
. scripts/trees.sh
configure_test_tree
cmake --build build/test -j "$jobs"
bash scripts/check-deps.sh
step_done "install, sanitizer tree, dependency check"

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
step_done "fault matrix beside the ThreadSanitizer compile"

# The Release tree compiles, again at the lowest priority, while both
# sanitizer trees' tests wait on their servers.
release_out=build/release.out
mkdir -p build
(configure_release_tree && nice -n 19 cmake --build build/release -j "$jobs") >"$release_out" 2>&1 &
release_pid=$!
# A failed step still lets the other run: each one's report is wanted.
tsan_tests=0
bash scripts/tsan.sh || tsan_tests=$?
step_done "ThreadSanitizer tests"
tests_code=0
(cd build/test && ctest --output-on-failure -j "$test_jobs" --timeout 600) || tests_code=$?
step_done "sanitizer tree's tests"
release_code=0
wait "$release_pid" || release_code=$?
cat "$release_out"
step_done "rest of the Release compile"
[ "$tsan_tests" = 0 ] || { echo "test.sh: a ThreadSanitizer test failed"; exit 1; }
[ "$tests_code" = 0 ] || { echo "test.sh: a test of the sanitizer tree failed"; exit 1; }
[ "$release_code" = 0 ] || { echo "test.sh: the Release tree did not build"; exit 1; }

bash scripts/fuzz.sh
step_done "fuzz targets"
printf '%s\n' "${steps[@]}"
echo "test.sh: all steps passed in $(( ($(date +%s) - began) / 60 )) min $(( ($(date +%s) - began) % 60 )) s"
