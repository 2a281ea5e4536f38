#!/usr/bin/env bash
# ThreadSanitizer run of the tests that run threads: threads, messages,
# sockets, TLS, the worker component, task control, the session, both mail
# sides, dial-up and the
# whole-program runs (with the program built the same way). Only those
# binaries are built, in build/tsan. A report fails the run; what may be
# suppressed (only inside Qt or the C library) is in tests/tsan.supp.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
targets=(test_threads test_messages test_sockets test_tls test_wthread test_taskcontrol test_network test_entry test_sending
  test_retrieval test_dialup netferry rasapi32)
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNETFERRY_TSAN=ON >/dev/null
cmake --build build/tsan -j "$jobs" --target "${targets[@]}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"
# The binaries not built here leave placeholders in the test list.
cd build/tsan && ctest --output-on-failure -j "$jobs" --timeout 600 -E "_NOT_BUILT"
