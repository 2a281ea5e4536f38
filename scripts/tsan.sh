#!/usr/bin/env bash
# ThreadSanitizer run of the tests that run threads: threads, messages,
# sockets, TLS, the worker component, task control, the session, both mail
# sides, dial-up and the whole-program runs (with the program built the
# same way). Only those binaries are built, in build/tsan (scripts/trees.sh).
# A report fails the run; what may be suppressed (only inside Qt or the C
# library) is in tests/tsan.supp.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/trees.sh
build_tsan_tree
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"
# The binaries not built here leave placeholders in the test list.
cd build/tsan && ctest --output-on-failure -j "$test_jobs" --timeout 600 -E "_NOT_BUILT"
