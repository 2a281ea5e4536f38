#!/usr/bin/env bash
# Fresh machine to test summary: install, build the sanitizer tree, run every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNETFERRY_SANITIZE=ON
cmake --build build/test -j "$jobs"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNETFERRY_TESTS=OFF
cmake --build build/release -j "$jobs"
bash scripts/check-deps.sh
bash scripts/tsan.sh
if [ -x scripts/fuzz.sh ]; then bash scripts/fuzz.sh; fi
(cd build/test && ctest --output-on-failure -j "$jobs" --timeout 600)
FAULTS_SHORT=1 bash scripts/faults.sh
